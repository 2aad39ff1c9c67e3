#pragma once
// The state of the virtual backend, shared by its ports and its control functions: the port
// pairs, what is open, and the cables between them.

#include "platform/backends/Backend_p.h"
#include "platform/backends/Settings_p.h"
#include "platform/backends/virtual/VirtualPorts_p.h"
#include "synth/SynthProtocol.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tq3::virtualmidi::detail {

namespace synth = tq3::synth;
using namespace tq3::win;

struct PairState;

// A reply of the synth, made as it is delivered (a dump may be far larger than memory allows).
struct Reply
{
    bool dump = false;
    std::uint32_t size = 0; // dump payload bytes
};

// An open input: the thread that hands the bytes of the wire to the WinMM layer.
class InputCore
{
public:
    InputCore(tq3::backend::IInputSink* sink, PairState* pair);
    ~InputCore();

    void start();
    // Ends delivery; once it returns, the sink is not called again.
    void stop();

    // Bytes put on the cable at `time` (platform::monotonicMicroseconds()); the sink gets that
    // time with them.
    void pushBytes(const std::uint8_t* bytes, std::size_t length, std::int64_t time);
    void pushReply(const Reply& reply);
    // Waits until everything pushed so far has been delivered.
    void flush();
    // The device is gone: what is queued is dropped, the sink hears failed() on the delivery
    // thread, and nothing is delivered after it.
    void fail();

private:
    // Bytes pushed together go to the sink in one call for each time they were pushed at.
    struct Run
    {
        std::size_t end; // where in `bytes` the run ends
        std::int64_t time;
    };
    struct Entry
    {
        std::vector<std::uint8_t> bytes;
        std::vector<Run> runs;
        bool isReply = false;
        bool isFailure = false;
        Reply reply;
    };

    void run();
    void deliverReply(const Reply& reply);
    // Waits until `deadline` unless stopped; false when stopped.
    bool sleepUntil(std::chrono::steady_clock::time_point deadline);

    tq3::backend::IInputSink* const m_sink;
    PairState* const m_pair;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Entry> m_queue;
    // The storage of the last bytes delivered, for the next entry: the sender does not allocate
    // for each, nor free what the delivering thread allocated.
    std::vector<std::uint8_t> m_spare;
    std::vector<Run> m_spareRuns;
    bool m_delivering = false;
    int m_flushing = 0; // callers in flush(): only they need m_idle
    bool m_quit = false;
    bool m_failed = false;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

// Follows what goes out on a synth's output and recognises the requests it answers.
class SynthParser
{
public:
    template <class OnReply> void feed(const std::uint8_t* bytes, std::size_t length, OnReply&& on)
    {
        for (std::size_t i = 0; i < length; ++i) {
            const std::uint8_t b = bytes[i];
            if (b >= 0xF8)
                continue;
            if (b == 0xF0) {
                m_inSysex = true;
                m_overflow = false;
                m_length = 0;
                m_buffer[m_length++] = b;
            } else if (!m_inSysex) {
                continue;
            } else if (b == 0xF7) {
                m_inSysex = false;
                Reply reply;
                if (!m_overflow && recognise(&reply))
                    on(reply);
            } else if (b >= 0x80) {
                m_inSysex = false;
            } else if (m_length < sizeof m_buffer) {
                m_buffer[m_length++] = b;
            } else {
                m_overflow = true;
            }
        }
    }

private:
    bool recognise(Reply* reply) const;

    bool m_inSysex = false;
    bool m_overflow = false;
    std::uint8_t m_buffer[12] = {};
    std::size_t m_length = 0;
};

// The most recent sends of an output, in a ring of fixed size: keeping them costs a send no
// allocation.
class SendRecords
{
public:
    static constexpr std::size_t kKept = 1024;

    void push(const SendRecord& record)
    {
        m_ring[m_next] = record;
        m_next = (m_next + 1) % kKept;
        m_count = std::min(m_count + 1, kKept);
    }
    // Oldest first.
    std::vector<SendRecord> list() const
    {
        std::vector<SendRecord> out;
        out.reserve(m_count);
        for (std::size_t i = 0; i < m_count; ++i)
            out.push_back(m_ring[(m_next + kKept - m_count + i) % kKept]);
        return out;
    }
    void clear() { m_count = 0; }

private:
    std::array<SendRecord, kKept> m_ring{};
    std::size_t m_next = 0;
    std::size_t m_count = 0;
};

struct PairState
{
    explicit PairState(PortPair s) : config(std::move(s)) {}

    const PortPair config;
    QString identity; // the device's own identity (a serial number); under the world's lock
    std::atomic<bool> removed{false}; // taken away while the application may hold it open
    std::mutex mutex;
    std::condition_variable changed;  // hold, cancel and pacing waits of the output
    std::shared_ptr<InputCore> input; // while the input is open
    bool outputOpen = false;
    std::atomic<std::uint32_t> rate{0};
    bool held = false;
    bool sending = false;
    bool cancel = false;
    bool capture = false;
    int failSends = 0; // sends still to fail, with failSendResult
    unsigned failSendResult = 0;
    QByteArray captured;
    SendRecords records;
    SynthParser synth;
};

struct World
{
    std::mutex mutex;
    std::vector<std::shared_ptr<PairState>> pairs;
    // The application's own ports, listed after the pairs in the order made; each with its id.
    std::vector<std::pair<int, std::shared_ptr<PairState>>> ownPorts;
    int nextOwnId = 1;
    QString configError; // why TQ3_VIRTUAL_PORTS could not be read
    std::atomic<tq3::backend::IBackendListener*> listener{nullptr};

    std::shared_ptr<PairState> inputPair(int input);
    std::shared_ptr<PairState> outputPair(int output);
    bool anyOpen();
    // The index of the application's own port `id` in the list of its direction; -1 if none.
    int ownIndex(int id);
    // Whether the pair is one of the world's still, a device's or one of the application's own.
    bool holds(const std::shared_ptr<PairState>& pair) const;
    // Takes a pair away (not with the world's lock held): an open input hears failed(), sends
    // fail, a send under way ends.
    static void retire(PairState& pair);
    // The ports the settings name (TQ3_VIRTUAL_PORTS), else the default ones.
    void configure(const platform::Settings& settings);
    void setPairs(const QList<PortPair>& pairs);
    // Tells the listener, if any, that the ports changed. Not with the world's lock held.
    void announce();
};

// The one world of this process (made at first use, never destroyed).
World& world();

std::int64_t nowNs();

} // namespace tq3::virtualmidi::detail
