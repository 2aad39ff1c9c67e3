/*
 * Declares the MIDI types, constants and functions that the program calls inside tq3::win, and
 * opens the same names to tq3::winmm through a using directive. An open call yields a handle that
 * the later calls take. Long messages travel in a caller-owned MIDIHDR, which is prepared, queued
 * or sent, handed back through the callback, then unprepared before its memory is freed.
 */
#pragma once
// The WinMM MIDI API, with WinMM's semantics, implemented over the MIDI backends of
// platform/backends (ALSA sequencer, JACK, virtual). The backend is chosen at the first call.
// In our namespace and not exported (see win32.h).

#include "platform/backends/Results_p.h"
#include "platform/win32/win32_p.h"
#include "platform/winmm/WinMMTypes.h"

namespace tq3::win {

using LPHMIDIIN = HMIDIIN*;
using LPHMIDIOUT = HMIDIOUT*;
using MMVERSION = UINT;

// The header and the memory at lpData must stay in place while MHDR_INQUEUE is set, since the
// queue works on the caller's own structure.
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
// Holds only with byte packing and a 16-bit WCHAR: 2 + 2 + 4 + 32 * 2 + 4 = 76. A 32-bit character
// type would give 140.
static_assert(sizeof(MIDIINCAPSW) == 76);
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

UINT midiInGetNumDevs(void);
UINT midiOutGetNumDevs(void);
MMRESULT midiInGetDevCapsW(UINT_PTR deviceId, MIDIINCAPSW* caps, UINT size);
MMRESULT midiOutGetDevCapsW(UINT_PTR deviceId, MIDIOUTCAPSW* caps, UINT size);

// The callback is a MIDIINPROC cast to an integer, and instance comes back unchanged in each call
// to it.
MMRESULT midiInOpen(LPHMIDIIN handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                    DWORD flags);
MMRESULT midiInPrepareHeader(HMIDIIN handle, LPMIDIHDR header, UINT size);
MMRESULT midiInAddBuffer(HMIDIIN handle, LPMIDIHDR header, UINT size);
MMRESULT midiInStart(HMIDIIN handle);
MMRESULT midiInStop(HMIDIIN handle);
// Hands queued buffers back to the caller, which midiInStop does not do for empty ones; call it
// before midiInClose, which refuses while buffers are queued.
MMRESULT midiInReset(HMIDIIN handle);
MMRESULT midiInUnprepareHeader(HMIDIIN handle, LPMIDIHDR header, UINT size);
MMRESULT midiInClose(HMIDIIN handle);

MMRESULT midiOutOpen(LPHMIDIOUT handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                     DWORD flags);
// The status byte is lowest: 0x007F3C90 sends 90 3C 7F, a note-on for note 60 at velocity 127.
MMRESULT midiOutShortMsg(HMIDIOUT handle, DWORD message);
MMRESULT midiOutPrepareHeader(HMIDIOUT handle, LPMIDIHDR header, UINT size);
MMRESULT midiOutLongMsg(HMIDIOUT handle, LPMIDIHDR header, UINT size);
MMRESULT midiOutUnprepareHeader(HMIDIOUT handle, LPMIDIHDR header, UINT size);
MMRESULT midiOutReset(HMIDIOUT handle);
MMRESULT midiOutClose(HMIDIOUT handle);

} // namespace tq3::win

namespace tq3::winmm {
using namespace tq3::win;
} // namespace tq3::winmm
