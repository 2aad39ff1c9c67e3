#pragma once
// An open JACK output: a port of our client connected to another client's sink. send() runs on
// the application's threads and hands events to the real-time thread through a lock-free ring;
// process() writes as many of them as the period's port buffer takes.
//
// send() returns once its bytes have been written into a period's buffer. The one exception is
// a send of exactly one complete channel message: it returns as soon as the message is queued,
// in order, behind what was sent before. Waiting a whole period for each note or controller
// would make a burst of them take seconds on a server with long periods; the queue still paces
// such bursts (a full ring makes send() wait) and never drops them, and closing the port lets
// what is queued go out first.

#include "platform/backends/MidiBackend.h"
#include "platform/backends/jack/IJackPort_p.h"
#include "platform/backends/jack/JackByteRing_p.h"
#include "platform/backends/jack/JackEventSplitter_p.h"
#include "platform/backends/jack/JackSignal_p.h"

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace tq3::backend {

class JackClient;

class JackOutputPort final : public IOutputPort, public IJackPort
{
public:
    // Registers a port and connects it to `sink` (a full port name). Returns an MMRESULT.
    static unsigned open(const std::shared_ptr<JackClient>& client, const std::string& sink,
                         std::unique_ptr<IOutputPort>* port);
    ~JackOutputPort() override;

    // Returns MMSYSERR_NODRIVER once the device has gone away, MMSYSERR_ERROR when cancel()
    // cut the send short; the rest of a cut System Exclusive message is not sent.
    unsigned send(const std::uint8_t* bytes, std::size_t length) override;
    void cancel() override;
    // The server takes a period's buffer at a time, far above this at any period size.
    double bytesPerSecond() const override { return 64 * 1024; }

    void process(jack_nframes_t frames, bool periodsMissed) override;
    void lost() override;
    // IOutputPort: the device has gone away.
    bool lost() const override { return gone(); }
    jack_port_t* peer() const override { return m_peer; }

private:
    // Records in the ring: a header, then `length` bytes that make one JACK event, or (for a
    // System Exclusive run) any number of consecutive events.
    struct Record
    {
        std::uint32_t length;
        std::uint32_t flags;
        std::uint32_t send; // the send() that queued it, for cancel()
    };
    static constexpr std::uint32_t kSysex = 1;     // may be cut into several events
    static constexpr std::uint32_t kWaitedFor = 2; // its send() waits for it; cancel() drops it

    JackOutputPort(std::shared_ptr<JackClient> client, jack_port_t* port, jack_port_t* peer);
    unsigned queue(const std::uint8_t* bytes, std::size_t length, std::uint32_t flags,
                   std::uint32_t sendNumber, unsigned cancelMark);
    // Waits until the real-time thread has consumed the ring up to `position`; an MMRESULT.
    unsigned waitConsumed(std::uint64_t position, unsigned cancelMark);
    bool gone() const;

    std::shared_ptr<JackClient> m_client;
    jack_port_t* m_port;
    jack_port_t* m_peer;
    JackByteRing m_ring;
    JackSignal m_progress; // given by the real-time thread, cancel() and lost()
    bool m_attached = false;
    std::atomic<bool> m_lost{false};
    std::atomic<unsigned> m_cancels{0};
    // Records of sends up to this number are dropped by the real-time thread.
    std::atomic<std::uint32_t> m_cancelledThrough{0};

    // The sending thread's own (calls are serialised).
    JackEventSplitter m_splitter;
    std::uint32_t m_sendNumber = 0;

    // The real-time thread's own.
    std::size_t m_recordDone = 0; // bytes of the record at the read position already written
};

} // namespace tq3::backend
