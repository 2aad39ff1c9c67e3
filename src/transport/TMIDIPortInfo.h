#pragma once
/// @file
/// The records that TMIDITransport::MIDIPorts() fills.

#include "win32api/Win32Types.h"

/// One port of a list that MIDIPorts fills. `name` is CoTaskMemAlloc'ed and owned by the caller.
struct TMIDIPortInfo
{
    int portNumber;
    tq3::win::GUID uuid;
    tq3::win::WCHAR* name;
};

/// The list that MIDIPorts fills; the caller frees every name and then `ports` with CoTaskMemFree.
struct TMIDIPortInfoList
{
    int count;
    TMIDIPortInfo* ports;
};
