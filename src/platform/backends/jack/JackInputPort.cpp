#include "platform/backends/jack/JackInputPort_p.h"

#include "platform/backends/MonotonicClock_p.h"
#include "platform/backends/Results_p.h"
#include "platform/backends/jack/JackClient_p.h"
#include "platform/backends/jack/JackOwnPort_p.h"
#include "platform/win32/win32_p.h"

#include <jack/midiport.h>
#include <jack/thread.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

using namespace tq3::win;

namespace tq3::backend {

namespace {

// What to add to JACK's microsecond clock (jack_get_time) to get ours. JACK2 reads
// CLOCK_MONOTONIC_RAW on Linux (Debian's 1.9.21 does; older ones CLOCK_MONOTONIC), or HPET or the
// cycle counter when its server is told to: a clock that runs apart from ours by the system's
// frequency corrections (tens of parts per million, so a tenth of a second in an hour). So the
// difference is measured each time it is used, to within the time one reading of both clocks
// takes (best of three), and is 0 where the clocks are one.
std::int64_t clockOffset()
{
    platform::BesideReading reading;
    platform::readBeside(
        [](std::int64_t* jack) {
            *jack = static_cast<std::int64_t>(jack_get_time());
            return true;
        },
        &reading);
    // JACK's clock seen between two readings of ours is taken for ours.
    return reading.contained ? 0 : reading.offset();
}

} // namespace

unsigned JackInputPort::open(const std::shared_ptr<JackClient>& client, const std::string& source,
                             IInputSink* sink, std::unique_ptr<IInputPort>* port)
{
    if (!sink)
        return MMSYSERR_INVALPARAM;
    std::unique_lock calls(JackClient::callMutex());
    if (client->dead())
        return MMSYSERR_NODRIVER;
    jack_client_t* handle = client->handle();
    jack_port_t* peer = jack_port_by_name(handle, source.c_str());
    if (!peer)
        return MIDIERR_NODEVICE;
    jack_port_t* ours = client->registerPort("in_", JackPortIsInput);
    if (!ours)
        return client->dead() ? MMSYSERR_NODRIVER : MMSYSERR_ERROR;
    // The port ends the client's use for it from here on.
    std::unique_ptr<JackInputPort> self(new JackInputPort(client, ours, peer, sink));
    if (!client->attach(self.get()))
        return MMSYSERR_NOMEM;
    self->m_attached = true;
    // The client hears of its server's end only through the ports attached by then: one that
    // went away just before is seen here, since the delivery thread waits for a signal alone.
    if (client->dead())
        return MMSYSERR_NODRIVER;
    std::intptr_t connected = -1;
    const std::string target = jack_port_name(ours);
    if (!client->ask("connect a port",
                     [handle, source, target] {
                         return jack_connect(handle, source.c_str(), target.c_str());
                     },
                     &connected))
        return MMSYSERR_NODRIVER;
    if (connected != 0 && connected != EEXIST)
        return MIDIERR_NODEVICE;
    calls.unlock();
    client->waitForConnection(ours);
    *port = std::move(self);
    return MMSYSERR_NOERROR;
}

unsigned JackInputPort::openOwn(const std::shared_ptr<JackOwnPort>& own, IInputSink* sink,
                                std::unique_ptr<IInputPort>* port)
{
    if (!sink || !own || own->output())
        return MMSYSERR_INVALPARAM;
    const std::shared_ptr<JackClient>& client = own->client();
    std::lock_guard calls(JackClient::callMutex());
    if (client->dead())
        return MMSYSERR_NODRIVER;
    std::unique_ptr<JackInputPort> self(new JackInputPort(client, own->port(), nullptr, sink));
    self->m_own = own;
    if (!client->attach(self.get()))
        return MMSYSERR_NOMEM;
    self->m_attached = true;
    if (client->dead())
        return MMSYSERR_NODRIVER;
    *port = std::move(self);
    return MMSYSERR_NOERROR;
}

JackInputPort::JackInputPort(std::shared_ptr<JackClient> client, jack_port_t* port,
                             jack_port_t* peer, IInputSink* sink)
    : m_client(std::move(client)), m_port(port), m_peer(peer), m_sink(sink), m_ring(kRingSize),
      m_record(std::make_unique<std::uint8_t[]>(kRecordLimit)),
      m_periodEvents(m_client->midiBufferSize())
{
    m_jackPriority = jack_client_real_time_priority(m_client->handle());
    m_delivery = std::thread([this] { deliver(); });
    pthread_setname_np(m_delivery.native_handle(), "tq3-jack-in");
}

JackInputPort::~JackInputPort()
{
    if (m_attached)
        m_client->detach(this);
    m_stop.store(true, std::memory_order_release);
    m_arrived.post();
    if (m_delivery.joinable())
        m_delivery.join();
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

void JackInputPort::wakeReader()
{
    if (const PumpNotify notify = m_notify.load(std::memory_order_acquire))
        notify(m_notifyContext);
    else
        m_arrived.post();
}

void JackInputPort::lost()
{
    m_lost.store(true, std::memory_order_release);
    wakeReader();
}

bool JackInputPort::deliverOnPump(PumpNotify notify, void* context)
{
    if (!notify || pumped())
        return false;
    m_notifyContext = context;
    // The port's thread ends (after what it is passing on now); whatever it left waits for
    // pump(), which the notice below asks for.
    m_notify.store(notify, std::memory_order_release);
    m_arrived.post();
    m_delivery.join();
    notify(context);
    return true;
}

bool JackInputPort::pump(std::size_t bytes)
{
    if (!pumped())
        return false;
    std::lock_guard passing(m_passing);
    return passOn(bytes);
}

int JackInputPort::notifyingProcessor() const
{
    return m_client->processor();
}

bool JackInputPort::passOn(std::size_t bytes)
{
    if (m_told)
        return false;
    if (drain(bytes))
        return true;
    if (!m_lost.load(std::memory_order_acquire) && !m_client->dead())
        return false;
    // Whatever arrived before the device went away is passed on first.
    if (drain(bytes))
        return true;
    m_told = true;
    if (!m_stop.load(std::memory_order_acquire))
        m_sink->failed();
    return false;
}

void JackInputPort::deliver()
{
    // This thread calls the sink (and through it the application's input callback) every
    // period that brings something: where the system allows, it runs just below JACK's own
    // real-time thread, so that ordinary work on a busy machine does not keep it waiting; else
    // as little nice as allowed; else as it is.
    sched_param param{};
    param.sched_priority = std::max(sched_get_priority_min(SCHED_FIFO), m_jackPriority - 1);
    if (m_jackPriority <= 0 || pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0)
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    while (!m_stop.load(std::memory_order_acquire) && !pumped()) {
        {
            std::lock_guard passing(m_passing);
            passOn(SIZE_MAX);
            if (m_told)
                return;
        }
        // Data, a lost device, stopping and pumping all post the signal: nothing to look for
        // meanwhile.
        m_arrived.wait();
    }
}

namespace {

// In place of a record's length: a loss report follows instead of bytes.
constexpr std::uint32_t kLossMarker = 0xFFFFFFFFu;

struct LossRecord
{
    std::uint64_t messages;
    std::uint64_t bytes;
    std::uint32_t cut;
    std::uint32_t reason; // index into kLossReasons
};

const char* const kLossReasons[] = {
    "the JACK server skipped periods",
    "MIDI came in faster than it was taken (the input's buffer was full)",
};

} // namespace

bool JackInputPort::drain(std::size_t bytes)
{
    std::size_t passed = 0;
    std::uint64_t tail = m_ring.readPosition();
    const std::uint64_t head = m_ring.published();
    // Measured again every so many records: the clocks drift apart by well under a microsecond
    // in the time those take to deliver, unless the sink holds us up.
    constexpr unsigned kRecordsPerOffset = 256;
    std::int64_t offset = 0;
    unsigned records = 0;
    while (head - tail >= sizeof(std::uint32_t) && !m_stop.load(std::memory_order_acquire)) {
        if (passed >= bytes)
            return true;
        std::uint32_t length = 0;
        m_ring.get(tail, &length, sizeof length);
        if (length == kLossMarker) {
            LossRecord loss{};
            m_ring.get(tail + sizeof length, &loss, sizeof loss);
            tail += sizeof length + sizeof loss;
            m_ring.consume(tail);
            m_sink->lost(loss.messages, loss.bytes, loss.cut != 0, kLossReasons[loss.reason]);
            continue;
        }
        std::int64_t time = 0;
        m_ring.get(tail + sizeof length, &time, sizeof time);
        if (records++ % kRecordsPerOffset == 0)
            offset = clockOffset();
        m_ring.get(tail + kRecordHeader, m_record.get(), length);
        tail += kRecordHeader + length;
        m_ring.consume(tail); // free the space for the real-time thread before the sink runs
        m_sink->receive(m_record.get(), length, time + offset);
        passed += length;
    }
    return false;
}

void JackInputPort::noteLoss(std::uint64_t messages, std::uint64_t bytes, bool cut, Loss reason)
{
    m_dropped.fetch_add(messages || bytes ? 1 : 0, std::memory_order_relaxed);
    m_pending.messages += messages;
    m_pending.bytes += bytes;
    m_pending.cut = m_pending.cut || cut;
    m_pending.reason = reason;
    m_pending.any = true;
}

bool JackInputPort::flushLoss(std::uint64_t* head, std::size_t* space)
{
    if (!m_pending.any)
        return true;
    const std::uint32_t marker = kLossMarker;
    const LossRecord loss{m_pending.messages, m_pending.bytes, m_pending.cut ? 1u : 0u,
                          static_cast<std::uint32_t>(m_pending.reason)};
    if (sizeof marker + sizeof loss > *space)
        return false;
    m_ring.put(*head, &marker, sizeof marker);
    m_ring.put(*head + sizeof marker, &loss, sizeof loss);
    *head += sizeof marker + sizeof loss;
    *space -= sizeof marker + sizeof loss;
    m_pending = {};
    return true;
}

void JackInputPort::skipped()
{
    if (m_droppingSysex)
        return; // the message under way is cut already; the rest of it is dropped as it comes
    if (!m_sysexOpen) {
        // What other clients wrote in periods we did not read never reached us, and nobody
        // knows how much it was: an input that was receiving counts, for each such period, as
        // many messages as the last period it read brought (at least one). One that was idle
        // on both sides of the hole most likely lost nothing.
        if (m_busy)
            noteLoss(std::uint64_t(m_client->periodsMissed()) * std::max(m_lastCount, 1u), 0,
                     false, Loss::Skipped);
        // A System Exclusive message may have begun in the hole: pieces that go on with it
        // would pass for data without a start. They are dropped as they come, until a message
        // of its own.
        m_droppingSysex = true;
        m_dropReason = Loss::Skipped;
        return;
    }
    // What other clients wrote in a period we did not read never reached us: a hole in the
    // message under way, whose size nobody knows.
    m_sysexOpen = false;
    m_droppingSysex = true;
    m_dropReason = Loss::Skipped;
    noteLoss(0, 0, true, Loss::Skipped);
}

void JackInputPort::store(const JackEvent& event, jack_nframes_t periodStart, std::uint64_t* head,
                          std::size_t* space)
{
    const std::uint8_t first = event.bytes[0];
    const bool sysexContent = first == 0xF0 || first < 0x80;
    const bool endsSysex = event.bytes[event.size - 1] == 0xF7;
    if (m_droppingSysex) {
        if (first < 0x80) {
            noteLoss(0, event.size, false, m_dropReason);
            return;
        }
        if (first < 0xF8)
            m_droppingSysex = false; // real time may come between the pieces
    }
    const std::size_t records = (event.size + kRecordLimit - 1) / kRecordLimit;
    const std::size_t need = event.size + records * kRecordHeader;
    // A loss goes first, so that the sink hears of a hole before what follows it.
    if (!flushLoss(head, space) || need > *space) {
        // A continuation cuts the message under way; anything else is a message of its own
        // (or the start of one) lost whole.
        noteLoss(first >= 0x80 ? 1 : 0, event.size, first < 0x80 && m_sysexOpen, Loss::Full);
        if (sysexContent && !endsSysex) {
            m_droppingSysex = true;
            m_dropReason = Loss::Full;
        }
        if (sysexContent)
            m_sysexOpen = false;
        return;
    }
    // The event's time is that of its frame in its period, on JACK's clock, as
    // jack_frames_to_time() gives it (its formula and its rounding to the microsecond), from the
    // one reading of the server's timing this call made. Before the server has timed its first
    // period: JACK's clock now.
    const Timing& t = m_timing;
    const auto frame = static_cast<std::int32_t>(periodStart + event.frame - t.frames);
    const auto time = t.usecs
                          ? static_cast<std::int64_t>(t.usecs) +
                                std::llrint(double(frame) * double(std::int64_t(t.next - t.usecs)) /
                                            double(t.bufferSize))
                          : static_cast<std::int64_t>(jack_get_time());
    for (std::size_t done = 0; done < event.size;) {
        const auto piece = static_cast<std::uint32_t>(std::min(kRecordLimit, event.size - done));
        m_ring.put(*head, &piece, sizeof piece);
        m_ring.put(*head + sizeof piece, &time, sizeof time);
        m_ring.put(*head + kRecordHeader, event.bytes + done, piece);
        *head += kRecordHeader + piece;
        done += piece;
    }
    *space -= need;
    if (sysexContent)
        m_sysexOpen = !endsSysex;
    else if (first < 0xF8)
        m_sysexOpen = false;
}

void JackInputPort::process(jack_nframes_t frames, JackPeriod period)
{
    void* buffer = jack_port_get_buffer(m_port, frames);
    const std::uint32_t count = jack_midi_get_event_count(buffer);
    std::uint64_t head = m_ring.writePosition();
    const std::uint64_t start = head;
    std::size_t space = m_ring.freeSpace();
    // Read at once, so that the period's first frame and its times cannot come from two
    // periods (as jack_last_frame_time() and jack_frames_to_time() called one after the other
    // could).
    m_timing = {};
    if (count > 0 || m_periodEvents.holding()) {
        float periodMicroseconds = 0;
        if (jack_get_cycle_times(m_client->handle(), &m_timing.frames, &m_timing.usecs,
                                 &m_timing.next, &periodMicroseconds) != 0)
            m_timing = {jack_last_frame_time(m_client->handle()), 0, 0, 1};
        m_timing.bufferSize = frames;
    }
    const jack_nframes_t periodStart = m_timing.frames;
    const bool broughtEvents = count > 0;
    m_busy = m_busy || broughtEvents;
    m_periodEvents.take(
        period, periodStart, frames, count,
        [buffer](std::uint32_t i, JackEvent* event) {
            jack_midi_event_t e;
            if (jack_midi_event_get(&e, buffer, i) != 0 || e.size == 0)
                return false;
            *event = {e.buffer, e.size, e.time};
            return true;
        },
        [&](const JackEvent& event, jack_nframes_t from) { store(event, from, &head, &space); },
        [this] { skipped(); });
    m_busy = broughtEvents;
    if (broughtEvents)
        m_lastCount = count;
    flushLoss(&head, &space);
    if (head != start) {
        m_ring.publish(head);
        wakeReader();
    }
}

} // namespace tq3::backend
