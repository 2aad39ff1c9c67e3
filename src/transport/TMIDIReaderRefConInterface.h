#pragma once

#include "tq3_export.h"

// What an observer implements to receive MIDI. `data` is valid only during the call.
class TQ3_EXPORT TMIDIReaderRefConInterface
{
public:
    virtual int read(int length, const void* data, bool strict, bool reserved) = 0;

protected:
    // Nothing deletes an observer through this interface.
    ~TMIDIReaderRefConInterface() = default;
};
