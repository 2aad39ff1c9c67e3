#include "platform/win32/Win32Faults_p.h"
#include "platform/win32/win32_p.h"

#include <QHash>
#include <QString>
#include <QUuid>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
using namespace tq3::win;

// ---------------------------------------------------------------------------------------------
// Fault injection

namespace {

constexpr int kCalls = 5;

struct FaultState
{
    std::atomic<int> count[kCalls] = {};
    std::atomic<int> failAt[kCalls] = {};   // fail exactly this call number
    std::atomic<int> failFrom[kCalls] = {}; // fail this call number and every later one
    std::atomic<long> heapLive{0};
    std::atomic<long> taskLive{0};
};

FaultState& faultState()
{
    static FaultState state;
    return state;
}

// Counts the call and tells whether it is to fail.
bool shouldFail(tq3::faults::Call call)
{
    FaultState& f = faultState();
    const int i = static_cast<int>(call);
    const int n = f.count[i].fetch_add(1, std::memory_order_relaxed) + 1;
    const int at = f.failAt[i].load(std::memory_order_relaxed);
    const int from = f.failFrom[i].load(std::memory_order_relaxed);
    return (at != 0 && n == at) || (from != 0 && n >= from);
}

} // namespace

namespace tq3::faults {

void failNth(Call call, int nth)
{
    FaultState& f = faultState();
    const int i = static_cast<int>(call);
    f.failAt[i] = nth > 0 ? f.count[i].load() + nth : 0;
}

void failFrom(Call call, int nth)
{
    FaultState& f = faultState();
    const int i = static_cast<int>(call);
    f.failFrom[i] = nth > 0 ? f.count[i].load() + nth : 0;
}

int callCount(Call call)
{
    return faultState().count[static_cast<int>(call)].load();
}

void reset()
{
    FaultState& f = faultState();
    for (int i = 0; i < kCalls; ++i) {
        f.count[i] = 0;
        f.failAt[i] = 0;
        f.failFrom[i] = 0;
    }
}

long heapBlocksLive()
{
    return faultState().heapLive.load();
}

long taskMemBlocksLive()
{
    return faultState().taskLive.load();
}

} // namespace tq3::faults

