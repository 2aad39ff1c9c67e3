#include "ports/MIDIPortAccessor.h"

#include "ports/WinIMIDIPortAccessor_p.h"
#include "win32api/Extensions_p.h"

#include <memory>

IMIDIPortAccessor* MIDIPortAccessor(const QString& domain, const QString& product)
{
    // init lists the ports, which opens the MIDI system's client: it gets its name first.
    tq3midiSetClientName(product, false);
    // Owned here until init has succeeded, so that an exception from it leaks nothing.
    auto accessor = std::make_unique<WinIMIDIPortAccessor>(domain, product);
    accessor->init();
    return accessor.release();
}

void setMIDIClientName(const QString& name)
{
    tq3midiSetClientName(name, true);
}
