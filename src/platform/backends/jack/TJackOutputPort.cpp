/*
 * Sends MIDI bytes to another JACK client by way of a ring that process() empties into each
 * period's buffer. send() splits its input into events, and queue() stores each as a header and
 * body, waiting in waitConsumed() while the ring is full. A lone channel message returns once
 * queued; any other send also waits until the ring has been consumed up to its end. process()
 * posts progress_ when it frees records, while cancel() and lost() post it to end a wait early.
 * Calls to send() must not overlap, as the splitter and the ring's write position are used without
 * a lock.
 */
#include "platform/backends/jack/TJackOutputPort_p.h"

#include "platform/backends/jack/TJackClient_p.h"
#include "platform/winmm/winmm.h"

#include <jack/midiport.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace tq3::backend {

namespace {

// One whole channel message and nothing else: what midiOutShortMsg sends.
bool isOneChannelMessage(const std::uint8_t* bytes, std::size_t length)
{
    // Reads bytes[0] unchecked, so the caller must rule out an empty message first. 90 3C 40
    // qualifies; 90 3C F8 does not, as its last byte is no data byte.
    if (bytes[0] < 0x80 || bytes[0] >= 0xF0 ||
        length != TJackEventSplitter::messageLength(bytes[0]))
        return false;
    return std::all_of(bytes + 1, bytes + length, [](std::uint8_t b) { return b < 0x80; });
}

} // namespace

