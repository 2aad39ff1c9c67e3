#pragma once
// Fault injection and the call log of the WinMM functions (their control is in VirtualMidi.h).

#include "platform/backends/virtual/VirtualMidi.h"

namespace tq3::winmm::trace {

using tq3::virtualmidi::CallRecord;
using tq3::virtualmidi::Function;

// Counts a call of `function`; true if it is to fail, with the code in *code.
bool shouldFail(Function function, MMRESULT* code);
// Appends a finished call to the log.
void log(const CallRecord& record);
// Disarms every fault, zeroes the counts and empties the log.
void resetAll();

} // namespace tq3::winmm::trace