namespace tq3::win {

// ---------------------------------------------------------------------------------------------
// Events

namespace {

constexpr std::uint32_t kEventMagic = 0x45564e54; // "EVNT"

// Events: a thread that waits on one event without a time limit (the push thread) sleeps on
// the event's signal word with std::atomic::wait, so that SetEvent wakes it with a notify and
// no lock: a real-time thread may set an event. Where the system has a wait on an address
// (Linux's futex, the BSDs' and macOS's equivalents) that notify is one system call.
// std::atomic::wait has no time limit, so a wait with one, or on several events, sleeps on a
// condition variable of its own instead, listed with each event it waits on: SetEvent takes
// the event's lock only while such a sleeper is listed. (Our own threads never combine the two:
// the events that real-time threads set have only waits without a time limit.)
struct Sleeper
{
    std::mutex m;
    std::condition_variable cv;
    bool kicked = false;
};

struct Event
{
    std::uint32_t magic = kEventMagic;
    std::mutex m;
    bool manualReset = false;
    // 1 when set. Changed under m, except that SetEvent sets it without the lock (see there).
    // Exchanged both ways, so that whoever takes the signal sees what was written before it was
    // set. Waits without a time limit sleep on this word.
    std::atomic<int> signalled{0};
    // Threads asleep on the word, and how many sleepers are listed; changed under m, read by
    // SetEvent without it.
    std::atomic<int> waiting{0};
    std::atomic<int> sleeperCount{0};
    int refs = 1;
    QString name;
    std::vector<Sleeper*> sleepers;
};

struct EventRegistry
{
    std::mutex m;
    QHash<QString, Event*> byName;
};

EventRegistry& registry()
{
    static EventRegistry r;
    return r;
}

Event* asEvent(HANDLE h)
{
    auto* e = static_cast<Event*>(h);
    if (!e || e->magic != kEventMagic)
        return nullptr;
    return e;
}

// Takes the signal if it is there; the event's mutex is held by the caller.
bool consumeLocked(Event* e)
{
    if (e->manualReset)
        return e->signalled.load() != 0;
    return e->signalled.exchange(0) != 0;
}

using Clock = std::chrono::steady_clock;

// One event, no time limit: asleep on the signal word.
DWORD waitUntilSet(Event* e)
{
    {
        std::lock_guard lock(e->m);
        if (consumeLocked(e))
            return WAIT_OBJECT_0;
        // Counted before the word is looked at again (by the wait), so that a set that finds
        // nobody counted has been seen there.
        ++e->waiting;
    }
    for (;;) {
        // Returns once the word is seen set, or at once if it is set already.
        e->signalled.wait(0);
        // Another waiter may have taken the signal first.
        std::lock_guard lock(e->m);
        if (consumeLocked(e)) {
            --e->waiting;
            return WAIT_OBJECT_0;
        }
    }
}

// Several events, or a time limit: asleep on a condition variable that each event kicks.
DWORD waitAsSleeper(Event* const* events, DWORD count, BOOL waitAll, DWORD ms)
{
    Sleeper sleeper;
    for (DWORD i = 0; i < count; ++i) {
        std::lock_guard lock(events[i]->m);
        events[i]->sleepers.push_back(&sleeper);
        ++events[i]->sleeperCount;
    }
    // Lock order for wait-all: by address, so two such waiters never deadlock.
    std::array<Event*, MAXIMUM_WAIT_OBJECTS> sorted{};
    std::copy(events, events + count, sorted.begin());
    std::sort(sorted.begin(), sorted.begin() + count);
    const auto distinct = static_cast<std::size_t>(
        std::unique(sorted.begin(), sorted.begin() + count) - sorted.begin());

    const auto deadline = Clock::now() + std::chrono::milliseconds(ms == INFINITE ? 0 : ms);
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
        {
            std::lock_guard lock(sleeper.m);
            sleeper.kicked = false;
        }
        if (waitAll) {
            std::array<std::unique_lock<std::mutex>, MAXIMUM_WAIT_OBJECTS> locks;
            for (std::size_t i = 0; i < distinct; ++i)
                locks[i] = std::unique_lock(sorted[i]->m);
            const bool all = std::all_of(sorted.begin(), sorted.begin() + distinct,
                                         [](Event* e) { return e->signalled.load() != 0; });
            if (all) {
                for (std::size_t i = 0; i < distinct; ++i)
                    consumeLocked(sorted[i]);
                result = WAIT_OBJECT_0;
                break;
            }
        } else {
            bool got = false;
            for (DWORD i = 0; i < count && !got; ++i) {
                std::lock_guard lock(events[i]->m);
                if (consumeLocked(events[i])) {
                    result = WAIT_OBJECT_0 + i;
                    got = true;
                }
            }
            if (got)
                break;
        }
        std::unique_lock lock(sleeper.m);
        if (ms == INFINITE) {
            sleeper.cv.wait(lock, [&] { return sleeper.kicked; });
        } else if (!sleeper.cv.wait_until(lock, deadline, [&] { return sleeper.kicked; })) {
            result = WAIT_TIMEOUT;
            break;
        }
    }
    for (DWORD i = 0; i < count; ++i) {
        std::lock_guard lock(events[i]->m);
        auto& list = events[i]->sleepers;
        list.erase(std::remove(list.begin(), list.end(), &sleeper), list.end());
        --events[i]->sleeperCount;
    }
    return result;
}

} // namespace

