#pragma once
// Calls beyond WinMM that the library's own code makes: our layer has them on POSIX; on Windows,
// where the system's WinMM serves, these stand-ins answer as a layer without them would. Code
// above the platform layer calls them only through this header.

#include "win32api/Win32Api_p.h"

#if !defined(_WIN32)

#include "platform/winmm/WinMMExtensions_p.h"

#else

#include <QList>
#include <QString>

#include <cstddef>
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
// WinMM has no ports of an application's own.
inline MMRESULT tq3midiCreatePort(const QString&, BOOL, UINT*, QString*)
{
    return MMSYSERR_NOTSUPPORTED;
}
inline MMRESULT tq3midiRemovePort(UINT)
{
    return MMSYSERR_INVALPARAM;
}
inline MMRESULT tq3midiGetPortConnections(UINT, UINT*)
{
    return MMSYSERR_INVALPARAM;
}
inline MMRESULT tq3midiGetDevOwnPort(BOOL, UINT, UINT*, QString*)
{
    return MIDIERR_NODEVICE;
}
// WinMM does not tell; a little below a DIN cable's 3125 bytes a second.
inline MMRESULT tq3midiOutGetByteRate(HMIDIOUT, double* bytesPerSecond)
{
    *bytesPerSecond = 2800;
    return MMSYSERR_NOERROR;
}

// WinMM names a device only by what MIDIINCAPSW shows, and two devices may share a name: there
// is no key. WinMM has no listing either: the count is read before and after the names, and
// the names again while it changes.
struct TQ3MIDIDEVICE
{
    QString name;
    QString key;
    QString identity;
};
namespace tq3::os::detail {
inline QString capsName(const WCHAR* field, std::size_t units)
{
    std::size_t n = 0;
    while (n < units && field[n] != 0)
        ++n;
    return QString::fromWCharArray(field, qsizetype(n));
}
inline bool deviceName(BOOL output, UINT id, QString* name)
{
    if (output) {
        MIDIOUTCAPSW caps{};
        if (midiOutGetDevCapsW(id, &caps, sizeof caps) != MMSYSERR_NOERROR)
            return false;
        *name = capsName(caps.szPname, sizeof caps.szPname / sizeof(WCHAR));
    } else {
        MIDIINCAPSW caps{};
        if (midiInGetDevCapsW(id, &caps, sizeof caps) != MMSYSERR_NOERROR)
            return false;
        *name = capsName(caps.szPname, sizeof caps.szPname / sizeof(WCHAR));
    }
    return true;
}
inline UINT deviceCount(BOOL output)
{
    return output ? midiOutGetNumDevs() : midiInGetNumDevs();
}
// The device id that holds the listed device now, or -1.
inline int whereListed(BOOL output, UINT id, const TQ3MIDIDEVICE* listed)
{
    QString name;
    if (deviceName(output, id, &name) && name == listed->name)
        return int(id);
    int found = -1;
    const UINT n = deviceCount(output);
    for (UINT i = 0; i < n; ++i) {
        if (!deviceName(output, i, &name) || name != listed->name)
            continue;
        if (found >= 0)
            return -1;
        found = int(i);
    }
    return found;
}
} // namespace tq3::os::detail
inline MMRESULT tq3midiGetDevices(BOOL output, QList<TQ3MIDIDEVICE>* devices)
{
    using namespace tq3::os::detail;
    if (!devices)
        return MMSYSERR_INVALPARAM;
    constexpr int kTries = 5;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        devices->clear();
        const UINT before = deviceCount(output);
        for (UINT i = 0; i < before; ++i) {
            QString name;
            deviceName(output, i, &name); // a nameless device keeps its place in the list
            devices->append({name, QString(), QString()});
        }
        if (deviceCount(output) == before)
            return MMSYSERR_NOERROR;
    }
    return MMSYSERR_ERROR;
}
inline MMRESULT tq3midiInOpenListed(LPHMIDIIN handle, UINT id, const TQ3MIDIDEVICE* listed,
                                    DWORD_PTR callback, DWORD_PTR instance, DWORD flags,
                                    UINT* opened)
{
    if (listed) {
        const int at = tq3::os::detail::whereListed(FALSE, id, listed);
        if (at < 0)
            return MIDIERR_NODEVICE;
        id = UINT(at);
    }
    const MMRESULT r = midiInOpen(handle, id, callback, instance, flags);
    if (r == MMSYSERR_NOERROR && opened)
        *opened = id;
    return r;
}
inline MMRESULT tq3midiOutOpenListed(LPHMIDIOUT handle, UINT id, const TQ3MIDIDEVICE* listed,
                                     DWORD_PTR callback, DWORD_PTR instance, DWORD flags,
                                     UINT* opened)
{
    if (listed) {
        const int at = tq3::os::detail::whereListed(TRUE, id, listed);
        if (at < 0)
            return MIDIERR_NODEVICE;
        id = UINT(at);
    }
    const MMRESULT r = midiOutOpen(handle, id, callback, instance, flags);
    if (r == MMSYSERR_NOERROR && opened)
        *opened = id;
    return r;
}

#endif
