#include "ports/MIDIPortAccessor.h"

#include "ports/WinIMIDIPortAccessor.h"
#ifndef _WIN32
#include "platform/base/Settings_p.h"
#endif

#include <memory>

IMIDIPortAccessor* MIDIPortAccessor(const QString& domain, const QString& product)
{
#ifndef _WIN32
    // init lists the ports, which opens the MIDI system's client: it gets its name first.
    tq3::platform::setClientName(product, false);
#endif
    // Owned here until init has succeeded, so that an exception from it leaks nothing.
    auto accessor = std::make_unique<WinIMIDIPortAccessor>(domain, product);
    accessor->init();
    return accessor.release();
}

void setMIDIClientName(const QString& name)
{
#ifndef _WIN32
    tq3::platform::setClientName(name, true);
#else
    (void)name; // WinMM lists no clients
#endif
}
