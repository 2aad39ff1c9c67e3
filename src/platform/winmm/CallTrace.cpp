/*
 * Counts the WinMM layer's calls, makes chosen ones fail and keeps a log of finished ones, all in
 * one process-wide state. A call passes through shouldFail(), which numbers it and looks for a
 * fault armed under that number, and through log(), which stores the outcome. Both are built to
 * cost little when idle: with no fault armed or no log wanted, an atomic read spares them the
 * lock. The functions that arm faults, reset the state or set the log limit change it under the
 * mutex and also set g_watched.
 */
#include "platform/winmm/CallTrace_p.h"

#include <QString>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>

using namespace tq3::win;

namespace {

using tq3::winmm::CallRecord;
using tq3::winmm::Function;
using tq3::winmm::kFunctionCount;

// Indexed by the value of Function, so the order must match the enum exactly. An entry left out at
// the end would be a null pointer, which functionByName() would hand to strcmp().
constexpr std::array<const char*, kFunctionCount> kNames = {
    "midiInGetNumDevs",
    "midiOutGetNumDevs",
    "midiInGetDevCapsW",
    "midiOutGetDevCapsW",
    "midiInOpen",
    "midiInPrepareHeader",
    "midiInAddBuffer",
    "midiInStart",
    "midiInStop",
    "midiInReset",
    "midiInUnprepareHeader",
    "midiInClose",
    "midiOutOpen",
    "midiOutShortMsg",
    "midiOutPrepareHeader",
    "midiOutLongMsg",
    "midiOutUnprepareHeader",
    "midiOutReset",
    "midiOutClose",
};

constexpr int kDefaultLogLimit = 65536;

struct TraceState
{
    // Guards `armed` and `log`. The atomics beside it may be read without it, but armedCount and
    // logLimit are changed only while it is held.
    std::mutex mutex;
    // Counted without the lock, so that a call with no fault armed for it takes none.
    std::array<std::atomic<int>, kFunctionCount> counts = {};
    // Equals the number of entries in all the maps of `armed` together; whoever adds or removes an
    // entry under the lock adjusts it too.
    std::atomic<int> armedCount{0}; // faults armed, over all functions
    // Per function: call number (counted since the last reset) -> code.
    std::array<std::map<int, MMRESULT>, kFunctionCount> armed;
    std::deque<CallRecord> log;
    // Off until a test asks for the log (reset() or setCallLogLimit()): an application that
    // never looks at it takes no lock and keeps no record for each call.
    std::atomic<int> logLimit{0};
};

TraceState& state()
{
    static TraceState* s = new TraceState; // outlives every thread that may still call WinMM
    return *s;
}

// Gives -1 for a value outside the enum, which a cast can produce, so that callers never index the
// arrays with it.
int indexOf(Function function)
{
    const int i = static_cast<int>(function);
    return i >= 0 && i < kFunctionCount ? i : -1;
}

} // namespace

namespace tq3::winmm::trace {

std::atomic<bool> g_watched{false};

bool shouldFail(Function function, MMRESULT* code)
{
    const int i = indexOf(function);
    if (i < 0)
        return false;
    TraceState& s = state();
    if (s.armedCount.load(std::memory_order_acquire) == 0) {
        s.counts[i].fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    std::lock_guard lock(s.mutex);
    // fetch_add returns the count before this call, so adding 1 gives the call's own number: the
    // first call after a reset is number 1.
    const int n = s.counts[i].fetch_add(1, std::memory_order_relaxed) + 1;
    auto& armed = s.armed[i];
    const auto it = armed.find(n);
    if (it == armed.end())
        return false;
    *code = it->second;
    // A fault fires once. When the last one is gone, armedCount is back at 0 and calls take the
    // path without the lock again.
    armed.erase(it);
    s.armedCount.fetch_sub(1, std::memory_order_release);
    return true;
}

void log(const CallRecord& record)
{
    TraceState& s = state();
    if (s.logLimit.load(std::memory_order_relaxed) <= 0)
        return;
    std::lock_guard lock(s.mutex);
    // A diagnostic: out of memory, the record is dropped rather than thrown through the C
    // interface of the call it describes, whose work is already done.
    try {
        s.log.push_back(record);
    } catch (const std::bad_alloc&) {
        return;
    }
    // The limit is read again under the lock: if it was set to 0 since the check above, the record
    // just added goes out again here.
    while (s.log.size() > static_cast<std::size_t>(s.logLimit.load()))
        s.log.pop_front();
}

void resetAll()
{
    TraceState& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& c : s.counts)
        c.store(0, std::memory_order_relaxed);
    s.armedCount.store(0, std::memory_order_release);
    for (auto& a : s.armed)
        a.clear();
    s.log.clear();
    s.logLimit = kDefaultLogLimit;
    g_watched.store(true, std::memory_order_relaxed);
    setMessageTimeSupported(true);
}

} // namespace tq3::winmm::trace

