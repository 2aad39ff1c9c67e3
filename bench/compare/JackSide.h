#pragma once
// The JACK side of the comparison: a client of the driver's own that passes MIDI straight
// through (so that each library's output reaches its own input over the server) or generates
// it at a set rate, and RtMidi's ports on the same server. Built only with libjack and RtMidi.

#include "compare/Ours.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#if TQ3_HAVE_JACK
#include <jack/jack.h>
#endif

class RtMidiIn;
class RtMidiOut;

namespace tq3bench {

#if TQ3_HAVE_JACK

class JackRelay
{
public:
    // For each name n: an input port "n_in" whose events go out unchanged, in the same period, on
    // the output port "n_out". With `generator`, also an output "gen_out" that sends note-ons at
    // the rate set.
    JackRelay(const char* clientName, const std::vector<std::string>& names, bool generator);
    ~JackRelay();
    JackRelay(const JackRelay&) = delete;
    JackRelay& operator=(const JackRelay&) = delete;

    bool ok() const { return m_why.empty(); }
    const std::string& why() const { return m_why; }
    std::string portName(const std::string& shortName) const;
    void setRate(double perSecond) { m_rate.store(perSecond); }
    long dropped() const { return m_dropped.load(); }
    // Periods in which the server ran late, since this client was opened.
    long xruns() const { return m_xruns.load(); }
    jack_nframes_t periodFrames() const;
    jack_nframes_t sampleRate() const;
    std::size_t midiBufferBytes() const;

private:
    static int process(jack_nframes_t frames, void* self);
    void generate(jack_nframes_t frames);

    jack_client_t* m_client = nullptr;
    std::string m_name;
    std::vector<std::pair<jack_port_t*, jack_port_t*>> m_pairs;
    jack_port_t* m_generator = nullptr;
    std::atomic<long> m_dropped{0};
    std::atomic<long> m_xruns{0};
    std::atomic<double> m_rate{0};
    // The real-time thread's own.
    double m_lastRate = 0;
    std::uint64_t m_frames = 0;
    std::uint64_t m_base = 0;
    std::uint64_t m_emitted = 0;
    std::string m_why;
};

#endif

#if TQ3_BENCH_RTMIDI

// RtMidi on its JACK API, used the way its documentation shows: a callback for input (called
// on JACK's real-time thread), System Exclusive not ignored.
class RtPorts
{
public:
    // Connects to the ports of other clients whose full names are given; empty: none.
    RtPorts(const std::string& inputPort, const std::string& outputPort);
    ~RtPorts();
    RtPorts(const RtPorts&) = delete;
    RtPorts& operator=(const RtPorts&) = delete;

    bool ok() const { return m_why.empty(); }
    const std::string& why() const { return m_why; }
    // False when RtMidi reported an error or a warning during the call.
    bool send(const unsigned char* bytes, std::size_t length);
    long errors() const { return m_errors.load(); }
    const std::string& lastError() const { return m_lastError; }

    Probe probe;

    // From RtMidi's error callback.
    void noteError(const std::string& text);

private:
    std::unique_ptr<RtMidiIn> m_in;
    std::unique_ptr<RtMidiOut> m_out;
    std::atomic<long> m_errors{0};
    std::string m_lastError;
    std::string m_why;
};

#endif

} // namespace tq3bench
