#pragma once
// An open JACK output: a port of our client connected to another client's sink. send() runs on
// the application's threads and hands events to the real-time thread through a lock-free ring;
// process() writes as many of them as the period's port buffer takes.
//
// send() returns once its bytes are queued, in order, behind what was sent before: a System
// Exclusive message counts as sent once its last byte is in the ring, as a channel message
// does, so that a long one moves at what the periods carry rather than one send per period.
// The ring holds a few periods' worth; a full one makes send() wait, and a send that sees
// nothing move for kStallLimit (a frozen server) fails. Closing the port lets what is queued
// go out first.

#include "platform/backends/Backend_p.h"
#include "platform/backends/jack/IJackPort_p.h"
#include "platform/backends/jack/JackByteRing_p.h"
#include "platform/backends/jack/JackEventSplitter_p.h"
#include "platform/backends/jack/JackSignal_p.h"

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tq3::backend {

class JackClient;
class JackOwnPort;

class JackOutputPort final : public IOutputPort, public IJackPort
{
public:
    // Registers a port and connects it to `sink` (a full port name). Returns an MMRESULT.
    static unsigned open(const std::shared_ptr<JackClient>& client, const std::string& sink,
                         std::unique_ptr<IOutputPort>* port);
    // Sends on a port of our own, to whoever is connected to it (nobody: the bytes go nowhere,
    // as on a cable without a receiver); closing leaves the port.
    static unsigned openOwn(const std::shared_ptr<JackOwnPort>& own,
                            std::unique_ptr<IOutputPort>* port);
    ~JackOutputPort() override;

    // Returns MMSYSERR_NODRIVER once the device has gone away, MMSYSERR_ERROR when cancel()
    // cut the send short or the server stopped taking bytes; what is left of a failed send is
    // not sent.
    unsigned send(const std::uint8_t* bytes, std::size_t length) override;
    void cancel() override;
    // The server takes a period's buffer at a time, far above this at any period size.
    double bytesPerSecond() const override { return 64 * 1024; }

    void process(jack_nframes_t frames, JackPeriod period) override;
    void lost() override;
    // IOutputPort: the device has gone away.
    bool lost() const override { return gone(); }
    jack_port_t* peer() const override { return m_peer; }
    jack_port_t* ownPort() const override { return m_own ? m_port : nullptr; }

private:
    // Records in the ring: a header, then `length` bytes that make one JACK event, or (for a
    // System Exclusive run) any number of consecutive events.
    struct Record
    {
        std::uint32_t length;
        std::uint32_t flags;
        std::uint32_t send; // the send() that queued it, for cancel()
    };
    static constexpr std::uint32_t kSysex = 1; // may be cut into several events
    // Longer than any period, and than any stall of a server that still runs.
    static constexpr std::chrono::seconds kStallLimit{2};

    JackOutputPort(std::shared_ptr<JackClient> client, jack_port_t* port, jack_port_t* peer);
    unsigned queue(const std::uint8_t* bytes, std::size_t length, std::uint32_t flags,
                   std::uint32_t sendNumber, unsigned cancelMark);
    // Waits until the real-time thread has consumed the ring up to `position`; an MMRESULT.
    unsigned waitConsumed(std::uint64_t position, unsigned cancelMark);
    bool gone() const;

    std::shared_ptr<JackClient> m_client;
    std::shared_ptr<JackOwnPort> m_own; // for a port of our own: kept registered while open
    jack_port_t* m_port;
    jack_port_t* m_peer;
    JackByteRing m_ring;
    JackSignal m_progress; // given by the real-time thread, cancel() and lost()
    bool m_attached = false;
    std::atomic<bool> m_lost{false};
    std::atomic<unsigned> m_cancels{0};
    // Records of the sends that failed, from (high half) through (low half) this number, are
    // dropped by the real-time thread. Starts empty.
    std::atomic<std::uint64_t> m_cancelled{std::uint64_t{1} << 32};

    // The sending thread's own (calls are serialised).
    JackEventSplitter m_splitter;
    std::uint32_t m_sendNumber = 0;

    // The real-time thread's own.
    std::size_t m_recordDone = 0; // bytes of the record at the read position already written
};

} // namespace tq3::backend
