/*
 * Carries MIDI events from a JACK source to a sink across two threads. process() packs a period's
 * events into ring_ as length-prefixed records and posts arrived_; deliver(), on the port's own
 * thread, wakes, empties the ring through drain() and calls the sink. lost() and the destructor
 * wake that thread through the same signal, each after setting the flag it checks. open()
 * registers our port, attaches it to the client and only then connects it, holding the client's
 * call mutex for these steps.
 */
#include "platform/backends/jack/TJackInputPort_p.h"

#include "platform/backends/jack/TJackClient_p.h"
#include "platform/winmm/winmm.h"

#include <jack/midiport.h>

#include <pthread.h>

#include <cerrno>

namespace tq3::backend {

unsigned TJackInputPort::open(const std::shared_ptr<TJackClient>& client, const std::string& source,
                              IInputSink* sink, std::unique_ptr<IInputPort>* port)
{
    if (!sink)
        return MMSYSERR_INVALPARAM;
    std::unique_lock calls(TJackClient::callMutex());
    if (client->dead())
        return MMSYSERR_NODRIVER;
    jack_client_t* handle = client->handle();
    jack_port_t* peer = jack_port_by_name(handle, source.c_str());
    if (!peer)
        return MIDIERR_NODEVICE;
    jack_port_t* ours = jack_port_register(handle, client->newPortName("in_").c_str(),
                                           JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!ours)
        return MMSYSERR_ERROR;
    std::unique_ptr<TJackInputPort> self(new TJackInputPort(client, ours, peer, sink));
    if (!client->attach(self.get()))
        return MMSYSERR_NOMEM;
    self->attached_ = true;
    // The client hears of its server's end only through the ports attached by then: one that
    // went away just before is seen here, since the delivery thread waits for a signal alone.
    if (client->dead())
        return MMSYSERR_NODRIVER;
    // EEXIST means the two ports are already joined, which serves as well as a new connection.
    const int connected = jack_connect(handle, source.c_str(), jack_port_name(ours));
    if (connected != 0 && connected != EEXIST)
        return MIDIERR_NODEVICE;
    // The wait runs without the call mutex, so other threads can make their JACK calls meanwhile.
    calls.unlock();
    client->waitForConnection();
    *port = std::move(self);
    return MMSYSERR_NOERROR;
}

TJackInputPort::TJackInputPort(std::shared_ptr<TJackClient> client, jack_port_t* port,
                               jack_port_t* peer, IInputSink* sink)
    : client_(std::move(client)), port_(port), peer_(peer), sink_(sink), ring_(kRingSize),
      record_(std::make_unique<std::uint8_t[]>(kRecordLimit))
{
    // Started in the body, once the other members are initialised, because deliver() uses the
    // ring, the flags and the signal at once.
    delivery_ = std::thread([this] { deliver(); });
    pthread_setname_np(delivery_.native_handle(), "tq3-jack-in");
}

TJackInputPort::~TJackInputPort()
{
    if (attached_)
        client_->detach(this);
    // The flag is set before the post, so the woken thread finds it and leaves its loop. After the
    // join, this port's thread makes no more calls to the sink.
    stop_.store(true, std::memory_order_release);
    arrived_.post();
    delivery_.join();
    std::lock_guard calls(TJackClient::callMutex());
    if (!client_->dead()) {
        jack_port_disconnect(client_->handle(), port_);
        jack_port_unregister(client_->handle(), port_);
    }
}

void TJackInputPort::lost()
{
    lost_.store(true, std::memory_order_release);
    arrived_.post();
}

void TJackInputPort::deliver()
{
    while (!stop_.load(std::memory_order_acquire)) {
        drain();
        // An event can land between the drain above and the moment the loss is seen, so the ring
        // is emptied once more before failed(). The thread ends here, so the sink hears failed()
        // at most once.
        if (lost_.load(std::memory_order_acquire) || client_->dead()) {
            // Whatever arrived before the device went away has been delivered above.
            drain();
            if (!stop_.load(std::memory_order_acquire))
                sink_->failed();
            return;
        }
        // Data, a lost device and stopping all post the signal: nothing to look for meanwhile.
        arrived_.wait();
    }
}

bool TJackInputPort::drain()
{
    bool any = false;
    std::uint64_t tail = ring_.readPosition();
    const std::uint64_t head = ring_.published();
    // Stopping is checked between records, so closing does not wait for a full ring to be
    // delivered.
    while (head - tail >= sizeof(std::uint32_t) && !stop_.load(std::memory_order_acquire)) {
        std::uint32_t length = 0;
        ring_.get(tail, &length, sizeof length);
        // The length fits record_, since process() cuts events at kRecordLimit.
        ring_.get(tail + sizeof length, record_.get(), length);
        tail += sizeof length + length;
        ring_.consume(tail); // free the space for the real-time thread before the sink runs
        sink_->receive(record_.get(), length);
        any = true;
    }
    return any;
}

void TJackInputPort::process(jack_nframes_t frames, bool periodsMissed)
{
    // The skipped period may have held a piece of the open message, so the pieces still to come
    // count as orphaned.
    if (periodsMissed && sysexOpen_)
        droppingSysex_ = true;
    void* buffer = jack_port_get_buffer(port_, frames);
    const std::uint32_t count = jack_midi_get_event_count(buffer);
    std::uint64_t head = ring_.writePosition();
    const std::uint64_t start = head;
    std::size_t space = ring_.freeSpace();
    for (std::uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0)
            continue;
        const std::uint8_t first = event.buffer[0];
        const bool sysexContent = first == 0xF0 || first < 0x80;
        const bool endsSysex = event.buffer[event.size - 1] == 0xF7;
        if (droppingSysex_) {
            if (first < 0x80) {
                dropped_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (first < 0xF8)
                droppingSysex_ = false; // real time may come between the pieces
        }
        // Rounded up, with one length field per record: an event of 65,537 bytes makes 2 records
        // and needs 65,545 bytes of ring. The whole need is checked first, so an event is stored
        // complete or not at all.
        const std::size_t records = (event.size + kRecordLimit - 1) / kRecordLimit;
        const std::size_t need = event.size + records * sizeof(std::uint32_t);
        if (need > space) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            // A dropped F0 piece without its F7 has more pieces to come, and they must go too; a
            // complete F0 ... F7 event leaves nothing behind.
            droppingSysex_ = sysexContent && !endsSysex;
            continue;
        }
        for (std::size_t done = 0; done < event.size;) {
            const auto piece =
                static_cast<std::uint32_t>(std::min(kRecordLimit, event.size - done));
            ring_.put(head, &piece, sizeof piece);
            ring_.put(head + sizeof piece, event.buffer + done, piece);
            head += sizeof piece + piece;
            done += piece;
        }
        space -= need;
        if (sysexContent)
            sysexOpen_ = !endsSysex;
        else if (first < 0xF8)
            sysexOpen_ = false;
    }
    // Published once for the whole period: the delivery thread sees only finished records, and a
    // period that stored nothing does not wake it.
    if (head != start) {
        ring_.publish(head);
        arrived_.post();
    }
}

} // namespace tq3::backend
