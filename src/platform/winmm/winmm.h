#pragma once
// The WinMM MIDI API, with WinMM's semantics, implemented over the MIDI backends of
// platform/backends (virtual, ALSA sequencer, JACK). The backend is chosen at the first call.

#include "platform/base/Results.h"
#include "platform/win32/win32.h"
#include "tq3_export.h"

struct HMIDIIN__;
struct HMIDIOUT__;
using HMIDIIN = HMIDIIN__*;
using HMIDIOUT = HMIDIOUT__*;
using LPHMIDIIN = HMIDIIN*;
using LPHMIDIOUT = HMIDIOUT*;
using MMVERSION = UINT;

// As in WinMM, header and buffer belong to the caller and must stay in place while the device has
// them queued.
struct MIDIHDR
{
    LPSTR lpData;
    DWORD dwBufferLength;
    DWORD dwBytesRecorded;
    DWORD_PTR dwUser;
    DWORD dwFlags;
    MIDIHDR* lpNext;
    DWORD_PTR reserved;
    DWORD dwOffset;
    DWORD_PTR dwReserved[8];
};
using LPMIDIHDR = MIDIHDR*;

#pragma pack(push, 1)
struct MIDIINCAPSW
{
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[32];
    DWORD dwSupport;
};
struct MIDIOUTCAPSW
{
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[32];
    WORD wTechnology;
    WORD wVoices;
    WORD wNotes;
    WORD wChannelMask;
    DWORD dwSupport;
};
#pragma pack(pop)
// 2 + 2 + 4 + 64 + 4 bytes; a WCHAR of any size but 2 stops the build here.
static_assert(sizeof(MIDIINCAPSW) == 76);
// The same first 72 bytes, then four WORDs and a DWORD: 72 + 8 + 4.
static_assert(sizeof(MIDIOUTCAPSW) == 84);

// Header flags.
inline constexpr DWORD MHDR_DONE = 0x00000001;
inline constexpr DWORD MHDR_PREPARED = 0x00000002;
inline constexpr DWORD MHDR_INQUEUE = 0x00000004;

// Input callback messages.
inline constexpr UINT MIM_OPEN = 0x3C1;
inline constexpr UINT MIM_CLOSE = 0x3C2;
inline constexpr UINT MIM_DATA = 0x3C3;
inline constexpr UINT MIM_LONGDATA = 0x3C4;
inline constexpr UINT MIM_ERROR = 0x3C5;
inline constexpr UINT MIM_LONGERROR = 0x3C6;
// Not next in sequence, because 0x3C7 to 0x3C9 are the output messages below.
inline constexpr UINT MIM_MOREDATA = 0x3CC;

// Output callback messages.
inline constexpr UINT MOM_OPEN = 0x3C7;
inline constexpr UINT MOM_CLOSE = 0x3C8;
inline constexpr UINT MOM_DONE = 0x3C9;

// Open flags.
inline constexpr DWORD CALLBACK_TYPEMASK = 0x00070000;
inline constexpr DWORD CALLBACK_NULL = 0x00000000;
inline constexpr DWORD CALLBACK_FUNCTION = 0x00030000;

// The calling form of a CALLBACK_FUNCTION input callback.
using MIDIINPROC = void (*)(HMIDIIN handle, UINT msg, DWORD_PTR instance, DWORD_PTR param1,
                            DWORD_PTR param2);
// The calling form of a CALLBACK_FUNCTION output callback.
using MIDIOUTPROC = void (*)(HMIDIOUT handle, UINT msg, DWORD_PTR instance, DWORD_PTR param1,
                             DWORD_PTR param2);

extern "C" {

TQ3_EXPORT UINT midiInGetNumDevs(void);
TQ3_EXPORT UINT midiOutGetNumDevs(void);
TQ3_EXPORT MMRESULT midiInGetDevCapsW(UINT_PTR deviceId, MIDIINCAPSW* caps, UINT size);
TQ3_EXPORT MMRESULT midiOutGetDevCapsW(UINT_PTR deviceId, MIDIOUTCAPSW* caps, UINT size);

TQ3_EXPORT MMRESULT midiInOpen(LPHMIDIIN handle, UINT deviceId, DWORD_PTR callback,
                               DWORD_PTR instance, DWORD flags);
TQ3_EXPORT MMRESULT midiInPrepareHeader(HMIDIIN handle, LPMIDIHDR header, UINT size);
TQ3_EXPORT MMRESULT midiInAddBuffer(HMIDIIN handle, LPMIDIHDR header, UINT size);
TQ3_EXPORT MMRESULT midiInStart(HMIDIIN handle);
TQ3_EXPORT MMRESULT midiInStop(HMIDIIN handle);
TQ3_EXPORT MMRESULT midiInReset(HMIDIIN handle);
TQ3_EXPORT MMRESULT midiInUnprepareHeader(HMIDIIN handle, LPMIDIHDR header, UINT size);
TQ3_EXPORT MMRESULT midiInClose(HMIDIIN handle);

TQ3_EXPORT MMRESULT midiOutOpen(LPHMIDIOUT handle, UINT deviceId, DWORD_PTR callback,
                                DWORD_PTR instance, DWORD flags);
TQ3_EXPORT MMRESULT midiOutShortMsg(HMIDIOUT handle, DWORD message);
TQ3_EXPORT MMRESULT midiOutPrepareHeader(HMIDIOUT handle, LPMIDIHDR header, UINT size);
TQ3_EXPORT MMRESULT midiOutLongMsg(HMIDIOUT handle, LPMIDIHDR header, UINT size);
TQ3_EXPORT MMRESULT midiOutUnprepareHeader(HMIDIOUT handle, LPMIDIHDR header, UINT size);
TQ3_EXPORT MMRESULT midiOutReset(HMIDIOUT handle);
TQ3_EXPORT MMRESULT midiOutClose(HMIDIOUT handle);

// Not WinMM: which backend serves the calls ("virtual", "alsa", "jack"), chosen at the first
// call; and, when the chosen backend could not start, why (else an empty string).
TQ3_EXPORT const char* tq3midiBackendName(void);
TQ3_EXPORT const char* tq3midiBackendError(void);

// Not WinMM: the bytes an open input has dropped since it was opened, because no buffer was
// queued for them or the input was not started.
TQ3_EXPORT MMRESULT tq3midiInGetLostBytes(HMIDIIN handle, unsigned long long* lost);

// Not WinMM (which has no such notice): `proc` is called with `instance` whenever devices come
// or go, or an open device is lost. It is called on a thread of the layer or the backend, never
// a real-time one, and must return at once without calling any MIDI function. Once
// tq3midiUnwatchDevices has returned, that pair is not called again. Watching the same pair
// twice is MMSYSERR_ALLOCATED.
typedef void (*TQ3MIDIWATCHPROC)(DWORD_PTR instance);
TQ3_EXPORT MMRESULT tq3midiWatchDevices(TQ3MIDIWATCHPROC proc, DWORD_PTR instance);
TQ3_EXPORT MMRESULT tq3midiUnwatchDevices(TQ3MIDIWATCHPROC proc, DWORD_PTR instance);

// Not WinMM: whether the device of an open handle has gone away. A lost input delivers nothing
// more; on a lost output every send fails with MIDIERR_NODEVICE. Closing stays as usual.
TQ3_EXPORT MMRESULT tq3midiInGetLost(HMIDIIN handle, BOOL* lost);
TQ3_EXPORT MMRESULT tq3midiOutGetLost(HMIDIOUT handle, BOOL* lost);

} // extern "C"
