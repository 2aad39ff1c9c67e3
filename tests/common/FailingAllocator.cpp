/*
 * Every replaced form of new passes through one function that counts, may throw, and otherwise
 * takes memory from malloc, which the delete forms hand back to free. The testkit functions only
 * set or read per-thread state, so no locking is needed. A test resets, turns counting on around
 * its calls, then reads the results.
 */
#include "FailingAllocator.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <new>

namespace {

thread_local bool t_counting = false;
thread_local long t_count = 0;
thread_local long t_failAt = 0;
thread_local long t_spared = 0;
thread_local bool t_spareQt = true;
thread_local std::size_t t_watchedSize = 0;
thread_local long t_lastWatched = 0;

bool madeByQt(void* caller)
{
    Dl_info info;
    // An address that dladdr cannot place counts as not Qt's, so its allocation fails.
    return dladdr(caller, &info) && info.dli_fname && std::strstr(info.dli_fname, "libQt6");
}

void* allocate(std::size_t size, void* caller)
{
    if (t_counting) {
        ++t_count;
        if (t_watchedSize != 0 && size == t_watchedSize)
            t_lastWatched = t_count;
        // Equality makes the failure single: with 3, the third throws and the fourth succeeds.
        if (t_count == t_failAt) {
            if (!t_spareQt || !madeByQt(caller))
                throw std::bad_alloc();
            ++t_spared;
        }
    }
    // malloc(0) may return null, which would look like exhaustion.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

} // namespace

namespace testkit {

void resetAllocations(long failAt, bool spareQt)
{
    t_spareQt = spareQt;
    t_count = 0;
    t_failAt = failAt;
    // The watched size and the spared total outlast a reset.
    t_lastWatched = 0;
}

void setFailAt(long failAt)
{
    t_failAt = failAt;
}

void setCounting(bool on)
{
    t_counting = on;
}

long allocationCount()
{
    return t_count;
}

long sparedAllocations()
{
    return t_spared;
}

void watchSize(std::size_t size)
{
    t_watchedSize = size;
}

long lastWatchedAllocation()
{
    return t_lastWatched;
}

} // namespace testkit

void* operator new(std::size_t size)
{
    // Taken here, since inside allocate() it could point at this operator instead of its caller.
    return allocate(size, __builtin_return_address(0));
}
void* operator new[](std::size_t size)
{
    return allocate(size, __builtin_return_address(0));
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
