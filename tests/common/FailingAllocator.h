#pragma once
// A replacement of the global operator new for tests of running out of memory: linked into a
// test (tq3_testkit_failing_new), it makes one chosen allocation of the calling thread throw
// std::bad_alloc. Allocations of other threads, and of this one while it does not count, go
// through as usual. Qt does not promise to survive its own objects' allocations failing (a
// QThread whose private part cannot be made crashes in its constructor), so a chosen allocation
// that Qt makes for itself is spared and counted; what Qt allocates for our data goes through
// malloc, and what we allocate, through here.

#include <cstddef>

namespace testkit {

// The calling thread's count starts again from 0, and its `failAt`th counted allocation is to
// fail (0 or less: none); with `spareQt` false, also when Qt makes it.
void resetAllocations(long failAt, bool spareQt = true);
// Changes which allocation fails, keeping the count.
void setFailAt(long failAt);
// Whether the calling thread counts (off at first; a test counts only its library calls).
void setCounting(bool on);
// Allocations counted since countAllocations().
long allocationCount();
// Chosen allocations that Qt made for its own objects, over the whole run.
long sparedAllocations();
// The count at which the latest allocation of `size` bytes was made (0: none since counting).
void watchSize(std::size_t size);
long lastWatchedAllocation();

} // namespace testkit