HANDLE CreateEventW(void*, BOOL manualReset, BOOL initialState, LPCWSTR name)
{
    if (shouldFail(tq3::faults::Call::CreateEvent))
        return nullptr;
    // Out of memory, Windows returns no handle rather than throwing through its C interface.
    try {
        QString key;
        if (name)
            key = QString::fromUtf16(name);
        EventRegistry& reg = registry();
        std::lock_guard lock(reg.m);
        if (!key.isEmpty()) {
            // As on Windows, creating an existing named event opens it.
            if (Event* existing = reg.byName.value(key)) {
                std::lock_guard elock(existing->m);
                ++existing->refs;
                return existing;
            }
        }
        auto e = std::make_unique<Event>();
        e->manualReset = manualReset != FALSE;
        e->signalled.store(initialState != FALSE ? 1 : 0);
        e->name = key;
        if (!key.isEmpty())
            reg.byName.insert(key, e.get());
        return e.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

BOOL SetEvent(HANDLE h)
{
    Event* e = asEvent(h);
    if (!e)
        return FALSE;
    // Already set: nobody needs waking (an event set for every record of a stream is mostly
    // found set while its waiter is busy). A sleeper looks at the signal under the event's
    // lock, so by the time that lock is ours below it has either seen the signal or is listed
    // to be kicked.
    if (e->signalled.exchange(1))
        return TRUE;
    // Nobody asleep on the word: nobody to wake there. A waiter counts itself before it looks
    // at the word, so one that this misses sees it set.
    if (e->waiting.load() > 0) {
        if (e->manualReset)
            e->signalled.notify_all();
        else
            e->signalled.notify_one();
    }
    if (e->sleeperCount.load() == 0)
        return TRUE;
    // Kicked under the event's lock, which keeps each listed sleeper alive meanwhile; notified
    // after its own lock is let go, so that it does not wake only to wait for that lock.
    std::lock_guard lock(e->m);
    for (Sleeper* w : e->sleepers) {
        {
            std::lock_guard sleeperLock(w->m);
            w->kicked = true;
        }
        w->cv.notify_all();
    }
    return TRUE;
}

BOOL ResetEvent(HANDLE h)
{
    Event* e = asEvent(h);
    if (!e)
        return FALSE;
    std::lock_guard lock(e->m);
    e->signalled.exchange(0);
    return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles)
        return WAIT_FAILED;
    std::array<Event*, MAXIMUM_WAIT_OBJECTS> events;
    for (DWORD i = 0; i < count; ++i) {
        events[i] = asEvent(handles[i]);
        if (!events[i])
            return WAIT_FAILED;
    }
    if (count == 1) {
        Event* e = events[0];
        if (ms == INFINITE)
            return waitUntilSet(e);
        {
            // A signal already there, or a look without waiting, needs no sleeper.
            std::lock_guard lock(e->m);
            if (consumeLocked(e))
                return WAIT_OBJECT_0;
            if (ms == 0)
                return WAIT_TIMEOUT;
        }
    }
    return waitAsSleeper(events.data(), count, waitAll, ms);
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms)
{
    return WaitForMultipleObjects(1, &h, TRUE, ms);
}

BOOL CloseHandle(HANDLE h)
{
    Event* e = asEvent(h);
    if (!e)
        return FALSE;
    EventRegistry& reg = registry();
    std::lock_guard lock(reg.m);
    {
        std::lock_guard elock(e->m);
        if (--e->refs > 0)
            return TRUE;
    }
    if (!e->name.isEmpty())
        reg.byName.remove(e->name);
    e->magic = 0;
    delete e;
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Heap, sleep, COM

namespace {
int g_processHeap; // its address is the process heap's handle
}

HANDLE GetProcessHeap(void)
{
    return &g_processHeap;
}

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes)
{
    if (heap != &g_processHeap || shouldFail(tq3::faults::Call::HeapAlloc))
        return nullptr;
    void* p = (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, bytes ? bytes : 1)
                                         : std::malloc(bytes ? bytes : 1);
    if (p)
        faultState().heapLive.fetch_add(1, std::memory_order_relaxed);
    return p;
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID memory)
{
    if (heap != &g_processHeap)
        return FALSE;
    if (memory) {
        faultState().heapLive.fetch_sub(1, std::memory_order_relaxed);
        std::free(memory);
    }
    return TRUE;
}

HANDLE GetCurrentThread(void)
{
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2)); // as Windows' own
}

namespace {

// Niceness of the calling thread alone (Linux keeps one per thread).
void setNiceness(int nice)
{
#if defined(__linux__)
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
#else
    (void)nice;
#endif
}

} // namespace

BOOL SetThreadPriority(HANDLE thread, int priority)
{
    if (thread != GetCurrentThread())
        return FALSE;
    int nice = 0;
    switch (priority) {
    case THREAD_PRIORITY_TIME_CRITICAL: {
        sched_param param{};
        param.sched_priority = sched_get_priority_min(SCHED_FIFO);
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0)
            setNiceness(-10); // where allowed; otherwise the thread stays as it was
        return TRUE;
    }
    case THREAD_PRIORITY_HIGHEST: nice = -10; break;
    case THREAD_PRIORITY_ABOVE_NORMAL: nice = -5; break;
    case THREAD_PRIORITY_NORMAL: nice = 0; break;
    case THREAD_PRIORITY_BELOW_NORMAL: nice = 5; break;
    case THREAD_PRIORITY_LOWEST: nice = 10; break;
    case THREAD_PRIORITY_IDLE: nice = 19; break;
    default: return FALSE;
    }
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    setNiceness(nice);
    return TRUE;
}

