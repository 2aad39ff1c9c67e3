#pragma once
// What the JACK client drives: an open port of ours, connected to one port of another client.

#include <jack/types.h>

namespace tq3::backend {

// How a call of the client's process callback stands against the server's periods, judged from
// the period's frame time.
enum class JackPeriod
{
    Next,   // the period after the last one we ran
    Ahead,  // one period further on: either this call is late for the period before (the
            // server began the next one meanwhile, and will call again for it), or the server
            // ran that period without us; the next call tells which
    Again,  // the same period as the last call: the last call was late, and this is the
            // period's own
    Missed, // the server ran periods without us: what other clients wrote then is gone
};

class IJackPort
{
public:
    virtual ~IJackPort() = default;
    // On JACK's real-time thread, once per period while the port is attached. Must not block,
    // allocate or lock.
    virtual void process(jack_nframes_t frames, JackPeriod period) = 0;
    // The device went away (its server shut down, or the other client's port was removed).
    // Called on one of JACK's threads, with the client's port list locked; must only flag and
    // wake.
    virtual void lost() = 0;
    // The other client's port that this one is connected to; null for a port of our own that
    // others connect to.
    virtual jack_port_t* peer() const = 0;
    // That port of our own; null for a port connected to a device.
    virtual jack_port_t* ownPort() const { return nullptr; }
};

} // namespace tq3::backend
