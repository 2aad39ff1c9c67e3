/*
 * Runs a JACK client whose real-time callback, process(), plays queued events on source ports and
 * records what reaches sink ports. A test thread queues work with send() or sendAt(): both build a
 * Job, publish its pointer with a release store and keep it owned in m_jobs, while process()
 * reports progress through atomics inside that job. Recording runs the other way: process()
 * appends bytes and end offsets, then publishes the event count, and the received methods read up
 * to that count without a lock. A new job replaces the source's earlier one even if that is
 * unfinished.
 */
#include "JackPeer.h"

#include "JackTestData.h"

#include <jack/midiport.h>

#include <algorithm>

#include <chrono>
#include <thread>

namespace {

// The peer's side of a port buffer that a client of ours writes or reads in the same period.
// JACK orders the two clients inside libjack and the server (futexes in shared memory), where
// ThreadSanitizer cannot see it; uninstrumented, these copies do not make it report that order as
// a race. Our own code stays instrumented. volatile keeps the loop from becoming a memcpy call,
// which would be instrumented again.
#if defined(__SANITIZE_THREAD__)
__attribute__((no_sanitize("thread")))
#endif
void copyBytes(std::uint8_t* to, const std::uint8_t* from, std::size_t length)
{
    volatile std::uint8_t* out = to;
    for (std::size_t i = 0; i < length; ++i)
        out[i] = from[i];
}

} // namespace

// Ports and their storage are set up before activation, so process() can walk both vectors without
// a lock. When opening or activating fails, m_client ends up null and isOpen() tells the caller.
JackPeer::JackPeer(const QString& clientName, const QStringList& sources, const QStringList& sinks)
{
    // With these options the open fails, instead of launching a server or settling for a changed
    // client name.
    m_client = jack_client_open(clientName.toUtf8().constData(),
                                JackOptions(JackNoStartServer | JackUseExactName), nullptr);
    if (!m_client)
        return;
    for (const QString& name : sources) {
        auto source = std::make_unique<Source>();
        source->port = jack_port_register(m_client, name.toUtf8().constData(),
                                          JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        m_sources.push_back(std::move(source));
    }
    for (const QString& name : sinks) {
        auto sink = std::make_unique<Sink>();
        sink->port = jack_port_register(m_client, name.toUtf8().constData(), JACK_DEFAULT_MIDI_TYPE,
                                        JackPortIsInput, 0);
        // The zero-filled buffers are made here because process() must not allocate.
        sink->bytes = std::make_unique<std::uint8_t[]>(kSinkBytes);
        sink->ends = std::make_unique<std::size_t[]>(kSinkEvents);
        m_sinks.push_back(std::move(sink));
    }
    // JACK accepts these callbacks while the client is inactive, so they come before
    // jack_activate(), after which process() may run at once.
    jack_set_process_callback(m_client, &JackPeer::process, this);
    jack_on_info_shutdown(m_client, &JackPeer::shutdown, this);
    jack_set_xrun_callback(m_client, &JackPeer::xrun, this);
    if (jack_activate(m_client) != 0) {
        jack_client_close(m_client);
        m_client = nullptr;
    }
}

JackPeer::~JackPeer()
{
    // Closing in the destructor's body ends the callbacks before the members, which process() uses
    // through plain pointers, are destroyed.
    if (m_client && !m_lost.load())
        jack_client_close(m_client);
}

int JackPeer::xrun(void* self)
{
    static_cast<JackPeer*>(self)->m_xruns.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

void JackPeer::shutdown(jack_status_t, const char*, void* self)
{
    static_cast<JackPeer*>(self)->m_lost.store(true);
}

QString JackPeer::sourceName(int i) const
{
    return QString::fromUtf8(jack_port_name(m_sources[i]->port));
}

QString JackPeer::sinkName(int i) const
{
    return QString::fromUtf8(jack_port_name(m_sinks[i]->port));
}

// JACK returns null for a port without connections, which gives an empty list here. The array is
// the caller's to free, the names in it are not.
QStringList JackPeer::connections(jack_port_t* port) const
{
    QStringList names;
    if (const char** found = jack_port_get_all_connections(m_client, port)) {
        for (const char** name = found; *name; ++name)
            names << QString::fromUtf8(*name);
        jack_free(found);
    }
    return names;
}

// The colon closes each prefix: "tq3midi:" matches neither "tq3midi in:x" nor "tq3midi-7:x", which
// is why the input client needs a prefix of its own. With "b:out", "tq3midi:x" and "a:out"
// present, "b:out" gets index 1.
int JackPeer::deviceIndex(const QString& name, bool input) const
{
    const QString outputs = ourClient() + QLatin1Char(':');
    const QString inputs = ourInputClient() + QLatin1Char(':');
    QStringList names;
    // The direction flips: what is an input to the backend is a port that another client writes
    // to, an output in JACK's terms.
    if (const char** found = jack_get_ports(m_client, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                            input ? JackPortIsOutput : JackPortIsInput)) {
        for (const char** port = found; *port; ++port) {
            const QString full = QString::fromUtf8(*port);
            if (!full.startsWith(outputs) && !full.startsWith(inputs))
                names << full;
        }
        jack_free(found);
    }
    // Comparing QStrings directly would go by UTF-16 units, which puts characters beyond U+FFFF
    // before those from U+E000 on; UTF-8 bytes put them after.
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return a.toUtf8() < b.toUtf8(); // the backend orders the names' bytes
    });
    return int(names.indexOf(name));
}

