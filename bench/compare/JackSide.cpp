/*
 * Moves MIDI over one JACK server in two ways. JackRelay copies events from its input ports to its
 * paired output ports inside JACK's process callback and can generate note-ons there as well,
 * while RtPorts opens RtMidi's JACK ports and hands what they receive to a Probe. Both
 * constructors leave a reason string when setup fails, and ok() tests that string. The drop, xrun
 * and error counters and the rate are atomics because JACK's threads and the caller share them,
 * whereas the generator's frame counters are touched by the process callback alone.
 */
#include "compare/JackSide.h"

#if TQ3_HAVE_JACK
#include <jack/midiport.h>
#endif
#if TQ3_BENCH_RTMIDI
#include <RtMidi.h>
#endif

#include <algorithm>
#include <cstring>
#include <mutex>

namespace tq3bench {

#if TQ3_HAVE_JACK

JackRelay::JackRelay(const char* clientName, const std::vector<std::string>& names, bool generator)
{
    jack_status_t status{};
    // With JackNoStartServer a missing server makes the open fail instead of launching one, so the
    // null test below really means that nothing was running.
    m_client = jack_client_open(clientName, JackNoStartServer, &status);
    if (!m_client) {
        m_why = "no JACK server answers";
        return;
    }
    // JACK may alter a client name that is already taken, so the name is read back; portName()
    // would otherwise build full names that belong to another client.
    m_name = jack_get_client_name(m_client);
    for (const std::string& n : names) {
        jack_port_t* in = jack_port_register(m_client, (n + "_in").c_str(), JACK_DEFAULT_MIDI_TYPE,
                                             JackPortIsInput, 0);
        jack_port_t* out = jack_port_register(m_client, (n + "_out").c_str(),
                                              JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (!in || !out) {
            m_why = "cannot register the relay's ports";
            return;
        }
        m_pairs.emplace_back(in, out);
    }
    if (generator) {
        m_generator =
            jack_port_register(m_client, "gen_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (!m_generator) {
            m_why = "cannot register the generator's port";
            return;
        }
    }
    // JACK takes callbacks only while the client is inactive, so activation comes last. By then
    // m_pairs and m_generator are final, and process() can read them without a lock.
    jack_set_xrun_callback(
        m_client,
        [](void* self) {
            static_cast<JackRelay*>(self)->m_xruns.fetch_add(1, std::memory_order_relaxed);
            return 0;
        },
        this);
    if (jack_set_process_callback(m_client, &JackRelay::process, this) != 0 ||
        jack_activate(m_client) != 0)
        m_why = "cannot activate the relay";
}

JackRelay::~JackRelay()
{
    // An early return in the constructor can leave an open client behind a failed ok(), so the
    // handle decides here, not the reason string.
    if (m_client)
        jack_client_close(m_client);
}

std::string JackRelay::portName(const std::string& shortName) const
{
    return m_name + ":" + shortName;
}

jack_nframes_t JackRelay::periodFrames() const
{
    return m_client ? jack_get_buffer_size(m_client) : 0;
}

jack_nframes_t JackRelay::sampleRate() const
{
    return m_client ? jack_get_sample_rate(m_client) : 0;
}

std::size_t JackRelay::midiBufferBytes() const
{
    return m_client ? jack_port_type_get_buffer_size(m_client, JACK_DEFAULT_MIDI_TYPE) : 0;
}

// Runs on JACK's real-time thread, which must not block; hence the relaxed atomic counters and the
// absence of locks and allocation.
int JackRelay::process(jack_nframes_t frames, void* self)
{
    auto* relay = static_cast<JackRelay*>(self);
    for (const auto& [in, out] : relay->m_pairs) {
        void* from = jack_port_get_buffer(in, frames);
        void* to = jack_port_get_buffer(out, frames);
        // An output buffer has to be cleared in each period before events are reserved in it, even
        // when no input arrived, or old events could go out again.
        jack_midi_clear_buffer(to);
        const std::uint32_t count = jack_midi_get_event_count(from);
        for (std::uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t e;
            if (jack_midi_event_get(&e, from, i) != 0)
                continue;
            // The reserve yields null when the output buffer has no room left; the event is then
            // counted as dropped and the loop goes on with the next one.
            if (jack_midi_data_t* copy = jack_midi_event_reserve(to, e.time, e.size))
                std::memcpy(copy, e.buffer, e.size);
            else
                relay->m_dropped.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (relay->m_generator)
        relay->generate(frames);
    return 0;
}

void JackRelay::generate(jack_nframes_t frames)
{
    void* to = jack_port_get_buffer(m_generator, frames);
    jack_midi_clear_buffer(to);
    const double rate = m_rate.load(std::memory_order_relaxed);
    // A new rate starts its own count at the first frame of this period. Without the new base,
    // `due` would be worked out as if the new rate had applied since the beginning.
    if (rate != m_lastRate) {
        m_lastRate = rate;
        m_base = m_frames;
        m_emitted = 0;
    }
    const double sampleRate = jack_get_sample_rate(m_client);
    if (rate > 0) {
        const double framesPerEvent = sampleRate / rate;
        // Counts the whole intervals that have passed by the end of this period. At 48000 Hz and
        // 1000 events a second an interval is 48 frames, so a first period of 256 frames gives 256
        // / 48 = 5 events, at frames 0, 48, 96, 144 and 192.
        const auto due = static_cast<std::uint64_t>(
            static_cast<double>(m_frames + frames - m_base) / framesPerEvent);
        for (; m_emitted < due; ++m_emitted) {
            const double at = static_cast<double>(m_emitted) * framesPerEvent -
                              static_cast<double>(m_frames - m_base);
            // In that example event 5 belongs to frame 240 but goes out in the second period,
            // where 240 - 256 = -16 is clamped to 0. The upper bound keeps the offset inside the
            // period, as JACK requires.
            const auto offset =
                static_cast<jack_nframes_t>(std::clamp(at, 0.0, static_cast<double>(frames - 1)));
            const jack_midi_data_t note[] = {0x90, static_cast<jack_midi_data_t>(m_emitted & 0x7F),
                                             0x40};
            if (jack_midi_event_write(to, offset, note, sizeof note) != 0)
                m_dropped.fetch_add(1, std::memory_order_relaxed);
        }
    }
    m_frames += frames;
}

#endif

#if TQ3_BENCH_RTMIDI

namespace {

void rtMessage(double, std::vector<unsigned char>* message, void* self)
{
    static_cast<Probe*>(self)->read(static_cast<int>(message->size()), message->data(), true,
                                    false);
}

void rtError(RtMidiError::Type, const std::string& text, void* self)
{
    static_cast<RtPorts*>(self)->noteError(text);
}

std::mutex g_errorMutex;

// Compares the full port name and returns a signed number, because 0 is a valid index and -1 has
// to mean not found.
template <class Ports> int portNumber(Ports& ports, const std::string& name)
{
    const unsigned count = ports.getPortCount();
    for (unsigned i = 0; i < count; ++i) {
        if (ports.getPortName(i) == name)
            return static_cast<int>(i);
    }
    return -1;
}

} // namespace

RtPorts::RtPorts(const std::string& inputPort, const std::string& outputPort)
{
    try {
        if (!inputPort.empty()) {
            m_in = std::make_unique<RtMidiIn>(RtMidi::UNIX_JACK, "tq3bench-rtmidi-in", 1000);
            // The callbacks and the type filter are in place before openPort(), so the first
            // message already reaches the probe. RtMidi skips System Exclusive, timing and active
            // sensing unless told otherwise.
            m_in->setErrorCallback(&rtError, this);
            m_in->ignoreTypes(false, false, false);
            m_in->setCallback(&rtMessage, &probe);
            const int i = portNumber(*m_in, inputPort);
            if (i < 0) {
                m_why = "RtMidi does not list " + inputPort;
                return;
            }
            m_in->openPort(static_cast<unsigned>(i), "in");
        }
        if (!outputPort.empty()) {
            m_out = std::make_unique<RtMidiOut>(RtMidi::UNIX_JACK, "tq3bench-rtmidi-out");
            m_out->setErrorCallback(&rtError, this);
            const int i = portNumber(*m_out, outputPort);
            if (i < 0) {
                m_why = "RtMidi does not list " + outputPort;
                return;
            }
            m_out->openPort(static_cast<unsigned>(i), "out");
        }
    } catch (const RtMidiError& e) {
        m_why = "RtMidi: " + e.getMessage();
    }
}

// Defined here because the header only declares the RtMidi classes, and unique_ptr needs the
// complete types to delete them.
RtPorts::~RtPorts() = default;

// Needs an object made with an output name, since m_out is null otherwise. Exceptions and callback
// errors both end in noteError(), so comparing the counter before and after covers the two; an
// error on the input side during the call also counts.
bool RtPorts::send(const unsigned char* bytes, std::size_t length)
{
    const long before = m_errors.load();
    try {
        m_out->sendMessage(bytes, length);
    } catch (const RtMidiError& e) {
        noteError(e.getMessage());
    }
    return m_errors.load() == before;
}

void RtPorts::noteError(const std::string& text)
{
    std::lock_guard lock(g_errorMutex);
    m_lastError = text;
    m_errors.fetch_add(1);
}

#endif

} // namespace tq3bench
