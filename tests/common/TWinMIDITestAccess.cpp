#include "TWinMIDITestAccess.h"

TWinMIDIDeviceState* TWinMIDITestAccess::state(TWinMIDI* transport)
{
    return transport->m_state;
}

void TWinMIDITestAccess::inputCallback(TWinMIDI* transport, UINT msg, DWORD_PTR param1)
{
    TWinMIDI::MidiInProc(transport->m_state->inputHandle.load(), msg,
                         reinterpret_cast<DWORD_PTR>(transport), param1, 0);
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
