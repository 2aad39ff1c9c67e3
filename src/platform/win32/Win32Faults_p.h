#pragma once
// Fault injection for the platform calls, so that tests (and fuzzing) can drive the failure
// paths of code that allocates from the process heap or the COM task allocator.

namespace tq3::faults {

// Which platform call a fault applies to.
enum class Call {
    HeapAlloc,
    CoTaskMemAlloc,
    CreateEvent,
    CoCreateGuid,
    VirtualAlloc, // reserving and committing alike
};

// Make the nth call (1 = the next one) of `call` from now on fail; 0 disarms it.
void failNth(Call call, int nth);
// Make every call of `call` fail from the nth one on (0 disarms).
void failFrom(Call call, int nth);
// Calls of `call` made since the last reset.
int callCount(Call call);
// Disarms every fault and zeroes the counters.
void reset();
// Blocks that HeapAlloc handed out and HeapFree has not taken back yet.
long heapBlocksLive();
// Blocks that CoTaskMemAlloc handed out and CoTaskMemFree has not taken back yet.
long taskMemBlocksLive();

} // namespace tq3::faults