void JackPeer::echo(int sink, int source)
{
    m_sinks[sink]->echoTo.store(source, std::memory_order_release);
}

void JackPeer::send(int source, const QList<QByteArray>& events, int framesApart)
{
    auto job = std::make_unique<Job>();
    job->events = events;
    job->framesApart = jack_nframes_t(framesApart);
    job->waited = job->framesApart; // the first one at once
    // The job must be complete before this store, as process() may pick it up at once. Moving the
    // unique_ptr afterwards leaves the Job at its address, and a replaced job stays alive in
    // m_jobs because the callback may still be using it.
    m_sources[source]->job.store(job.get(), std::memory_order_release);
    m_jobs.push_back(std::move(job));
}

// An empty list leaves offsets empty, so process() treats the job as one from send() and sentAt()
// stays false.
void JackPeer::sendAt(int source, const QList<QPair<jack_nframes_t, QByteArray>>& events)
{
    auto job = std::make_unique<Job>();
    for (const auto& [offset, bytes] : events) {
        job->events << bytes;
        job->offsets.push_back(offset);
    }
    job->times.resize(job->offsets.size());
    // One flat table, a row per later period: with 3 events it has 6 slots, and event 1 of the
    // second row is slot 1 * 3 + 1 = 4.
    job->later.resize(kLaterPeriods * job->offsets.size());
    m_sources[source]->job.store(job.get(), std::memory_order_release);
    m_jobs.push_back(std::move(job));
}

bool JackPeer::sentAt(int source, PeriodTimes* times) const
{
    const Job* job = m_sources[source]->job.load(std::memory_order_acquire);
    // The acquire load of done pairs with the release in process(), so the times are complete once
    // it reads true.
    if (!job || job->offsets.empty() || !job->done.load(std::memory_order_acquire))
        return false;
    times->events = QList<jack_time_t>(job->times.begin(), job->times.end());
    times->periodsSince = job->periodsSince.load(std::memory_order_acquire);
    const std::size_t n = job->offsets.size();
    times->later.clear();
    // periodsSince goes on rising after the table is full, so the rows read are capped at
    // kLaterPeriods.
    for (std::size_t k = 0; k < std::min<std::uint64_t>(times->periodsSince, kLaterPeriods); ++k)
        times->later << QList<jack_time_t>(job->later.begin() + std::ptrdiff_t(k * n),
                                           job->later.begin() + std::ptrdiff_t((k + 1) * n));
    return true;
}

// Also true when nothing was ever queued on the source.
bool JackPeer::sent(int source) const
{
    const Job* job = m_sources[source]->job.load(std::memory_order_acquire);
    return !job || job->done.load(std::memory_order_acquire);
}

// Events count from 0. Call this before send(), or the chosen event may already have gone out;
// jobs from sendAt() do not look at it.
void JackPeer::stallAfter(int source, int event, int milliseconds)
{
    m_sources[source]->stallFor.store(milliseconds);
    m_sources[source]->stallAfter.store(event);
}

int JackPeer::written(int source) const
{
    const Job* job = m_sources[source]->job.load(std::memory_order_acquire);
    return job ? job->written.load(std::memory_order_acquire) : 0;
}

// Each event runs from the previous end to its own: after events of 3 and 2 bytes the ends are 3
// and 5, and the second is bytes 3 and 4.
QList<QByteArray> JackPeer::received(int sink) const
{
    const Sink& s = *m_sinks[sink];
    const std::size_t count = s.events.load(std::memory_order_acquire);
    QList<QByteArray> events;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < count; ++i) {
        events << QByteArray(reinterpret_cast<const char*>(s.bytes.get() + begin),
                             static_cast<qsizetype>(s.ends[i] - begin));
        begin = s.ends[i];
    }
    return events;
}

QByteArray JackPeer::receivedBytes(int sink) const
{
    const Sink& s = *m_sinks[sink];
    const std::size_t count = s.events.load(std::memory_order_acquire);
    // The length comes from the published ends, not from used, which belongs to the callback.
    return QByteArray(reinterpret_cast<const char*>(s.bytes.get()),
                      static_cast<qsizetype>(count ? s.ends[count - 1] : 0));
}

std::size_t JackPeer::receivedByteCount(int sink) const
{
    const Sink& s = *m_sinks[sink];
    const std::size_t count = s.events.load(std::memory_order_acquire);
    return count ? s.ends[count - 1] : 0;
}

std::size_t JackPeer::receivedEventCount(int sink) const
{
    return m_sinks[sink]->events.load(std::memory_order_acquire);
}

// Also set when an echoed event could not be written to its source, and it stays set.
bool JackPeer::overflowed(int sink) const
{
    return m_sinks[sink]->overflowed.load(std::memory_order_acquire);
}

