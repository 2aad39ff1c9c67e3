#pragma once
// An open JACK input: a port of our client connected to another client's source. The real-time
// thread copies each period's events into a lock-free ring; a thread of the port hands them to
// the sink, which may take locks, one receive() per event, in order; or, once asked, the thread
// that calls pump() does, woken by the real-time thread itself.

#include "platform/backends/Backend_p.h"
#include "platform/backends/jack/IJackPort_p.h"
#include "platform/backends/jack/JackByteRing_p.h"
#include "platform/backends/jack/JackPeriodEvents_p.h"
#include "platform/backends/jack/JackSignal_p.h"

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tq3::backend {

class JackClient;
class JackOwnPort;

class JackInputPort final : public IInputPort, public IJackPort
{
public:
    // Registers a port, connects `source` (a full port name) to it and starts delivery to
    // `sink`. Returns an MMRESULT.
    static unsigned open(const std::shared_ptr<JackClient>& client, const std::string& source,
                         IInputSink* sink, std::unique_ptr<IInputPort>* port);
    // Delivers what other clients send to a port of our own (any number of them, connected by
    // whoever likes); closing leaves the port.
    static unsigned openOwn(const std::shared_ptr<JackOwnPort>& own, IInputSink* sink,
                            std::unique_ptr<IInputPort>* port);
    ~JackInputPort() override;

    void process(jack_nframes_t frames, JackPeriod period) override;
    void lost() override;
    // IInputPort: the device has gone away.
    bool lost() const override { return m_lost.load(std::memory_order_acquire); }
    bool deliverOnPump(PumpNotify notify, void* context) override;
    bool pump(std::size_t bytes) override;
    int notifyingProcessor() const override;
    jack_port_t* peer() const override { return m_peer; }
    jack_port_t* ownPort() const override { return m_own ? m_port : nullptr; }

    // Events dropped: the ring was full (the sink was not keeping up), or they continued a
    // System Exclusive message whose earlier part was lost. The sink hears of each loss.
    std::uint64_t droppedEvents() const { return m_dropped.load(std::memory_order_relaxed); }

private:
    JackInputPort(std::shared_ptr<JackClient> client, jack_port_t* port, jack_port_t* peer,
                  IInputSink* sink);
    void deliver();
    // Passes on what waits, stopping before the next record once `bytes` have gone; true if
    // more waits.
    bool drain(std::size_t bytes);
    // drain(), and once the device has gone and everything before is passed on, failed() (once).
    // True if more waits. Under m_passing.
    bool passOn(std::size_t bytes);
    // The real-time thread's (and the device's end's): whoever passes input on has some.
    void wakeReader();
    bool pumped() const { return m_notify.load(std::memory_order_acquire) != nullptr; }

    // Why input was lost: an index into the reasons the sink is told.
    enum class Loss : std::uint32_t
    {
        Skipped, // the server skipped periods
        Full,    // the ring was full
    };
    // The real-time thread's: counts a loss, told to the sink in order with the bytes.
    void noteLoss(std::uint64_t messages, std::uint64_t bytes, bool cut, Loss reason);
    // Writes the losses counted so far into the ring; false when there is no room yet.
    bool flushLoss(std::uint64_t* head, std::size_t* space);
    // The real-time thread's: a period's events did not reach us.
    void skipped();
    // The real-time thread's: one event into the ring (or dropped, and counted).
    void store(const JackEvent& event, jack_nframes_t periodStart, std::uint64_t* head,
               std::size_t* space);

    // Each event is one record: its length, its time on JACK's clock, then its bytes; longer
    // events are cut into several, each with the event's time.
    static constexpr std::size_t kRecordLimit = 64 * 1024;
    static constexpr std::size_t kRecordHeader = sizeof(std::uint32_t) + sizeof(std::int64_t);
    static constexpr std::size_t kRingSize = 4 * 1024 * 1024;

    std::shared_ptr<JackClient> m_client;
    std::shared_ptr<JackOwnPort> m_own; // for a port of our own: kept registered while open
    jack_port_t* m_port;
    jack_port_t* m_peer;
    IInputSink* m_sink;
    JackByteRing m_ring;
    std::unique_ptr<std::uint8_t[]> m_record; // one record, copied out for the sink
    JackSignal m_arrived; // wakes the port's thread
    // Set once, by deliverOnPump(); the context is written before it. Set: pumped.
    std::atomic<PumpNotify> m_notify{nullptr};
    void* m_notifyContext = nullptr;
    std::mutex m_passing; // one thread passes input on at a time
    bool m_told = false;  // the sink has heard failed()
    std::atomic<bool> m_lost{false};
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_dropped{0};
    bool m_attached = false;
    int m_jackPriority = -1; // our client's real-time priority; -1 when it has none
    std::thread m_delivery;

    // The real-time thread's own. Once part of a System Exclusive message is lost (dropped here,
    // or sent in a period that the server skipped us for), the rest of it is dropped too, so that
    // the sink never gets pieces spliced around a hole: it sees the message cut short by the next
    // status byte instead.
    bool m_sysexOpen = false; // the last event stored left a System Exclusive message open
    bool m_busy = false;      // the last call, or this one, brought events
    std::uint32_t m_lastCount = 0; // events of the last call that brought some
    bool m_droppingSysex = false;
    Loss m_dropReason = Loss::Skipped; // why the message being dropped lost its part
    struct Pending
    {
        std::uint64_t messages = 0;
        std::uint64_t bytes = 0;
        bool cut = false;
        Loss reason = Loss::Skipped;
        bool any = false;
    };
    Pending m_pending; // losses not yet in the ring
    JackPeriodEvents m_periodEvents;
    // The server's timing of the period as the current call saw it (jack_get_cycle_times).
    struct Timing
    {
        jack_nframes_t frames = 0; // the period's first frame
        jack_time_t usecs = 0;     // its time; 0: not timed
        jack_time_t next = 0;      // the next period's
        jack_nframes_t bufferSize = 1;
    };
    Timing m_timing;
};

} // namespace tq3::backend