void Sleep(DWORD ms)
{
    if (ms == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace {

// Reservations by their start, for MEM_RELEASE, which names only the start.
struct Reservations
{
    std::mutex mutex;
    std::map<std::uintptr_t, std::size_t> sizes;
};

Reservations& reservations()
{
    static Reservations* r = new Reservations; // outlives every thread that may still free
    return *r;
}

std::size_t pageSize()
{
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// The reservation that holds [from, from + bytes), whole; false if none does.
bool insideReservation(std::uintptr_t from, std::size_t bytes)
{
    Reservations& r = reservations();
    std::lock_guard lock(r.mutex);
    auto it = r.sizes.upper_bound(from);
    if (it == r.sizes.begin())
        return false;
    --it;
    return from >= it->first && from + bytes <= it->first + it->second;
}

} // namespace

LPVOID VirtualAlloc(LPVOID address, SIZE_T bytes, DWORD type, DWORD protect)
{
    if (bytes == 0 || !(type & (MEM_RESERVE | MEM_COMMIT)) ||
        (protect != PAGE_READWRITE && protect != PAGE_NOACCESS) ||
        shouldFail(tq3::faults::Call::VirtualAlloc))
        return nullptr;
    const std::size_t page = pageSize();
    const int prot = protect == PAGE_READWRITE ? PROT_READ | PROT_WRITE : PROT_NONE;
    if (type & MEM_RESERVE) {
        if (address)
            return nullptr; // a chosen address is not offered
        const std::size_t size = (bytes + page - 1) / page * page;
        // Reserved only: no memory is set aside until pages are committed.
        void* p = mmap(nullptr, size, (type & MEM_COMMIT) ? prot : PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            return nullptr;
        Reservations& r = reservations();
        std::lock_guard lock(r.mutex);
        try {
            r.sizes[reinterpret_cast<std::uintptr_t>(p)] = size;
        } catch (const std::bad_alloc&) {
            munmap(p, size);
            return nullptr;
        }
        return p;
    }
    // Committing pages of an existing reservation.
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t from = at / page * page;
    const std::size_t size = (at + bytes + page - 1) / page * page - from;
    if (!address || !insideReservation(from, size))
        return nullptr;
    auto* start = reinterpret_cast<void*>(from);
    if (mprotect(start, size, prot) != 0)
        return nullptr;
#ifdef MADV_POPULATE_WRITE
    // One call to set the pages up instead of one fault for each on its first write; a kernel
    // without it faults them in as they are written.
    if (prot != PROT_NONE)
        madvise(start, size, MADV_POPULATE_WRITE);
#endif
    return start;
}

BOOL VirtualFree(LPVOID address, SIZE_T bytes, DWORD type)
{
    if (!address)
        return FALSE;
    const std::size_t page = pageSize();
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    if (type == MEM_RELEASE) {
        if (bytes != 0)
            return FALSE;
        Reservations& r = reservations();
        std::size_t size = 0;
        {
            std::lock_guard lock(r.mutex);
            const auto it = r.sizes.find(at);
            if (it == r.sizes.end())
                return FALSE;
            size = it->second;
            r.sizes.erase(it);
        }
        return munmap(address, size) == 0 ? TRUE : FALSE;
    }
    if (type != MEM_DECOMMIT || bytes == 0)
        return FALSE;
    const std::uintptr_t from = at / page * page;
    const std::size_t size = (at + bytes + page - 1) / page * page - from;
    if (!insideReservation(from, size))
        return FALSE;
    auto* start = reinterpret_cast<void*>(from);
    // The memory goes back to the system; the address space stays reserved.
    if (madvise(start, size, MADV_DONTNEED) != 0 || mprotect(start, size, PROT_NONE) != 0)
        return FALSE;
    return TRUE;
}

LPVOID CoTaskMemAlloc(SIZE_T bytes)
{
    if (shouldFail(tq3::faults::Call::CoTaskMemAlloc))
        return nullptr;
    void* p = std::malloc(bytes ? bytes : 1);
    if (p)
        faultState().taskLive.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void CoTaskMemFree(LPVOID memory)
{
    if (!memory)
        return;
    faultState().taskLive.fetch_sub(1, std::memory_order_relaxed);
    std::free(memory);
}

HRESULT CoCreateGuid(GUID* guid)
{
    if (!guid)
        return E_INVALIDARG;
    if (shouldFail(tq3::faults::Call::CoCreateGuid))
        return E_FAIL;
    const QUuid u = QUuid::createUuid();
    guid->Data1 = u.data1;
    guid->Data2 = u.data2;
    guid->Data3 = u.data3;
    std::copy(std::begin(u.data4), std::end(u.data4), std::begin(guid->Data4));
    return S_OK;
}

} // namespace tq3::win
