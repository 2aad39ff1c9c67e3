/*
 * Carries bytes from a sending thread to JACK's port buffer through a ring of records. send()
 * splits its input into events, queue() waits for room and publishes each as a record, and
 * process() moves records into the buffer period by period. What process() consumes wakes
 * waitConsumed(), on which both a full ring and closing depend. Sends are numbered, so a failed
 * one can have its queued records skipped by process(). A port has to be attached to its client
 * before process() can serve it.
 */
#include "platform/backends/jack/JackOutputPort_p.h"

#include "platform/backends/Results_p.h"
#include "platform/backends/jack/JackClient_p.h"
#include "platform/backends/jack/JackOwnPort_p.h"

#include <jack/midiport.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

using namespace tq3::win;

namespace tq3::backend {

unsigned JackOutputPort::open(const std::shared_ptr<JackClient>& client, const std::string& sink,
                              std::unique_ptr<IOutputPort>* port)
{
    std::unique_lock calls(JackClient::callMutex());
    if (client->dead())
        return MMSYSERR_NODRIVER;
    jack_client_t* handle = client->handle();
    jack_port_t* peer = jack_port_by_name(handle, sink.c_str());
    if (!peer)
        return MIDIERR_NODEVICE;
    jack_port_t* ours = client->registerPort("out_", JackPortIsOutput);
    if (!ours)
        return client->dead() ? MMSYSERR_NODRIVER : MMSYSERR_ERROR;
    // The port ends the client's use for it from here on.
    std::unique_ptr<JackOutputPort> self(new JackOutputPort(client, ours, peer));
    if (!client->attach(self.get()))
        return MMSYSERR_NOMEM;
    // Set only after attach() succeeds: the destructor waits and detaches only when this is true,
    // so a failed attach skips both.
    self->m_attached = true;
    std::intptr_t connected = -1;
    const std::string from = jack_port_name(ours);
    if (!client->ask("connect a port",
                     [handle, from, sink] { return jack_connect(handle, from.c_str(), sink.c_str()); },
                     &connected))
        return MMSYSERR_NODRIVER;
    // EEXIST means the two ports are connected already, which serves as well as a new connection.
    if (connected != 0 && connected != EEXIST)
        return MIDIERR_NODEVICE;
    // Released first, so that other calls to the server are not held up during the wait.
    calls.unlock();
    client->waitForConnection(ours);
    *port = std::move(self);
    return MMSYSERR_NOERROR;
}

unsigned JackOutputPort::openOwn(const std::shared_ptr<JackOwnPort>& own,
                                 std::unique_ptr<IOutputPort>* port)
{
    if (!own || !own->output())
        return MMSYSERR_INVALPARAM;
    const std::shared_ptr<JackClient>& client = own->client();
    std::lock_guard calls(JackClient::callMutex());
    if (client->dead())
        return MMSYSERR_NODRIVER;
    std::unique_ptr<JackOutputPort> self(new JackOutputPort(client, own->port(), nullptr));
    // Set before attach(), so that if it fails the destructor leaves the shared port registered.
    self->m_own = own;
    if (!client->attach(self.get()))
        return MMSYSERR_NOMEM;
    self->m_attached = true;
    *port = std::move(self);
    return MMSYSERR_NOERROR;
}

// The ring's size is read through m_client because the parameter has been moved from by then; this
// relies on m_client being declared before m_ring.
JackOutputPort::JackOutputPort(std::shared_ptr<JackClient> client, jack_port_t* port,
                               jack_port_t* peer)
    : m_client(std::move(client)), m_port(port), m_peer(peer),
      m_ring(std::max<std::size_t>(4 * m_client->midiBufferSize(), 64 * 1024))
{
}

JackOutputPort::~JackOutputPort()
{
    if (m_attached) {
        // What send() accepted goes out before the port closes, as long as the device is there
        // and the server takes it.
        waitConsumed(m_ring.writePosition(), m_cancels.load(std::memory_order_acquire));
        // Comes before the port is unregistered, since process() uses m_port.
        m_client->detach(this);
    }
    if (m_own)
        return; // the port stays for the others, or goes with the last hold of it
    std::lock_guard calls(JackClient::callMutex());
    if (!m_client->dead()) {
        jack_client_t* handle = m_client->handle();
        jack_port_t* port = m_port;
        m_client->ask("close a port", [handle, port] {
            jack_port_disconnect(handle, port);
            return jack_port_unregister(handle, port);
        });
    }
    m_client->endPort();
}

bool JackOutputPort::gone() const
{
    return m_lost.load(std::memory_order_acquire) || m_client->dead();
}

unsigned JackOutputPort::send(const std::uint8_t* bytes, std::size_t length)
{
    if (gone())
        return MMSYSERR_NODRIVER;
    if (length == 0)
        return MMSYSERR_NOERROR;
    if (!bytes)
        return MMSYSERR_INVALPARAM;

    // Taken at the start: a cancel() before this call has no effect on it, while a later one ends
    // its next wait for room.
    const unsigned cancelMark = m_cancels.load(std::memory_order_acquire);
    const std::uint32_t number = ++m_sendNumber;
    // Long runs go into the ring in records that one empty period buffer takes whole, so that a
    // message that fits one period reaches the other client as one event.
    std::size_t runLimit = m_client->largestEvent();
    if (runLimit == 0)
        runLimit = m_client->midiBufferSize() / 2;
    // Keeps a record, header included, within half the ring, so that queue() can always find room
    // in the end. With a capacity of 65536 and a 12-byte header the limit is 32756 bytes.
    runLimit = std::clamp<std::size_t>(runLimit, 1, m_ring.capacity() / 2 - sizeof(Record));

    unsigned result = MMSYSERR_NOERROR;
    JackEventSplitter::Event event{};
    m_splitter.begin(bytes, length);
    while (result == MMSYSERR_NOERROR && m_splitter.next(&event)) {
        if (!event.sysex) {
            result = queue(event.bytes, event.length, 0, number, cancelMark);
            continue;
        }
        for (std::size_t done = 0; result == MMSYSERR_NOERROR && done < event.length;) {
            const std::size_t piece = std::min(runLimit, event.length - done);
            result = queue(event.bytes + done, piece, kSysex, number, cancelMark);
            done += piece;
        }
    }
    if (result != MMSYSERR_NOERROR) {
        // What is left of this send must not go out after the call has returned. Sends that
        // fail one after another (a frozen server) make one range.
        const std::uint64_t range = m_cancelled.load(std::memory_order_relaxed);
        const auto through = static_cast<std::uint32_t>(range);
        // If send 5 fails and then send 6, 5 + 1 == 6 keeps the start and the range becomes 5 to
        // 6. If 7 succeeds and 8 fails, a new range 8 to 8 begins.
        const std::uint32_t from = through + 1 == number ? std::uint32_t(range >> 32) : number;
        m_cancelled.store(std::uint64_t{from} << 32 | number, std::memory_order_release);
        // The next send starts afresh instead of continuing the message that was cut off.
        m_splitter.reset();
    }
    return result;
}

unsigned JackOutputPort::queue(const std::uint8_t* bytes, std::size_t length, std::uint32_t flags,
                               std::uint32_t sendNumber, unsigned cancelMark)
{
    const std::size_t need = sizeof(Record) + length;
    const std::uint64_t head = m_ring.writePosition();
    // Positions only grow, so the record fits once the reader has passed its end minus the
    // capacity. With capacity 65536, head 70000 and need 112, that is position 4576.
    const std::uint64_t room =
        head + need > m_ring.capacity() ? head + need - m_ring.capacity() : 0;
    if (const unsigned result = waitConsumed(room, cancelMark); result != MMSYSERR_NOERROR)
        return result;
    const Record record{static_cast<std::uint32_t>(length), flags, sendNumber};
    m_ring.put(head, &record, sizeof record);
    m_ring.put(head + sizeof record, bytes, length);
    // Published last, so the real-time thread never sees a header without its bytes.
    m_ring.publish(head + need);
    return MMSYSERR_NOERROR;
}

// Reaching the position is tested first, so a wait already satisfied succeeds even after a
// cancel() or the loss of the device. The stall limit counts from the last progress, not from the
// start, so a slow but moving server never trips it.
unsigned JackOutputPort::waitConsumed(std::uint64_t position, unsigned cancelMark)
{
    std::uint64_t seen = m_ring.consumed();
    auto lastProgress = std::chrono::steady_clock::now();
    for (;;) {
        const std::uint64_t consumed = m_ring.consumed();
        if (consumed >= position)
            return MMSYSERR_NOERROR;
        if (gone())
            return MMSYSERR_NODRIVER;
        if (m_cancels.load(std::memory_order_acquire) != cancelMark)
            return MMSYSERR_ERROR;
        const auto now = std::chrono::steady_clock::now();
        if (consumed != seen) {
            seen = consumed;
            lastProgress = now;
        } else if (now - lastProgress >= kStallLimit) {
            return MMSYSERR_ERROR; // the server has stopped running us (frozen, or hung)
        }
        m_progress.wait(20);
    }
}

void JackOutputPort::cancel()
{
    // Counted before the post, so that a woken waiter finds the new value.
    m_cancels.fetch_add(1, std::memory_order_acq_rel);
    m_progress.post();
}

void JackOutputPort::lost()
{
    m_lost.store(true, std::memory_order_release);
    m_progress.post();
}

void JackOutputPort::process(jack_nframes_t frames, JackPeriod)
{
    // A skipped period loses nothing here: the ring keeps what it did not take.
    void* buffer = jack_port_get_buffer(m_port, frames);
    // JACK wants an output buffer cleared every period, even when nothing is written. Just after
    // that, the largest event size is what an empty buffer takes.
    jack_midi_clear_buffer(buffer);
    m_client->noteLargestEvent(jack_midi_max_event_size(buffer));

    std::uint64_t tail = m_ring.readPosition();
    const std::uint64_t head = m_ring.published();
    const std::uint64_t cancelled = m_cancelled.load(std::memory_order_acquire);
    const auto cancelledFrom = static_cast<std::uint32_t>(cancelled >> 32);
    const auto cancelledThrough = static_cast<std::uint32_t>(cancelled);
    while (head - tail >= sizeof(Record)) {
        Record record;
        m_ring.get(tail, &record, sizeof record);
        const std::uint64_t body = tail + sizeof record;
        // Signed differences keep the comparison right when send numbers wrap. The initial range,
        // 1 through 0, matches nothing: for send 1 the second difference is -1.
        if (static_cast<std::int32_t>(record.send - cancelledFrom) >= 0 &&
            static_cast<std::int32_t>(cancelledThrough - record.send) >= 0) {
            tail = body + record.length;
            // A record dropped halfway leaves its count behind, which would make the next record
            // start in its middle.
            m_recordDone = 0;
            continue;
        }
        // Checked first: JACK complains on stderr when a reservation does not fit.
        const std::size_t room = jack_midi_max_event_size(buffer);
        // A System Exclusive run takes what room there is; other events go whole or wait, and the
        // loop stops there to keep the order. With 1000 bytes left and room for 400, 400 go now
        // and m_recordDone carries the offset into the next period.
        std::size_t piece = record.length - m_recordDone;
        if (record.flags & kSysex)
            piece = std::min(piece, room);
        else if (piece > room)
            break;
        if (piece == 0)
            break;
        jack_midi_data_t* event = jack_midi_event_reserve(buffer, 0, piece);
        if (!event)
            break;
        m_ring.get(body + m_recordDone, event, piece);
        m_recordDone += piece;
        if (m_recordDone < record.length)
            break; // the rest goes in the next period
        tail = body + record.length;
        m_recordDone = 0;
    }
    // A partly written record is not consumed, so a closing port waits for its last byte too.
    if (tail != m_ring.readPosition()) {
        m_ring.consume(tail);
        m_progress.post();
    }
}

} // namespace tq3::backend
