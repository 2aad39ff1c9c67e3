#pragma once
// Calls beyond WinMM that the library's own code makes: our layer has them on POSIX; on Windows,
// where the system's WinMM serves, these stand-ins answer as a layer without them would. Code
// above the platform layer calls them only through this header.

#include "win32api/Win32Api_p.h"

#if !defined(_WIN32)

#include "platform/winmm/WinMMExtensions_p.h"

#else

#include <QString>

#include <cstring>

typedef void (*TQ3MIDIWATCHPROC)(DWORD_PTR instance);

inline const char* tq3midiBackendName(void)
{
    return "winmm";
}
inline const char* tq3midiBackendError(void)
{
    return "";
}
inline MMRESULT tq3midiInGetLostBytes(HMIDIIN, unsigned long long*)
{
    return MMSYSERR_NOTSUPPORTED;
}
inline MMRESULT tq3midiWatchDevices(TQ3MIDIWATCHPROC, DWORD_PTR)
{
    return MMSYSERR_NOTSUPPORTED;
}
inline MMRESULT tq3midiUnwatchDevices(TQ3MIDIWATCHPROC, DWORD_PTR)
{
    return MMSYSERR_NOTSUPPORTED;
}
inline MMRESULT tq3midiInGetLost(HMIDIIN, BOOL*)
{
    return MMSYSERR_NOTSUPPORTED;
}
inline MMRESULT tq3midiOutGetLost(HMIDIOUT, BOOL*)
{
    return MMSYSERR_NOTSUPPORTED;
}
struct TQ3MIDIINLOSS
{
    unsigned long long messages;
    unsigned long long bytes;
    const char* reason;
};
inline MMRESULT tq3midiInGetLoss(HMIDIIN, TQ3MIDIINLOSS*)
{
    return MMSYSERR_NOTSUPPORTED;
}
// WinMM gives only dwParam2, in milliseconds since midiInStart.
inline MMRESULT tq3midiInGetMessageTime(HMIDIIN, long long*)
{
    return MMSYSERR_NOTSUPPORTED;
}
// WinMM calls back on its own threads.
inline MMRESULT tq3midiInSetPump(HMIDIIN, HANDLE)
{
    return MMSYSERR_NOTSUPPORTED;
}
inline MMRESULT tq3midiInPump(HMIDIIN, DWORD, BOOL*)
{
    return MMSYSERR_NOTSUPPORTED;
}
inline MMRESULT tq3midiInPumpIdle(HMIDIIN)
{
    return MMSYSERR_NOTSUPPORTED;
}
// WinMM lists no clients.
inline void tq3midiSetClientName(const QString&, bool) {}
// The system's WinMM is all there is.
inline MMRESULT tq3midiSelectBackend(const char* name)
{
    return !name || !*name || std::strcmp(name, "winmm") == 0 ? MMSYSERR_NOERROR
                                                              : MMSYSERR_NODRIVER;
}
// WinMM does not tell; a little below a DIN cable's 3125 bytes a second.
inline MMRESULT tq3midiOutGetByteRate(HMIDIOUT, double* bytesPerSecond)
{
    *bytesPerSecond = 2800;
    return MMSYSERR_NOERROR;
}

#endif
