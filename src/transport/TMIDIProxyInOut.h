#pragma once
/// @file
/// An interface for the callers' objects that both read and write MIDI.

#include "tq3_export.h"
#include "transport/TMIDIReaderRefConInterface.h"

/// An interface for callers' objects that both read and write MIDI. The library itself needs
/// only its destructor; implementations belong to the callers.
class TQ3_EXPORT TMIDIProxyInOut : public TMIDIReaderRefConInterface
{
public:
    virtual ~TMIDIProxyInOut();
};
