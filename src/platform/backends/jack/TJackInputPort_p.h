#pragma once
// An open JACK input: a port of our client connected to another client's source. The real-time
// thread copies each period's events into a lock-free ring; a thread of the port hands them to
// the sink, which may take locks, one receive() per event, in order.

#include "platform/backends/MidiBackend.h"
#include "platform/backends/jack/IJackPort_p.h"
#include "platform/backends/jack/TJackByteRing_p.h"
#include "platform/backends/jack/TJackSignal_p.h"

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace tq3::backend {

class TJackClient;

class TJackInputPort final : public IInputPort, public IJackPort
{
public:
    // Registers a port, connects `source` (a full port name) to it and starts delivery to
    // `sink`. Returns an MMRESULT.
    static unsigned open(const std::shared_ptr<TJackClient>& client, const std::string& source,
                         IInputSink* sink, std::unique_ptr<IInputPort>* port);
    ~TJackInputPort() override;

    void process(jack_nframes_t frames, bool periodsMissed) override;
    void lost() override;
    jack_port_t* peer() const override { return peer_; }

    // Events dropped: the ring was full (the sink was not keeping up), or they continued a
    // System Exclusive message whose earlier part was lost.
    std::uint64_t droppedEvents() const { return dropped_.load(std::memory_order_relaxed); }

private:
    TJackInputPort(std::shared_ptr<TJackClient> client, jack_port_t* port, jack_port_t* peer,
                   IInputSink* sink);
    void deliver();
    bool drain();

    // Each event is one record: its length, then its bytes; longer events are cut into several.
    static constexpr std::size_t kRecordLimit = 64 * 1024;
    static constexpr std::size_t kRingSize = 4 * 1024 * 1024;

    std::shared_ptr<TJackClient> client_;
    jack_port_t* port_;
    jack_port_t* peer_;
    IInputSink* sink_;
    TJackByteRing ring_;
    std::unique_ptr<std::uint8_t[]> record_; // the delivery thread's copy of one record
    TJackSignal arrived_;
    std::atomic<bool> lost_{false};
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> dropped_{0};
    bool attached_ = false;
    std::thread delivery_;

    // The real-time thread's own. Once part of a System Exclusive message is lost (dropped here,
    // or sent in a period that the server skipped us for), the rest of it is dropped too, so that
    // the sink never gets pieces spliced around a hole: it sees the message cut short by the next
    // status byte instead.
    bool sysexOpen_ = false; // the last event stored left a System Exclusive message open
    bool droppingSysex_ = false;
};

} // namespace tq3::backend
