#pragma once
// What the JACK client drives: an open port of ours, connected to one port of another client.

#include <jack/types.h>

namespace tq3::backend {

class IJackPort
{
public:
    virtual ~IJackPort() = default;
    // On JACK's real-time thread, once per period while the port is attached. Must not block,
    // allocate or lock. `periodsMissed`: the server skipped this client for one period or more
    // since the last call (it was late), so what other clients wrote then never reached us.
    virtual void process(jack_nframes_t frames, bool periodsMissed) = 0;
    // The device went away (its server shut down, or the other client's port was removed).
    // Called on one of JACK's threads, with the client's port list locked; must only flag and
    // wake.
    virtual void lost() = 0;
    // The other client's port that this one is connected to.
    virtual jack_port_t* peer() const = 0;
};

} // namespace tq3::backend
