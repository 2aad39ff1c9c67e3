#pragma once
// What our WinMM layer offers beyond WinMM, for the library's own code (through
// win32api/Extensions_p.h, which gives Windows builds stand-ins). Not exported, like the rest.

#include "platform/winmm/winmm_p.h"

#include <QList>
#include <QString>

namespace tq3::win {

// Not WinMM: which backend serves the calls ("virtual", "alsa", "jack"), chosen at the first
// call; and, when the chosen backend could not start, why (else an empty string).
const char* tq3midiBackendName(void);
const char* tq3midiBackendError(void);

// Not WinMM: the bytes an open input has dropped since it was opened, because no buffer was
// queued for them or the input was not started.
MMRESULT tq3midiInGetLostBytes(HMIDIIN handle, unsigned long long* lost);

// Not WinMM (which has no such notice): `proc` is called with `instance` whenever devices come
// or go, or an open device is lost. It is called on a thread of the layer or the backend, never
// a real-time one, and must return at once without calling any MIDI function. Once
// tq3midiUnwatchDevices has returned, that pair is not called again. Watching the same pair
// twice is MMSYSERR_ALLOCATED.
typedef void (*TQ3MIDIWATCHPROC)(DWORD_PTR instance);
MMRESULT tq3midiWatchDevices(TQ3MIDIWATCHPROC proc, DWORD_PTR instance);
MMRESULT tq3midiUnwatchDevices(TQ3MIDIWATCHPROC proc, DWORD_PTR instance);

// Not WinMM: whether the device of an open handle has gone away. A lost input delivers nothing
// more; on a lost output every send fails with MIDIERR_NODEVICE. Closing stays as usual.
MMRESULT tq3midiInGetLost(HMIDIIN handle, BOOL* lost);
MMRESULT tq3midiOutGetLost(HMIDIOUT handle, BOOL* lost);

// Not WinMM: about how many bytes a second an open output takes (see IOutputPort).
MMRESULT tq3midiOutGetByteRate(HMIDIOUT handle, double* bytesPerSecond);

// Not WinMM: what an open input lost after it was started, before any buffer could carry it
// (the backend lost it, or no buffer was queued), in MIDI bytes as they came over the wire:
// messages lost whole (one cut short reaches the application as MIM_LONGERROR and is not among
// them) and bytes in all; and why the latest loss happened, in words (a static text, empty
// when nothing was lost).
struct TQ3MIDIINLOSS
{
    unsigned long long messages;
    unsigned long long bytes;
    const char* reason;
};
MMRESULT tq3midiInGetLoss(HMIDIIN handle, TQ3MIDIINLOSS* loss);

// Not WinMM: inside an input callback of `handle` (MIM_DATA, MIM_LONGDATA, MIM_ERROR,
// MIM_LONGERROR), on the thread that makes it, when the backend received what it calls back: for
// a System Exclusive buffer its last byte. Microseconds on CLOCK_MONOTONIC (the clock of
// TMIDITransport::clockMicroseconds()), from the backend's own stamp where it gives one; the
// finer form of dwParam2, which gives the same in milliseconds since midiInStart (of the first
// byte, for a buffer). MMSYSERR_INVALHANDLE outside such a callback.
MMRESULT tq3midiInGetMessageTime(HMIDIIN handle, long long* time);

// Not WinMM: the input's data is called back (MIM_DATA, MIM_LONGDATA, MIM_ERROR, MIM_LONGERROR)
// on the thread that calls tq3midiInPump, not on one of the layer's or the backend's: a thread
// switch fewer between the device and the application. `event` is set whenever input waits for
// a pump, from any thread (a real-time one too); tq3midiInPump then makes the callbacks of what
// waits before it returns, stopping before the next piece once about `bytes` bytes have been
// called back (0: no limit), and says in *more (may be null) whether more waits, so that the
// caller can queue its buffers again in between. Callbacks that the application's own calls
// cause (buffers that midiInStop or midiInReset give back, MIM_OPEN, MIM_CLOSE) come as before.
// Asked once (again: MMSYSERR_ALLOCATED), right after midiInOpen. MMSYSERR_NOTSUPPORTED where
// the backend cannot, and the input then calls back as before; tq3midiInPump is then
// MMSYSERR_NOTSUPPORTED too.
// tq3midiInPumpIdle: the calling thread, which pumps `handle`, is about to wait for `event`. It
// is held, until its next tq3midiInPump returns, on the processor of the thread that will set
// the event (where the backend knows it), as a thread woken on a processor of its own first
// waits for that processor to wake; and a thread of normal scheduling runs meanwhile at the
// lowest real-time priority where the process may, so that ordinary work does not delay the
// wake-up (its callbacks inside that pump too, which are therefore quick). Its processors and
// scheduling are put back as they were when that pump returns, or when the input closes.
// MMSYSERR_NOTSUPPORTED for an input that is not pumped.
MMRESULT tq3midiInSetPump(HMIDIIN handle, HANDLE event);
MMRESULT tq3midiInPump(HMIDIIN handle, DWORD bytes, BOOL* more);
MMRESULT tq3midiInPumpIdle(HMIDIIN handle);

// Not WinMM: the name other programs see of our client of the MIDI system (see
// platform::setClientName); `explicitly`: the application's own choice, which a later name
// given in passing does not replace.
void tq3midiSetClientName(const QString& name, bool explicitly);

// Not WinMM (which has no ports of an application's own): makes a port of our client, called
// `name`, that other programs connect to: with `output` FALSE an input (what they send to it
// arrives on it), with TRUE an output (what is sent on it reaches every program connected to it).
// It is listed as a device of its direction, after the system's devices, and opened as they are.
// *id names it for tq3midiRemovePort; *fullName (may be null) is the name other programs see it
// by ("client:port"). It lasts until tq3midiRemovePort or the end of the process. Watchers hear
// that the devices changed. MMSYSERR_NOTSUPPORTED where the MIDI system cannot have such ports,
// MMSYSERR_NODRIVER without a MIDI system, MMSYSERR_INVALPARAM for an empty name.
MMRESULT tq3midiCreatePort(const QString& name, BOOL output, UINT* id, QString* fullName);
// Not WinMM: takes away a port that tq3midiCreatePort made. An open device of it is lost (see
// tq3midiInGetLost), and closing it stays as usual. MMSYSERR_INVALPARAM for an unknown id.
MMRESULT tq3midiRemovePort(UINT id);
// Not WinMM: how many ports of other programs are connected to a port that tq3midiCreatePort
// made (for an output: how many receive what is sent on it). MMSYSERR_INVALPARAM for an
// unknown id, MMSYSERR_NOTSUPPORTED where the MIDI system does not tell.
MMRESULT tq3midiGetPortConnections(UINT id, UINT* count);
// Not WinMM: whether device `deviceId` of a direction is a port that tq3midiCreatePort made:
// MMSYSERR_NOERROR with its id (may be null) and full name (may be null) if so, MIDIERR_NODEVICE
// if it is another device, MMSYSERR_BADDEVICEID if there is no such device.
MMRESULT tq3midiGetDevOwnPort(BOOL output, UINT deviceId, UINT* id, QString* fullName);

// Not WinMM: names the backend for the next call (see tq3::winmm::selectBackend).
MMRESULT tq3midiSelectBackend(const char* name);

// Not WinMM: the devices of a direction as one listing (device i has the device id i), with the
// whole name (which MIDIINCAPSW cuts to 31 units), the system's own unique name for the device
// (its key; empty where the system has none) and the device's own identity (a serial number,
// the socket it is plugged into, a bridge's name for it; empty where the system offers none).
struct TQ3MIDIDEVICE
{
    QString name;
    QString key;
    QString identity;
};
MMRESULT tq3midiGetDevices(BOOL output, QList<TQ3MIDIDEVICE>* devices);

// Not WinMM: midiInOpen and midiOutOpen of the device that a listing showed as `listed` under
// `deviceId`, so that a device that took its place in between is never opened: the device there
// when it is still that one (by key and identity, or by name where it has no key), else the one
// device that is (*opened, which may be null, says which); MIDIERR_NODEVICE when it is gone or
// more than one device matches. A null `listed` opens as midiInOpen does.
MMRESULT tq3midiInOpenListed(LPHMIDIIN handle, UINT deviceId, const TQ3MIDIDEVICE* listed,
                             DWORD_PTR callback, DWORD_PTR instance, DWORD flags, UINT* opened);
MMRESULT tq3midiOutOpenListed(LPHMIDIOUT handle, UINT deviceId, const TQ3MIDIDEVICE* listed,
                              DWORD_PTR callback, DWORD_PTR instance, DWORD flags, UINT* opened);

} // namespace tq3::win