int JackPeer::process(jack_nframes_t frames, void* self)
{
    auto* peer = static_cast<JackPeer*>(self);
    for (auto& source : peer->m_sources) {
        void* buffer = jack_port_get_buffer(source->port, frames);
        // Done each period, before any of the exits below: a port's buffer may still hold old
        // events, and the echo further down adds to this one.
        jack_midi_clear_buffer(buffer);
        Job* job = source->job.load(std::memory_order_acquire);
        if (!job)
            continue;
        if (job->done.load(std::memory_order_relaxed)) {
            if (!job->offsets.empty()) {
                const std::uint64_t k = job->periodsSince.load(std::memory_order_relaxed);
                // Both rows are filled in the two periods after the write; from then on just the
                // counter moves. It is raised after the row is written, so sentAt() does not read
                // an unfinished row.
                for (std::size_t i = 0; k < kLaterPeriods && i < job->offsets.size(); ++i)
                    job->later[k * job->offsets.size() + i] =
                        jack_frames_to_time(peer->m_client, job->startFrame + job->offsets[i]);
                job->periodsSince.fetch_add(1, std::memory_order_acq_rel);
            }
            continue;
        }
        if (!job->offsets.empty()) {
            const jack_nframes_t start = jack_last_frame_time(peer->m_client);
            job->startFrame = start;
            for (std::size_t i = 0; i < job->offsets.size(); ++i) {
                const QByteArray& event = job->events.at(qsizetype(i));
                jack_midi_data_t* out = jack_midi_event_reserve(
                    buffer, job->offsets[i], static_cast<std::size_t>(event.size()));
                if (out)
                    copyBytes(out, reinterpret_cast<const std::uint8_t*>(event.constData()),
                              static_cast<std::size_t>(event.size()));
                job->times[i] = jack_frames_to_time(peer->m_client, start + job->offsets[i]);
            }
            // Published after the times are stored, since sentAt() reads them as soon as done is
            // true.
            job->written.store(int(job->offsets.size()), std::memory_order_release);
            job->done.store(true, std::memory_order_release);
            continue;
        }
        job->waited += frames;
        while (job->next < job->events.size()) {
            if (job->framesApart && job->waited < job->framesApart)
                break;
            // Keeping the remainder holds the average pace. With 480 frames apart and periods of
            // 64, the first event leaves at once with 64 over, the second seven periods later with
            // 32 over, the third seven after that with 0.
            job->waited = job->framesApart ? job->waited - job->framesApart : 0;
            const QByteArray& event = job->events.at(job->next);
            // Breaking off leaves next as it is, so an event that finds the buffer full is tried
            // again next period and the order holds.
            if (static_cast<std::size_t>(event.size()) > jack_midi_max_event_size(buffer))
                break;
            jack_midi_data_t* out =
                jack_midi_event_reserve(buffer, 0, static_cast<std::size_t>(event.size()));
            if (!out)
                break;
            copyBytes(out, reinterpret_cast<const std::uint8_t*>(event.constData()),
                      static_cast<std::size_t>(event.size()));
            ++job->next;
            // next has already moved on, so next - 1 is the event just written. Resetting to -1
            // makes the stall happen once; the remaining events wait for a later period.
            if (job->next - 1 == source->stallAfter.load(std::memory_order_relaxed)) {
                source->stallAfter.store(-1, std::memory_order_relaxed);
                std::this_thread::sleep_for(std::chrono::milliseconds(source->stallFor.load()));
                break;
            }
        }
        job->written.store(job->next, std::memory_order_release);
        if (job->next == job->events.size())
            job->done.store(true, std::memory_order_release);
    }
    for (auto& sink : peer->m_sinks) {
        void* buffer = jack_port_get_buffer(sink->port, frames);
        const std::uint32_t count = jack_midi_get_event_count(buffer);
        std::size_t events = sink->events.load(std::memory_order_relaxed);
        const int echoTo = sink->echoTo.load(std::memory_order_acquire);
        // The first loop has already cleared this buffer and put the source's own events in it.
        // JACK refuses an event earlier than the last one written, so an echo can fail behind a
        // later sendAt() offset.
        void* echoBuffer =
            echoTo >= 0 ? jack_port_get_buffer(peer->m_sources[echoTo]->port, frames) : nullptr;
        for (std::uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, i) != 0)
                continue;
            if (echoBuffer &&
                jack_midi_event_write(echoBuffer, event.time, event.buffer, event.size) != 0)
                sink->overflowed.store(true, std::memory_order_release); // the echo lost it
            // Checked before copying, so an event is recorded whole or not at all; one that fills
            // the storage exactly still fits.
            if (sink->used + event.size > kSinkBytes || events == kSinkEvents) {
                sink->overflowed.store(true, std::memory_order_release);
                break;
            }
            copyBytes(sink->bytes.get() + sink->used, event.buffer, event.size);
            sink->used += event.size;
            sink->ends[events++] = sink->used;
        }
        // This release store makes the bytes and ends written above visible to readers that load
        // the count.
        sink->events.store(events, std::memory_order_release);
    }
    return 0;
}
