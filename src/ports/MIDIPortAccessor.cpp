#include "ports/MIDIPortAccessor.h"

#include "ports/WinIMIDIPortAccessor.h"

#include <memory>

IMIDIPortAccessor* MIDIPortAccessor(const QString& domain, const QString& product)
{
    // Owned here until init has succeeded, so that an exception from it leaks nothing.
    auto accessor = std::make_unique<WinIMIDIPortAccessor>(domain, product);
    accessor->init();
    return accessor.release();
}
