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

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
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

// A thread in WaitForMultipleObjects over several handles; every event it waits on kicks it.
struct MultiWaiter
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
    // set. A thread waiting on this event alone sleeps on the word itself (a futex), so that
    // SetEvent wakes it with one system call and no lock: a real-time thread may set an event.
    std::atomic<int> signalled{0};
    // Threads in a wait on it, and how many of them wait on several events (multiWaiters);
    // changed under m, read by SetEvent without it.
    std::atomic<int> waiting{0};
    std::atomic<int> multiCount{0};
    int refs = 1;
    QString name;
    std::vector<MultiWaiter*> multiWaiters;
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

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "a futex word must be a plain int");

// Sleeps while *word is `expected`, at most `timeout` (none: no limit); may return early.
void futexWait(std::atomic<int>* word, int expected, const timespec* timeout)
{
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, expected, timeout,
            nullptr, 0);
}

void futexWake(std::atomic<int>* word, int threads)
{
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, threads, nullptr,
            nullptr, 0);
}

DWORD waitOne(Event* e, DWORD ms)
{
    {
        std::lock_guard lock(e->m);
        if (consumeLocked(e))
            return WAIT_OBJECT_0;
        if (ms == 0)
            return WAIT_TIMEOUT;
        // Counted before the signal is looked at again (by the futex), so that a set that finds
        // nobody counted has been seen there.
        ++e->waiting;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms == INFINITE ? 0 : ms);
    for (;;) {
        timespec left{};
        if (ms != INFINITE) {
            const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(
                deadline - Clock::now());
            if (rest.count() <= 0) {
                std::lock_guard lock(e->m);
                --e->waiting;
                return consumeLocked(e) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
            }
            left.tv_sec = static_cast<time_t>(rest.count() / 1000000000);
            left.tv_nsec = static_cast<long>(rest.count() % 1000000000);
        }
        futexWait(&e->signalled, 0, ms == INFINITE ? nullptr : &left);
        // Woken, timed out or interrupted: another waiter may have taken the signal first.
        std::lock_guard lock(e->m);
        if (consumeLocked(e)) {
            --e->waiting;
            return WAIT_OBJECT_0;
        }
    }
}

DWORD waitMany(std::vector<Event*> events, BOOL waitAll, DWORD ms)
{
    MultiWaiter waiter;
    for (Event* e : events) {
        std::lock_guard lock(e->m);
        e->multiWaiters.push_back(&waiter);
        ++e->multiCount;
    }
    // Lock order for wait-all: by address, so two such waiters never deadlock.
    std::vector<Event*> sorted = events;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

    const auto deadline = Clock::now() + std::chrono::milliseconds(ms == INFINITE ? 0 : ms);
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
        {
            std::lock_guard lock(waiter.m);
            waiter.kicked = false;
        }
        if (waitAll) {
            std::vector<std::unique_lock<std::mutex>> locks;
            for (Event* e : sorted)
                locks.emplace_back(e->m);
            const bool all =
                std::all_of(sorted.begin(), sorted.end(), [](Event* e) { return e->signalled.load() != 0; });
            if (all) {
                for (Event* e : sorted)
                    consumeLocked(e);
                result = WAIT_OBJECT_0;
                break;
            }
        } else {
            bool got = false;
            for (std::size_t i = 0; i < events.size() && !got; ++i) {
                std::lock_guard lock(events[i]->m);
                if (consumeLocked(events[i])) {
                    result = WAIT_OBJECT_0 + static_cast<DWORD>(i);
                    got = true;
                }
            }
            if (got)
                break;
        }
        std::unique_lock lock(waiter.m);
        if (ms == INFINITE) {
            waiter.cv.wait(lock, [&] { return waiter.kicked; });
        } else if (!waiter.cv.wait_until(lock, deadline, [&] { return waiter.kicked; })) {
            result = WAIT_TIMEOUT;
            break;
        }
    }
    for (Event* e : events) {
        std::lock_guard lock(e->m);
        auto& list = e->multiWaiters;
        list.erase(std::remove(list.begin(), list.end(), &waiter), list.end());
        --e->multiCount;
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
    // found set while its waiter is busy). A waiter on several events looks at the signal under
    // the event's lock, so by the time that lock is ours below it has either seen the signal or
    // is listed to be kicked.
    if (e->signalled.exchange(1))
        return TRUE;
    // Nobody waits: nobody to wake. A waiter counts itself before it looks at the signal, so
    // one that this misses sees the signal set.
    if (e->waiting.load() > 0)
        futexWake(&e->signalled, e->manualReset ? INT_MAX : 1);
    if (e->multiCount.load() == 0)
        return TRUE;
    std::vector<MultiWaiter*> kick;
    {
        std::lock_guard lock(e->m);
        kick = e->multiWaiters;
    }
    for (MultiWaiter* w : kick) {
        std::lock_guard lock(w->m);
        w->kicked = true;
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
    std::vector<Event*> events;
    events.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        Event* e = asEvent(handles[i]);
        if (!e)
            return WAIT_FAILED;
        events.push_back(e);
    }
    if (count == 1)
        return waitOne(events[0], ms);
    return waitMany(std::move(events), waitAll, ms);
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
