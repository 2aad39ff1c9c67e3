#pragma once
// For the tests: the device state of a transport and the pieces of its input path, through the
// friendship that TWinMIDI grants this struct. It lives in the test library, never the shipped one.

#include "winmidi/TWinMIDI.h"
#include "winmidi/TWinMIDIDeviceState_p.h"

struct TWinMIDITestAccess
{
    static TWinMIDIDeviceState* state(TWinMIDI* transport);
    static void inputCallback(TWinMIDI* transport, UINT msg, DWORD_PTR param1);
    static int drain(TWinMIDI* transport);
    static HANDLE wakeupEvent(TWinMIDI* transport);
    static bool hasPushThread(TWinMIDI* transport);
};
