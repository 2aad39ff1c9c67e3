#pragma once
// Hooks of the WinMM layer for tests and for the virtual backend's control functions.

#include "platform/winmm/winmm_p.h"

#include <cstdint>

namespace tq3::winmm {

// Forgets the backend in use; the next WinMM call chooses again: the backend named by `name`
// ("virtual", "alsa", "jack", or any other text, which then cannot start), or with a null
// name as at the first call (TQ3_MIDI_BACKEND, else ALSA, then JACK; the virtual backend only when
// named). Refused with MMSYSERR_ALLOCATED while a device is open.
MMRESULT selectBackend(const char* name);

// True while any input or output device is open.
bool anyDeviceOpen();

// Bytes lost on input device `index` (or on all when index < 0), over every open and close since
// the last resetLostBytes(); and of them, those lost while the device was open but not started
// (what it lost while started, the transport counts among its own losses).
std::uint64_t lostBytes(int index);
std::uint64_t lostBytesUnstarted(int index);
void resetLostBytes();

// Tells every watcher of tq3midiWatchDevices that the devices changed.
void notifyDevicesChanged();

} // namespace tq3::winmm
