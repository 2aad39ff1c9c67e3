#pragma once
// Fault injection and the call log of the WinMM functions, for tests (through
// VirtualMidi.h) and fuzzing.

#include "platform/winmm/winmm_p.h"

#include <QList>
#include <QString>

#include <atomic>
#include <cstdint>

namespace tq3::winmm {

enum class Function {
    midiInGetNumDevs,
    midiOutGetNumDevs,
    midiInGetDevCapsW,
    midiOutGetDevCapsW,
    midiInOpen,
    midiInPrepareHeader,
    midiInAddBuffer,
    midiInStart,
    midiInStop,
    midiInReset,
    midiInUnprepareHeader,
    midiInClose,
    midiOutOpen,
    midiOutShortMsg,
    midiOutPrepareHeader,
    midiOutLongMsg,
    midiOutUnprepareHeader,
    midiOutReset,
    midiOutClose,
};
inline constexpr int kFunctionCount = 19;

// "midiInOpen" for Function::midiInOpen, and back (false for an unknown name).
const char* functionName(Function function);
bool functionByName(const char* name, Function* function);

// Makes the nth call of `function` from now on (1 = the next one) fail with `code` without doing
// anything else: no flag changes, no device opened or closed, an open's handle set to null.
// For midiInGetNumDevs and midiOutGetNumDevs the failing call returns 0 devices. Several calls
// of one function may be armed; arming the same call again replaces its code; nth < 1 arms
// nothing. The name form returns false for an unknown function name.
void failNth(Function function, int nth, MMRESULT code);
bool failNth(const char* function, int nth, MMRESULT code);
void clearFaults();
// Calls of `function` since the last reset(). Calls are counted (and logged, and may be made
// to fail) only once a test has asked for it: from the first reset(), failNth() or
// setCallLogLimit() on, or watchCalls(), which does nothing else; until then the layer's calls
// spend nothing on any of it.
int callCount(Function function);
void watchCalls();

// One WinMM call as the layer saw it.
struct CallRecord
{
    Function function = Function::midiInGetNumDevs;
    std::uintptr_t handle = 0; // the handle passed; for an open, the handle made (0 on failure)
    std::uintptr_t device = 0; // open and caps calls: the device id passed
    const MIDIHDR* header = nullptr; // header calls: the header passed
    DWORD value = 0;                 // midiOutShortMsg: the message; open: the flags
    UINT size = 0;                   // header and caps calls: the size passed
    UINT result = 0;                 // the MMRESULT; for the GetNumDevs calls, the count returned
    bool injected = false;           // the result came from failNth
};

// The calls since the last clearCallLog() or reset(), oldest first; only the most recent
// `limit` records are kept (0 turns the log off). The log is off until the first reset()
// (which keeps 65,536) or setCallLogLimit().
QList<CallRecord> callLog();
void clearCallLog();
void setCallLogLimit(int limit);
// Off, tq3midiInGetMessageTime answers MMSYSERR_NOTSUPPORTED, as it does on the system's WinMM,
// so that a client's fallback to dwParam2 can be tried here. On again at reset().
void setMessageTimeSupported(bool supported);
// The layer's own reading of the time (platform::monotonicMicroseconds()) when midiInStart took
// effect on the open input `handle`; false for no such input.
bool inputStartTime(HMIDIIN handle, std::int64_t* time);

// One line, e.g. "midiInAddBuffer(handle=0x10010, header=0x55d0c8, size=64) = 0".
QString describe(const CallRecord& record);

} // namespace tq3::winmm

namespace tq3::winmm::trace {

// Set for good by the first reset(), failNth(), setCallLogLimit() or watchCalls().
extern std::atomic<bool> g_watched;
inline bool watched()
{
    return g_watched.load(std::memory_order_relaxed);
}

// Counts a call of `function`; true if it is to fail, with the code in *code.
bool shouldFail(Function function, MMRESULT* code);
// Appends a finished call to the log.
void log(const CallRecord& record);
// Disarms every fault, zeroes the counts and empties the log.
void resetAll();

} // namespace tq3::winmm::trace
