#pragma once
/// @file
/// The records that TMIDITransport::MIDIPorts() fills.

#include "platform/win32/win32.h"

/// One port of a list that MIDIPorts fills. `name` is CoTaskMemAlloc'ed and owned by the caller.
struct TMIDIPortInfo
{
    int portNumber;
    GUID uuid;
    WCHAR* name;
};

/// The list that MIDIPorts fills; the caller frees every name and then `ports` with CoTaskMemFree.
struct TMIDIPortInfoList
{
    int count;
    TMIDIPortInfo* ports;
};