unsigned TJackOutputPort::open(const std::shared_ptr<TJackClient>& client, const std::string& sink,
                               std::unique_ptr<IOutputPort>* port)
{
    std::unique_lock calls(TJackClient::callMutex());
    if (client->dead())
        return MMSYSERR_NODRIVER;
    jack_client_t* handle = client->handle();
    jack_port_t* peer = jack_port_by_name(handle, sink.c_str());
    if (!peer)
        return MIDIERR_NODEVICE;
    jack_port_t* ours = jack_port_register(handle, client->newPortName("out_").c_str(),
                                           JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (!ours)
        return MMSYSERR_ERROR;
    std::unique_ptr<TJackOutputPort> self(new TJackOutputPort(client, ours, peer));
    if (!client->attach(self.get()))
        return MMSYSERR_NOMEM;
    self->attached_ = true;
    // JACK takes the source first, so our port leads here, the reverse of the input side.
    const int connected = jack_connect(handle, jack_port_name(ours), sink.c_str());
    if (connected != 0 && connected != EEXIST)
        return MIDIERR_NODEVICE;
    calls.unlock();
    client->waitForConnection();
    *port = std::move(self);
    return MMSYSERR_NOERROR;
}

// The ring holds four period buffers, but no less than 64 KiB: a buffer of 8,192 bytes asks for
// 65,536, one of 32,768 for 131,072.
TJackOutputPort::TJackOutputPort(std::shared_ptr<TJackClient> client, jack_port_t* port,
                                 jack_port_t* peer)
    : client_(std::move(client)), port_(port), peer_(peer),
      ring_(std::max<std::size_t>(4 * client_->midiBufferSize(), 64 * 1024))
{
}

TJackOutputPort::~TJackOutputPort()
{
    if (attached_) {
        // What send() accepted goes out before the port closes, as long as the device is there.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // Only messages that send() did not wait for can still be pending here. process() is what
        // empties the ring, so this must come before the detach; the two-second limit keeps a
        // stalled server from blocking the close.
        while (ring_.consumed() < ring_.writePosition() && !gone() &&
               std::chrono::steady_clock::now() < giveUp)
            progress_.wait(20);
        client_->detach(this);
    }
    std::lock_guard calls(TJackClient::callMutex());
    if (!client_->dead()) {
        jack_port_disconnect(client_->handle(), port_);
        jack_port_unregister(client_->handle(), port_);
    }
}

bool TJackOutputPort::gone() const
{
    return lost_.load(std::memory_order_acquire) || client_->dead();
}

unsigned TJackOutputPort::send(const std::uint8_t* bytes, std::size_t length)
{
    if (gone())
        return MMSYSERR_NODRIVER;
    if (length == 0)
        return MMSYSERR_NOERROR;
    if (!bytes)
        return MMSYSERR_INVALPARAM;

    // Taken before anything is queued: a cancel() from here on changes the count and ends this
    // send's waits, while an earlier one does not affect it.
    const unsigned cancelMark = cancels_.load(std::memory_order_acquire);
    const bool queueOnly = isOneChannelMessage(bytes, length);
    const std::uint32_t number = ++sendNumber_;
    const std::uint32_t flags = queueOnly ? 0 : kWaitedFor;
    // Long runs go into the ring in records that one empty period buffer takes whole, so that a
    // message that fits one period reaches the other client as one event.
    std::size_t runLimit = client_->largestEvent();
    if (runLimit == 0)
        runLimit = client_->midiBufferSize() / 2;
    // At least 1, or the loop below would never advance; at most half the ring including the
    // header, so that a record can always find room once the reader moves on.
    runLimit = std::clamp<std::size_t>(runLimit, 1, ring_.capacity() / 2 - sizeof(Record));

    unsigned result = MMSYSERR_NOERROR;
    TJackEventSplitter::Event event{};
    splitter_.begin(bytes, length);
    while (result == MMSYSERR_NOERROR && splitter_.next(&event)) {
        if (!event.sysex) {
            result = queue(event.bytes, event.length, flags, number, cancelMark);
            continue;
        }
        // With a limit of 1,000, a run of 2,500 bytes becomes records of 1,000, 1,000 and 500.
        for (std::size_t done = 0; result == MMSYSERR_NOERROR && done < event.length;) {
            const std::size_t piece = std::min(runLimit, event.length - done);
            result = queue(event.bytes + done, piece, flags | kSysex, number, cancelMark);
            done += piece;
        }
    }
    if (result == MMSYSERR_NOERROR && !queueOnly)
        result = waitConsumed(ring_.writePosition(), cancelMark);
    if (result != MMSYSERR_NOERROR) {
        // What is left of this send must not go out after the call has returned.
        cancelledThrough_.store(number, std::memory_order_release);
        splitter_.reset();
    }
    return result;
}

unsigned TJackOutputPort::queue(const std::uint8_t* bytes, std::size_t length, std::uint32_t flags,
                                std::uint32_t sendNumber, unsigned cancelMark)
{
    const std::size_t need = sizeof(Record) + length;
    const std::uint64_t head = ring_.writePosition();
    // The position the reader must reach before the record fits. With a capacity of 65,536, a head
    // of 65,500 and a need of 112, it is 76; 0 means there is room already. A record larger than
    // the ring would wait for a position that lies beyond the data.
    const std::uint64_t room = head + need > ring_.capacity() ? head + need - ring_.capacity() : 0;
    if (const unsigned result = waitConsumed(room, cancelMark); result != MMSYSERR_NOERROR)
        return result;
    const Record record{static_cast<std::uint32_t>(length), flags, sendNumber};
    ring_.put(head, &record, sizeof record);
    ring_.put(head + sizeof record, bytes, length);
    ring_.publish(head + need);
    return MMSYSERR_NOERROR;
}

unsigned TJackOutputPort::waitConsumed(std::uint64_t position, unsigned cancelMark)
{
    for (;;) {
        // Checked before the failures, so a wait that is already met succeeds even if the device
        // has gone or a cancel has come.
        if (ring_.consumed() >= position)
            return MMSYSERR_NOERROR;
        if (gone())
            return MMSYSERR_NODRIVER;
        if (cancels_.load(std::memory_order_acquire) != cancelMark)
            return MMSYSERR_ERROR;
        progress_.wait(20);
    }
}

void TJackOutputPort::cancel()
{
    // Counted before the post, so that the woken send sees the change. The send itself then marks
    // its records as cancelled.
    cancels_.fetch_add(1, std::memory_order_acq_rel);
    progress_.post();
}

void TJackOutputPort::lost()
{
    lost_.store(true, std::memory_order_release);
    progress_.post();
}

void TJackOutputPort::process(jack_nframes_t frames, bool)
{
    // A skipped period loses nothing here: the ring keeps what it did not take.
    void* buffer = jack_port_get_buffer(port_, frames);
    jack_midi_clear_buffer(buffer);
    // Asked right after the clear, so the figure is what an empty buffer takes; send() sizes its
    // runs by it.
    client_->noteLargestEvent(jack_midi_max_event_size(buffer));

    std::uint64_t tail = ring_.readPosition();
    const std::uint64_t head = ring_.published();
    const std::uint32_t cancelled = cancelledThrough_.load(std::memory_order_acquire);
    while (head - tail >= sizeof(Record)) {
        Record record;
        ring_.get(tail, &record, sizeof record);
        const std::uint64_t body = tail + sizeof record;
        // The signed difference keeps the order when the counter wraps: send 1 is still later than
        // a cancelled 0xFFFFFFFF. Queue-only records lack kWaitedFor and still go out, since their
        // send() has already reported success.
        if ((record.flags & kWaitedFor) &&
            static_cast<std::int32_t>(record.send - cancelled) <= 0) {
            tail = body + record.length;
            // The cancelled record may have been partly sent; without this the next one would
            // start in its middle.
            recordDone_ = 0;
            continue;
        }
        // Checked first: JACK complains on stderr when a reservation does not fit.
        const std::size_t room = jack_midi_max_event_size(buffer);
        std::size_t piece = record.length - recordDone_;
        // A System Exclusive run may be cut to fill the room left. Any other event must go whole,
        // so it waits for the next period.
        if (record.flags & kSysex)
            piece = std::min(piece, room);
        else if (piece > room)
            break;
        if (piece == 0)
            break;
        jack_midi_data_t* event = jack_midi_event_reserve(buffer, 0, piece);
        if (!event)
            break;
        ring_.get(body + recordDone_, event, piece);
        recordDone_ += piece;
        // tail stays at the record's start until its last byte has gone: 1,000 bytes with room for
        // 600 go as 600 and 400, and a send() waiting on them returns only after the second part.
        if (recordDone_ < record.length)
            break; // the rest goes in the next period
        tail = body + record.length;
        recordDone_ = 0;
    }
    if (tail != ring_.readPosition()) {
        ring_.consume(tail);
        progress_.post();
    }
}

} // namespace tq3::backend
