#pragma once
// What arrives on an ALSA input whose sink is called inside IInputPort::pump(): the sequencer's
// input thread puts each event's bytes here and wakes the thread that pumps, which passes them
// on. The input thread serves every input and the announcements, so it never waits for a sink:
// once the queue holds its limit, what comes is dropped, and the sink hears of the loss in order
// with the bytes (a System Exclusive message that lost a part is cut short there, and the rest
// of it is dropped too, so that no pieces are spliced around a hole).
//
// Two buffers of records: the input thread appends to one under a lock, the pumping thread reads
// the other without one and swaps them when it has read it all. They keep their room, so the
// steady state allocates nothing.

#include "platform/backends/Backend_p.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tq3::backend {

class AlsaInputQueue
{
public:
    // Bytes of records the input thread's buffer may hold (the other holds at most as much).
    static constexpr std::size_t kLimit = 4 * 1024 * 1024;

    explicit AlsaInputQueue(IInputSink* sink, std::size_t limit = kLimit);
    AlsaInputQueue(const AlsaInputQueue&) = delete;
    AlsaInputQueue& operator=(const AlsaInputQueue&) = delete;

    // `notify(context)` is called (without the lock) whenever the queue goes from empty to not,
    // and once when started. False if started already or `notify` is null.
    bool start(IInputPort::PumpNotify notify, void* context);

    // The input thread's. Each returns false, doing nothing, until start() has been called:
    // the caller then calls the sink itself, as before.
    // One event's bytes, arrived at `time`.
    bool put(const std::uint8_t* bytes, std::size_t length, std::int64_t time);
    // Input lost before it reached us (IInputSink::lost), in order with the bytes.
    bool putLoss(std::uint64_t messages, std::uint64_t bytes, bool cut, const char* reason);
    // The device went away: the sink hears failed() once everything before is passed on.
    bool putFailed();

    // IInputPort::pump(): passes what waits to the sink, stopping before the next record once
    // `bytes` have gone; true if more waits.
    bool pump(std::size_t bytes);

private:
    static constexpr std::uint32_t kLossMarker = 0xFFFFFFFFu;
    struct DataHeader
    {
        std::uint32_t length;
        std::int64_t time;
    };
    struct LossRecord
    {
        std::uint32_t marker; // kLossMarker
        std::uint32_t cut;
        std::uint64_t messages;
        std::uint64_t bytes;
        const char* reason;
    };

    void putLocked(const std::uint8_t* bytes, std::size_t length, std::int64_t time);
    // Under m_mutex. Adds a loss to the last record if that is one, else appends one.
    void noteLossLocked(std::uint64_t messages, std::uint64_t bytes, bool cut, const char* reason);

    IInputSink* const m_sink;
    const std::size_t m_limit;
    IInputPort::PumpNotify m_notify = nullptr; // written once, under m_mutex, before m_pumped
    void* m_context = nullptr;

    mutable std::mutex m_mutex;
    bool m_pumped = false;              // under m_mutex
    std::vector<std::uint8_t> m_write;  // under m_mutex
    std::size_t m_lastLoss = SIZE_MAX;  // offset in m_write of its last record if a loss record
    bool m_failed = false;              // under m_mutex
    // The input thread's view of the stream as queued, for what a drop does to it.
    bool m_sysexOpen = false;  // what is queued leaves a System Exclusive message open
    bool m_dropping = false;   // dropping the rest of a message that lost a part

    std::mutex m_pumping;             // one pump at a time
    std::vector<std::uint8_t> m_read; // under m_pumping
    std::size_t m_readAt = 0;         // under m_pumping
    bool m_told = false;              // under m_pumping: the sink has heard failed()
};

} // namespace tq3::backend