namespace tq3::winmm {

const char* functionName(Function function)
{
    const int i = indexOf(function);
    return i < 0 ? "" : kNames[i];
}

// On failure *function is left untouched. A null `function` is allowed and merely asks whether the
// name is known.
bool functionByName(const char* name, Function* function)
{
    if (!name)
        return false;
    for (int i = 0; i < kFunctionCount; ++i) {
        if (std::strcmp(kNames[i], name) == 0) {
            if (function)
                *function = static_cast<Function>(i);
            return true;
        }
    }
    return false;
}

void failNth(Function function, int nth, MMRESULT code)
{
    const int i = indexOf(function);
    if (i < 0 || nth < 1)
        return;
    TraceState& s = state();
    std::lock_guard lock(s.mutex);
    // Turns "nth from now" into an absolute call number. With 3 calls counted and nth = 2 the key
    // is 5: call 4 finds nothing under its number and call 5 fails.
    const int at = s.counts[i].load(std::memory_order_relaxed) + nth;
    // `second` is true only for a new key; replacing the code of a call already armed must not
    // count it twice.
    if (s.armed[i].insert_or_assign(at, code).second)
        s.armedCount.fetch_add(1, std::memory_order_release);
    trace::g_watched.store(true, std::memory_order_relaxed);
}

bool failNth(const char* function, int nth, MMRESULT code)
{
    Function f;
    if (!functionByName(function, &f))
        return false;
    failNth(f, nth, code);
    return true;
}

// The call counts stay, so faults armed later are still numbered from the calls made so far. A
// call already waiting for the lock in shouldFail() finds an empty map and goes ahead normally.
void clearFaults()
{
    TraceState& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& a : s.armed)
        a.clear();
    s.armedCount.store(0, std::memory_order_release);
}

// Includes calls that were made to fail, since shouldFail() counts a call before it looks for a
// fault.
int callCount(Function function)
{
    const int i = indexOf(function);
    if (i < 0)
        return 0;
    TraceState& s = state();
    return s.counts[i].load(std::memory_order_relaxed);
}

void watchCalls()
{
    trace::g_watched.store(true, std::memory_order_relaxed);
}

QList<CallRecord> callLog()
{
    TraceState& s = state();
    std::lock_guard lock(s.mutex);
    return QList<CallRecord>(s.log.begin(), s.log.end());
}

// The limit is kept, so logging goes on with the next call.
void clearCallLog()
{
    TraceState& s = state();
    std::lock_guard lock(s.mutex);
    s.log.clear();
}

void setCallLogLimit(int limit)
{
    TraceState& s = state();
    std::lock_guard lock(s.mutex);
    // A negative limit would become a huge number in the std::size_t cast below and trim nothing;
    // as 0 it empties the log and turns it off.
    s.logLimit = limit < 0 ? 0 : limit;
    trace::g_watched.store(true, std::memory_order_relaxed);
    while (s.log.size() > static_cast<std::size_t>(s.logLimit.load()))
        s.log.pop_front();
}

// Prints only the fields that the function fills in. A short message 0x7f3c90 sent on handle
// 0x10010 with result 0 reads "midiOutShortMsg(handle=0x10010, message=0x7f3c90) = 0".
QString describe(const CallRecord& r)
{
    const auto hex = [](std::uintptr_t v) { return QStringLiteral("0x") + QString::number(v, 16); };
    QStringList args;
    switch (r.function) {
    case Function::midiInGetNumDevs:
    case Function::midiOutGetNumDevs:
        break;
    case Function::midiInGetDevCapsW:
    case Function::midiOutGetDevCapsW:
        args << QStringLiteral("device=%1").arg(r.device) << QStringLiteral("size=%1").arg(r.size);
        break;
    case Function::midiInOpen:
    case Function::midiOutOpen:
        args << QStringLiteral("device=%1").arg(r.device)
             << QStringLiteral("flags=") + hex(r.value);
        break;
    case Function::midiOutShortMsg:
        args << QStringLiteral("handle=") + hex(r.handle)
             << QStringLiteral("message=") + hex(r.value);
        break;
    case Function::midiInPrepareHeader:
    case Function::midiInAddBuffer:
    case Function::midiInUnprepareHeader:
    case Function::midiOutPrepareHeader:
    case Function::midiOutLongMsg:
    case Function::midiOutUnprepareHeader:
        args << QStringLiteral("handle=") + hex(r.handle)
             << QStringLiteral("header=") + hex(reinterpret_cast<std::uintptr_t>(r.header))
             << QStringLiteral("size=%1").arg(r.size);
        break;
    default:
        args << QStringLiteral("handle=") + hex(r.handle);
        break;
    }
    QString text = QString::fromLatin1(functionName(r.function)) + QLatin1Char('(') +
                   args.join(QStringLiteral(", ")) + QStringLiteral(") = ") +
                   QString::number(r.result);
    // For an open the handle is a result, not an argument, so it follows the return code; a failed
    // open has 0 there and shows none.
    if ((r.function == Function::midiInOpen || r.function == Function::midiOutOpen) && r.handle)
        text += QStringLiteral(", handle ") + hex(r.handle);
    if (r.injected)
        text += QStringLiteral(" (injected)");
    return text;
}

} // namespace tq3::winmm
