#include "TWinMIDITestAccess.h"

TWinMIDIDeviceState* TWinMIDITestAccess::state(TWinMIDI* transport)
{
    return transport->m_state;
}

void TWinMIDITestAccess::inputCallback(TWinMIDI* transport, UINT msg, DWORD_PTR param1)
{
    // The transport's part of the callback: its target may not exist yet, with no device open.
    transport->inputCallback(transport->m_state->inputHandle.load(), msg, param1, 0);
}

int TWinMIDITestAccess::drain(TWinMIDI* transport)
{
    transport->drainInput();
    return 0;
}

HANDLE TWinMIDITestAccess::wakeupEvent(TWinMIDI* transport)
{
    return transport->wakeupEvent();
}

bool TWinMIDITestAccess::hasPushThread(TWinMIDI* transport)
{
    return transport->hasPusherThread();
}
