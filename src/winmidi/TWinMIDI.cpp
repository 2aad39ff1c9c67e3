#include "winmidi/TWinMIDI.h"
#include "logging/Logging_p.h"
#include "midi/MidiMessage.h"
#include "ports/IMIDIPortAccessor.h"
#include "ports/WinIMIDIPortAccessor_p.h"
#include "win32api/Extensions_p.h"
#include "winmidi/TWinMIDIDeviceState_p.h"

#include <QStringList>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using State = TWinMIDIDeviceState;

constexpr UINT kHeaderSize = sizeof(MIDIHDR);
// How often closing asks a device that refuses to reset, unprepare or close; before each new
// attempt it waits a little longer (kCloseRetryMs, then twice that...: half a second in all).
constexpr int kCloseAttempts = 5;
constexpr DWORD kCloseRetryMs = 50;
// MIDIERR_NOTREADY is a device busy with other data: asked again after a short wait, a bounded
// number of times (about a tenth of a second).
constexpr int kNotReadyAttempts = 20;
constexpr DWORD kNotReadyWaitMs = 5;
// In an output header's dwUser (ours to use): the buffer holds System Exclusive bytes, so a
// reset that cuts it leaves a message without its end.
constexpr DWORD_PTR kSysexPiece = 1;
// How often the presence poll looks where WinMM has no notice of devices that leave.
#ifdef _WIN32
constexpr int kPresencePollMs = 1000;
#else
constexpr int kPresencePollMs = 0; // the layer tells
#endif

void closePause(int attempt)
{
    if (attempt > 0)
        Sleep(kCloseRetryMs * DWORD(attempt));
}

// Asks again while the device answers MIDIERR_NOTREADY, within a bound.
template <class Call> MMRESULT untilReady(Call&& call)
{
    MMRESULT result = call();
    for (int attempt = 1; result == MIDIERR_NOTREADY && attempt < kNotReadyAttempts; ++attempt) {
        Sleep(kNotReadyWaitMs);
        result = call();
    }
    return result;
}

// `count` headers, each with a zeroed buffer of `bytes`; null, with nothing kept, when the
// heap refuses.
MIDIHDR* allocateHeaders(int count, DWORD bytes)
{
    const HANDLE heap = GetProcessHeap();
    auto* headers =
        static_cast<MIDIHDR*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, sizeof(MIDIHDR) * count));
    if (!headers)
        return nullptr;
    for (int i = 0; i < count; ++i) {
        headers[i].dwBufferLength = bytes;
        headers[i].lpData = static_cast<LPSTR>(HeapAlloc(heap, HEAP_ZERO_MEMORY, bytes));
        if (!headers[i].lpData) {
            for (int j = 0; j < i; ++j)
                HeapFree(heap, 0, headers[j].lpData);
            HeapFree(heap, 0, headers);
            return nullptr;
        }
    }
    return headers;
}

// A callback target; null when memory runs out.
State::CallbackTarget* newTarget()
{
    try {
        return new State::CallbackTarget;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Frees what exists of a header array: the buffers that were allocated, then the array.
void freeHeaders(MIDIHDR* headers, int count)
{
    if (!headers)
        return;
    const HANDLE heap = GetProcessHeap();
    for (int i = 0; i < count; ++i)
        if (headers[i].lpData)
            HeapFree(heap, 0, std::exchange(headers[i].lpData, nullptr));
    HeapFree(heap, 0, headers);
}

// What devices that would not close keep for good. Held here rather than dropped, so that the
// blocks stay reachable (and a leak checker sees why).
struct Abandoned
{
    std::mutex mutex;
    std::vector<const void*> blocks;
};

Abandoned& abandoned()
{
    static Abandoned* kept = new Abandoned; // outlives every transport, and exit
    return *kept;
}

void keepForGood(std::initializer_list<const void*> blocks)
{
    Abandoned& a = abandoned();
    std::lock_guard lock(a.mutex);
    try {
        a.blocks.insert(a.blocks.end(), blocks.begin(), blocks.end());
    } catch (const std::bad_alloc&) {
        // Not listed, still not freed: the driver may use them.
    }
}

#ifdef _WIN32
// Wine's WinMM hands each buffer to its driver as a message of its own, so a System Exclusive
// message sent in pieces reaches the device as several broken ones. Wine is known by an export
// of its own ntdll.
bool buffersAreMessages()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}
#else
bool buffersAreMessages()
{
    return false; // our layer joins the pieces of a message
}
#endif

// The messages besides channel messages that go through midiOutShortMsg: System Common (F1, F2,
// F3, F6) and real time, each of its exact length. F4 and F5 have none that WinMM would know.
bool isSystemShort(const unsigned char* bytes, int length)
{
    const unsigned char status = bytes[0];
    const bool common = status == 0xF1 || status == 0xF2 || status == 0xF3 || status == 0xF6;
    if (!common && status < 0xF8)
        return false;
    return length == tq3::shortMessageLength(status);
}

// The UUID of the port whose entry text starts with `port`; the first in UUID order wins.
QUuid portDescriptor(const TSystemMIDIMap& map, int port)
{
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const QStringList fields = it.value().split(QLatin1Char(';'), Qt::SkipEmptyParts);
        const int number = fields.isEmpty() ? 0 : fields.first().toInt(nullptr, 10);
        if (number == port)
            return it.key();
    }
    return QUuid();
}

// Gives an input buffer that WinMM has returned back to the open device.
void requeueInput(State* s, MIDIHDR* header)
{
    // The flags are read from other threads (WinMM's, and callers that poll them), so they
    // change only atomically.
    std::atomic_ref<DWORD>(header->dwFlags).fetch_and(~MHDR_DONE);
    // Atomic, as every write of an input header's count: bufferedInputBytes reads them.
    std::atomic_ref<DWORD>(header->dwBytesRecorded).store(0, std::memory_order_relaxed);
    s->buffersQueued.fetch_add(1, std::memory_order_relaxed);
    midiInAddBuffer(s->inputHandle.load(std::memory_order_acquire), header, kHeaderSize);
}

// Tells the log of input lost since it last did, at most once a second unless `now`.
void logLosses(State* s, bool now)
{
    const unsigned long records = s->lostRecords.load(std::memory_order_relaxed);
    const unsigned long bytes = s->lostBytes.load(std::memory_order_relaxed);
    if (records == s->loggedRecords && bytes == s->loggedBytes)
        return;
    const qint64 time = TMIDITransport::clockMicroseconds();
    if (!now && time - s->lossLoggedAt < 1000000)
        return;
    qCWarning(lcTq3Input, "input lost: %lu messages or pieces of one, %lu bytes (%lu, %lu in all)",
              records - s->loggedRecords, bytes - s->loggedBytes, records, bytes);
    s->loggedRecords = records;
    s->loggedBytes = bytes;
    s->lossLoggedAt = time;
}

void noteLost(State* s, unsigned long bytes)
{
    s->lostRecords.fetch_add(1, std::memory_order_relaxed);
    s->lostBytes.fetch_add(bytes, std::memory_order_relaxed);
}

// How long output may make no progress (no header finishing) before a wait for it gives up:
// longer than one full buffer takes at DIN speed (4096 bytes at 3125 B/s: 1.31 s).
constexpr DWORD kOutputStallMs = 2000;

// An output header's length, also read by other threads for what is still queued.
std::atomic_ref<DWORD> outputLength(MIDIHDR& header)
{
    return std::atomic_ref<DWORD>(header.dwBufferLength);
}

bool headerBusy(const MIDIHDR& header)
{
    // WinMM marks a header done from its own thread.
    const DWORD flags = std::atomic_ref<DWORD>(const_cast<DWORD&>(header.dwFlags)).load();
    return flags != 0 && !(flags & MHDR_DONE);
}

// Waits until WinMM says a header is done, or `deadline` has passed; false then.
bool waitForOutputDone(State* s, std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    return WaitForSingleObject(s->outputTarget->outputDone, DWORD(left.count())) == WAIT_OBJECT_0;
}

// What the open input's device lost before it could give it to us, where the platform says.
bool deviceLoss(HMIDIIN handle, unsigned long* records, unsigned long* bytes, const char** reason)
{
    TQ3MIDIINLOSS loss{};
    if (!handle || tq3midiInGetLoss(handle, &loss) != MMSYSERR_NOERROR)
        return false;
    *records = static_cast<unsigned long>(loss.messages);
    *bytes = static_cast<unsigned long>(loss.bytes);
    *reason = loss.reason && *loss.reason ? loss.reason : nullptr;
    return true;
}

// The output header for the next long message: the lowest one that is free, released first
// when WinMM is done with it. Sleeps on the output callback's event until one is; null when
// none finishes for kOutputStallMs (a device that has stopped taking bytes).
MIDIHDR* freeOutputHeader(State* s, HMIDIOUT handle)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kOutputStallMs);
    for (;;) {
        for (int i = 0; i < State::kOutputBuffers; ++i) {
            MIDIHDR& header = s->outputHeaders[i];
            if (headerBusy(header))
                continue;
            if (header.dwFlags & MHDR_DONE) {
                midiOutUnprepareHeader(handle, &header, kHeaderSize);
                header.dwFlags = 0;
                outputLength(header).store(0, std::memory_order_relaxed);
            }
            return &header;
        }
        // A header done between the scan and this wait has set the event already.
        if (!waitForOutputDone(s, deadline)) {
            // One last look: the deadline may have passed just as a header finished.
            for (int i = 0; i < State::kOutputBuffers; ++i)
                if (!headerBusy(s->outputHeaders[i]))
                    return freeOutputHeader(s, handle);
            return nullptr;
        }
    }
}

// Lets the long messages already queued go out before a close resets the device: outputData
// returns once a message is queued, so a reset at once would cut off what the caller was told
// had been sent. Waits as long as headers keep finishing; a device that finishes none for
// kOutputStallMs is given up on, and the reset cuts it short.
void waitForQueuedOutput(State* s)
{
    auto busy = [s] {
        int n = 0;
        for (int i = 0; i < State::kOutputBuffers; ++i)
            n += headerBusy(s->outputHeaders[i]) ? 1 : 0;
        return n;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOutputStallMs);
    for (int left = busy(); left > 0;) {
        const bool woken = waitForOutputDone(s, deadline);
        const int now = busy();
        if (now < left)
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOutputStallMs);
        else if (!woken)
            break;
        left = now;
    }
}

// Counts the calling thread in `count` while it lives.
class Counted
{
public:
    explicit Counted(std::atomic<int>& count) : m_count(count) { m_count.fetch_add(1); }
    ~Counted() { m_count.fetch_sub(1); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

private:
    std::atomic<int>& m_count;
};

// Waits until no thread is inside the short-message path. Such a send returns at once unless
// it waits behind long messages still going out; one that takes longer than the device may
// stall is left to the reset that follows, which lets it go.
void waitForShortSenders(State* s)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOutputStallMs);
    for (int spins = 0; s->shortSenders.load() != 0; ++spins) {
        if (std::chrono::steady_clock::now() > giveUp)
            return;
        Sleep(spins < 100 ? 0 : 1);
    }
}

// Gives a free output header a buffer of at least `bytes`, for pieces larger than the default.
bool growOutputBuffer(State* s, MIDIHDR* header, DWORD bytes)
{
    const int index = int(header - s->outputHeaders);
    if (s->outputCapacity[index] >= bytes)
        return true;
    const HANDLE heap = GetProcessHeap();
    auto* grown = static_cast<LPSTR>(HeapAlloc(heap, 0, bytes));
    if (!grown)
        return false;
    HeapFree(heap, 0, header->lpData);
    header->lpData = grown;
    s->outputCapacity[index] = bytes;
    return true;
}

// Sends one piece of a long message in one buffer; *result is WinMM's answer (MMSYSERR_NOERROR
// with false: no header came free, or no buffer of its size could be had). `sysex`: the piece
// belongs to a System Exclusive message.
bool sendLong(State* s, HMIDIOUT handle, const unsigned char* bytes, DWORD length, bool sysex,
              MMRESULT* result)
{
    *result = MMSYSERR_NOERROR;
    MIDIHDR* header = freeOutputHeader(s, handle);
    if (!header) {
        qCWarning(lcTq3Device, "output: the device took nothing for %u ms; message not sent",
                  unsigned(kOutputStallMs));
        return false;
    }
    if (!growOutputBuffer(s, header, length)) {
        qCWarning(lcTq3Device, "output: no memory for a buffer of %u bytes; message not sent",
                  unsigned(length));
        return false;
    }
    std::memcpy(header->lpData, bytes, length);
    outputLength(*header).store(length, std::memory_order_relaxed);
    header->dwUser = sysex || std::memchr(bytes, 0xF0, length) ? kSysexPiece : 0;
    if ((*result = midiOutPrepareHeader(handle, header, kHeaderSize)) != MMSYSERR_NOERROR)
        return false;
    *result = untilReady([&] { return midiOutLongMsg(handle, header, kHeaderSize); });
    if (*result != MMSYSERR_NOERROR) {
        // Never queued, so never marked done: free it here or it would stay busy for good.
        midiOutUnprepareHeader(handle, header, kHeaderSize);
        header->dwFlags = 0;
        outputLength(*header).store(0, std::memory_order_relaxed);
        return false;
    }
    return true;
}

// Ends a System Exclusive message that went out in part: a lone F7, which neither a device
// error nor midiOutReset sends. True once it is queued (or none was owed).
bool endCutMessage(State* s, HMIDIOUT handle)
{
    if (!s->sysexOpen)
        return true;
    static const unsigned char eox = 0xF7;
    MMRESULT result = MMSYSERR_NOERROR;
    if (!sendLong(s, handle, &eox, 1, false, &result))
        return false;
    s->sysexOpen = false;
    return true;
}

bool anyOutputBusy(State* s, bool sysexOnly)
{
    for (int i = 0; i < State::kOutputBuffers; ++i)
        if (headerBusy(s->outputHeaders[i]) &&
            (!sysexOnly || (s->outputHeaders[i].dwUser & kSysexPiece)))
            return true;
    return false;
}

// Cuts short what the device still holds: midiOutReset, asked again if it refuses, then the end
// of a System Exclusive message that the reset cut. False when the device would not reset.
bool resetOutput(State* s, HMIDIOUT handle)
{
    if (anyOutputBusy(s, true))
        s->sysexOpen = true;
    MMRESULT result = MMSYSERR_NOERROR;
    for (int attempt = 0; attempt < kCloseAttempts; ++attempt) {
        closePause(attempt);
        if ((result = midiOutReset(handle)) == MMSYSERR_NOERROR)
            break;
    }
    if (result != MMSYSERR_NOERROR) {
        qCWarning(lcTq3Device, "output: midiOutReset failed (%u)", unsigned(result));
        return false;
    }
    if (endCutMessage(s, handle))
        waitForQueuedOutput(s);
    return true;
}

// What the port thread watches of a direction: the open handle (null once closed), the
// identity of its port, and for the presence poll its device index and name.
template <class Handle>
void watch(State* s, bool output, Handle handle, const QUuid& port, UINT index = 0)
{
    // Asked before the lock: a WinMM call.
    QString name;
    if constexpr (!std::is_same_v<Handle, std::nullptr_t>)
        if (s->presencePollMs > 0)
            name = WinIMIDIPortAccessor::deviceName(int(index), output);
    std::lock_guard lock(s->watchMutex);
    if constexpr (std::is_same_v<Handle, HMIDIOUT>)
        s->watchedOutput = handle;
    else if constexpr (std::is_same_v<Handle, HMIDIIN>)
        s->watchedInput = handle;
    else if (output)
        s->watchedOutput = nullptr;
    else
        s->watchedInput = nullptr;
    s->watchedPort[output] = port;
    s->watchedIndex[output] = index;
    s->watchedName[output] = name;
    s->lossTold[output] = false;
}

// Whether a device is still there, where WinMM tells nothing of devices that leave: the name it
// had is listed at its index or, since indexes shift as devices come and go, at another one.
// A device without a name cannot be told from another, and counts as there.
bool devicePresent(bool output, UINT index, const QString& name)
{
    if (name.isEmpty())
        return true;
    const UINT count = output ? midiOutGetNumDevs() : midiInGetNumDevs();
    if (index < count && WinIMIDIPortAccessor::deviceName(int(index), output) == name)
        return true;
    for (UINT i = 0; i < count && i < UINT(INT_MAX); ++i)
        if (i != index && WinIMIDIPortAccessor::deviceName(int(i), output) == name)
            return true;
    return false;
}

// A device that refuses to close keeps its input headers, their buffers and its callback target
// for good; none of them is freed or used again. Callbacks under way are waited for (they hold
// no lock and end quickly); later ones find no transport in the target.
void abandonInput(State* s)
{
    State::CallbackTarget* target = s->inputTarget;
    target->transport.store(nullptr);
    for (int spins = 0; target->inside.load() != 0 && spins < 2000; ++spins)
        Sleep(spins < 100 ? 0 : 1);
    std::initializer_list<const void*> blocks = {target, s->inputHeaders};
    keepForGood(blocks);
    for (int i = 0; i < State::kInputBuffers; ++i)
        keepForGood({s->inputHeaders[i].lpData});
    s->inputTarget = nullptr;
    s->inputHeaders = nullptr;
}

// As abandonInput, for the output: its headers and buffers, and the target with the event that
// a late MOM_DONE still sets.
void abandonOutput(State* s)
{
    keepForGood({s->outputTarget, s->outputTarget->outputDone, s->outputHeaders});
    for (int i = 0; i < State::kOutputBuffers; ++i)
        keepForGood({s->outputHeaders[i].lpData});
    s->outputTarget = nullptr;
    s->outputHeaders = nullptr;
}

// Resets, unprepares every header and closes, asking again (after a wait) while the device
// refuses. Every answer is looked at: a close is only taken as done when midiInClose says so.
bool closeInputDevice(HMIDIIN handle, MIDIHDR* headers)
{
    MMRESULT reset = MMSYSERR_NOERROR, unprepared = MMSYSERR_NOERROR, closed = MMSYSERR_NOERROR;
    for (int attempt = 0; attempt < kCloseAttempts; ++attempt) {
        closePause(attempt);
        reset = midiInReset(handle); // returns the queued buffers; the callback writes nothing now
        unprepared = MMSYSERR_NOERROR;
        for (int i = 0; i < State::kInputBuffers; ++i)
            if (const MMRESULT r = midiInUnprepareHeader(handle, &headers[i], kHeaderSize))
                unprepared = r;
        if ((closed = midiInClose(handle)) == MMSYSERR_NOERROR)
            return true;
    }
    qCWarning(lcTq3Device,
              "input: the device did not close (midiInReset %u, midiInUnprepareHeader %u, "
              "midiInClose %u); its buffers are left to it",
              unsigned(reset), unsigned(unprepared), unsigned(closed));
    return false;
}

} // namespace

TWinMIDI::TWinMIDI(IMIDIPortAccessor* accessor) : TMIDITransport(accessor), m_state(nullptr)
{
    m_state = new TWinMIDIDeviceState;

    enum errorCode {
        InputHeaderArray = 0,
        InputBuffer = 1,
        OutputHeaderArray = 2,
        OutputBuffer = 3,
    };
    State* s = m_state;
    const HANDLE heap = GetProcessHeap();
    try {
        s->inputHeaders = static_cast<MIDIHDR*>(
            HeapAlloc(heap, HEAP_ZERO_MEMORY, sizeof(MIDIHDR) * State::kInputBuffers));
        if (!s->inputHeaders)
            throw InputHeaderArray;
        for (int i = 0; i < State::kInputBuffers; ++i) {
            MIDIHDR& header = s->inputHeaders[i];
            header.dwBufferLength = State::kBufferBytes;
            header.lpData =
                static_cast<LPSTR>(HeapAlloc(heap, HEAP_ZERO_MEMORY, State::kBufferBytes));
            if (!header.lpData)
                throw InputBuffer;
        }
        s->outputHeaders = static_cast<MIDIHDR*>(
            HeapAlloc(heap, HEAP_ZERO_MEMORY, sizeof(MIDIHDR) * State::kOutputBuffers));
        if (!s->outputHeaders)
            throw OutputHeaderArray;
        for (int i = 0; i < State::kOutputBuffers; ++i) {
            MIDIHDR& header = s->outputHeaders[i];
            header.dwBufferLength = State::kBufferBytes;
            header.lpData =
                static_cast<LPSTR>(HeapAlloc(heap, HEAP_ZERO_MEMORY, State::kBufferBytes));
            if (!header.lpData)
                throw OutputBuffer;
            s->outputCapacity[i] = State::kBufferBytes;
        }
        s->complete = true;
    } catch (errorCode) {
        // Kept as far as it got; the destructor frees what exists.
    }
    s->wholeMessages = buffersAreMessages();
    s->presencePollMs = kPresencePollMs;
#ifndef _WIN32
    // WinMM itself has no such notice; there the application asks the accessor again.
    s->watching = tq3midiWatchDevices(&TWinMIDI::DevicesProc, reinterpret_cast<DWORD_PTR>(this)) ==
                  MMSYSERR_NOERROR;
#endif
}

TWinMIDI::~TWinMIDI()
{
#ifndef _WIN32
    if (m_state->watching)
        tq3midiUnwatchDevices(&TWinMIDI::DevicesProc, reinterpret_cast<DWORD_PTR>(this));
#endif
    stopSending();    // the sender calls our output hooks
    stopPortThread(); // it calls pollPorts, which is ours
    {
        std::lock_guard lock(m_state->watchMutex);
        m_state->presenceQuit = true;
    }
    m_state->presenceWake.notify_all();
    if (m_state->presenceThread.joinable())
        m_state->presenceThread.join();
    closeInput();
    closeOutput();

    // What a device that would not close still holds was handed over to it at the close; the
    // rest is ours.
    State* s = m_state;
    freeHeaders(std::exchange(s->inputHeaders, nullptr), State::kInputBuffers);
    freeHeaders(std::exchange(s->outputHeaders, nullptr), State::kOutputBuffers);
    delete std::exchange(s->inputTarget, nullptr);
    if (s->outputTarget) {
        if (s->outputTarget->outputDone)
            CloseHandle(s->outputTarget->outputDone);
        delete std::exchange(s->outputTarget, nullptr);
    }
    delete std::exchange(m_state, nullptr);
}

TMIDITransport& MIDITransportInstance(IMIDIPortAccessor* accessor)
{
    return *new TWinMIDI(accessor);
}

// ---------------------------------------------------------------------------------------------
// Opening and closing

namespace {

// What the accessor listed under a port's UUID, for the open to check that the device is
// still that one; none where the accessor does not know (the open is then by number alone).
class ListedDevice
{
public:
    ListedDevice(const IMIDIPortAccessor* accessor, bool output, const QUuid& uuid)
        : m_known(accessor && !uuid.isNull() &&
                  accessor->listedDevice(uuid, output, &m_device.name, &m_device.key,
                                         &m_device.identity))
    {
    }
    const TQ3MIDIDEVICE* device() const { return m_known ? &m_device : nullptr; }

private:
    TQ3MIDIDEVICE m_device;
    bool m_known;
};

QString goneText(bool output, int port, const QUuid& uuid)
{
    return QStringLiteral("cannot open %1 port %2 (%3): the device listed there has gone or "
                          "another took its place; read the ports again")
        .arg(output ? QStringLiteral("output") : QStringLiteral("input"), QString::number(port),
             uuid.toString());
}

} // namespace

void* TWinMIDI::openInput(int port)
{
    State* s = m_state;
    if (port <= 0) {
        // Not under the input lock, which closeInput holds while it waits for the push thread:
        // an observer may ask.
        std::lock_guard deviceLock(s->deviceMutex);
        return s->inputHandle.load();
    }
    std::lock_guard inputLock(s->inputMutex);
    if (!s->complete)
        return nullptr;
    // Switching ports: the old device goes first, and takes back every buffer it still holds
    // before the new one gets them.
    if (s->inputHandle.load())
        closeInput();
    // A device that would not close kept the last set: a fresh one, and a fresh callback target.
    if (!s->inputHeaders)
        s->inputHeaders = allocateHeaders(State::kInputBuffers, State::kBufferBytes);
    if (!s->inputTarget)
        s->inputTarget = newTarget();
    if (!s->inputHeaders || !s->inputTarget) {
        qCWarning(lcTq3Device, "cannot open input port %d: out of memory", port);
        return nullptr;
    }
    s->inputTarget->transport.store(this);

    enum errCode {
        OpenFailed = 0,
        AddBufferFailed = 1,
        StartFailed = 2,
        DeviceGone = 3,
    };
    const QUuid uuid = getInpPortDescriptor(port);
    UINT openedAt = UINT(port - 1); // where the listed device is now, for the presence poll
    {
        std::unique_lock deviceLock(s->deviceMutex);
        try {
            // Nothing of an earlier open may be read: its buffers are about to be queued anew.
            s->records.clear();
            s->orphanedInputBuffers.store(0);
            s->droppingMessage = false;
            s->cutShortOwed = false;

            HMIDIIN handle = nullptr;
            // The device listed under the number, not whichever took its place since.
            ListedDevice listed(accessor(), false, uuid);
            const MMRESULT opened = tq3midiInOpenListed(
                &handle, static_cast<UINT>(port - 1), listed.device(),
                reinterpret_cast<DWORD_PTR>(&TWinMIDI::MidiInProc),
                reinterpret_cast<DWORD_PTR>(s->inputTarget), CALLBACK_FUNCTION, &openedAt);
            if (opened == MIDIERR_NODEVICE && listed.device())
                throw DeviceGone;
            if (opened != MMSYSERR_NOERROR)
                throw OpenFailed;
            s->inputHandle.store(handle);
            // Where the layer can, input is called back on the push thread itself: one thread
            // switch fewer between the device and the observers. Elsewhere (the system's WinMM)
            // on the layer's thread, which wakes the push thread.
            s->inputPumped.store(tq3midiInSetPump(handle, wakeupEvent()) == MMSYSERR_NOERROR);
            for (int i = 0; i < State::kInputBuffers; ++i) {
                MIDIHDR& header = s->inputHeaders[i];
                header.lpNext = nullptr;
                header.dwUser = 0;
                header.dwOffset = 0;
                std::atomic_ref<DWORD>(header.dwBytesRecorded).store(0);
                std::atomic_ref<DWORD>(header.dwFlags).store(0);
                if (midiInPrepareHeader(handle, &header, kHeaderSize) != MMSYSERR_NOERROR)
                    throw AddBufferFailed;
                s->buffersQueued.fetch_add(1, std::memory_order_relaxed);
                if (midiInAddBuffer(handle, &header, kHeaderSize) != MMSYSERR_NOERROR)
                    throw AddBufferFailed;
            }
            s->inputStartTime.store(clockMicroseconds(), std::memory_order_relaxed);
            if (midiInStart(handle) != MMSYSERR_NOERROR)
                throw StartFailed;
        } catch (errCode failed) {
            static const char* const step[] = {
                "midiInOpen", "midiInPrepareHeader or midiInAddBuffer", "midiInStart"};
            if (failed == DeviceGone)
                qCWarning(lcTq3Device, "%s", qPrintable(goneText(false, port, uuid)));
            else
                qCWarning(lcTq3Device, "cannot open input port %d: %s failed", port, step[failed]);
            deviceLock.unlock();
            closeInput();
            s->inputHandle.store(nullptr);
            return nullptr;
        }
    }

    try {
        startPusherThread();
    } catch (...) {
        // The device must not stay open without the thread that drains it.
        closeInput();
        throw;
    }
    watch(s, false, s->inputHandle.load(), uuid, openedAt);
    startPresencePoll();
    qCDebug(lcTq3Device, "input port %d open", port);
    return s->inputHandle.load();
}

int TWinMIDI::closeInput()
{
    State* s = m_state;
    std::lock_guard inputLock(s->inputMutex);
    const HMIDIIN handle = s->inputHandle.load();
    if (!handle)
        return -1;

    {
        // Stopped first, so that a partly filled buffer of a message still arriving comes back
        // to the push thread while it reads: closing then counts that message as cut, every
        // byte of it, instead of dropping the buffer's share uncounted.
        std::lock_guard deviceLock(s->deviceMutex);
        if (const MMRESULT r = midiInStop(handle))
            qCWarning(lcTq3Device, "input: midiInStop failed (%u)", unsigned(r));
    }
    s->inputClosing.store(true);
    // Without the device mutex: an observer on the push thread may be sending output, and the
    // thread's last drain still queues buffers to the open device.
    stopPusherThread();
    // A message that closing cut off must not have the next open's first message joined onto
    // it. (Not under the device mutex either: the parser's lock comes first.)
    s->lostBytes.fetch_add(static_cast<unsigned long>(discardAssembly()),
                           std::memory_order_relaxed);
    logLosses(s, true);

    std::lock_guard deviceLock(s->deviceMutex);
    midiInStop(handle); // again, for what the push thread queued last; the reset settles it
    // The device's count ends with it: kept here.
    unsigned long records = 0, bytes = 0;
    const char* reason = nullptr;
    if (deviceLoss(handle, &records, &bytes, &reason)) {
        s->deviceLostRecords.fetch_add(records, std::memory_order_relaxed);
        s->deviceLostBytes.fetch_add(bytes, std::memory_order_relaxed);
        if (reason)
            s->deviceLossReason.store(reason, std::memory_order_relaxed);
    }
    s->inputHandle.store(nullptr);
    s->inputPumped.store(false);
    watch(s, false, nullptr, QUuid());
    const bool closed = closeInputDevice(handle, s->inputHeaders);
    if (!closed)
        abandonInput(s);
    s->inputClosing.store(false);
    return closed ? 0 : 1;
}

void* TWinMIDI::openOutput(int port)
{
    State* s = m_state;
    if (port <= 0)
        return s->outputHandle.load();

    // Sends for the old device stop before its lock is taken, which one of them may hold.
    if (s->outputHandle.load())
        cancelSendsFor(QStringLiteral("cancelled: the output was reopened"));
    std::lock_guard deviceLock(s->deviceMutex);
    if (!s->complete)
        return nullptr;
    if (s->outputHandle.load())
        closeOutput();
    // A device that would not close kept the last set: a fresh one, and a fresh target.
    if (!s->outputHeaders) {
        s->outputHeaders = allocateHeaders(State::kOutputBuffers, State::kBufferBytes);
        std::fill(std::begin(s->outputCapacity), std::end(s->outputCapacity),
                  s->outputHeaders ? State::kBufferBytes : 0);
    }
    if (!s->outputTarget) {
        s->outputTarget = newTarget();
        // Automatic reset: one waiter at a time (outputData and closeOutput hold the device
        // mutex), woken by the next header WinMM is done with. Without it the output does not
        // open: waiting for a free header would have to spin.
        if (s->outputTarget && !(s->outputTarget->outputDone =
                                     CreateEventW(nullptr, FALSE, FALSE, nullptr)))
            delete std::exchange(s->outputTarget, nullptr);
    }
    if (!s->outputHeaders || !s->outputTarget) {
        qCWarning(lcTq3Device, "cannot open output port %d: out of resources", port);
        return nullptr;
    }
    s->sysexOpen = false;
    HMIDIOUT handle = nullptr;
    UINT openedAt = UINT(port - 1);
    const QUuid uuid = getOutPortDescriptor(port);
    ListedDevice listed(accessor(), true, uuid);
    // With a callback, so that a wait for a free buffer can sleep until WinMM is done with one.
    const MMRESULT opened = tq3midiOutOpenListed(
        &handle, static_cast<UINT>(port - 1), listed.device(),
        reinterpret_cast<DWORD_PTR>(&TWinMIDI::MidiOutProc),
        reinterpret_cast<DWORD_PTR>(s->outputTarget), CALLBACK_FUNCTION, &openedAt);
    if (opened != MMSYSERR_NOERROR)
        handle = nullptr;
    s->outputHandle.store(handle);
    if (handle)
        qCDebug(lcTq3Device, "output port %d open", port);
    else if (opened == MIDIERR_NODEVICE && listed.device())
        qCWarning(lcTq3Device, "%s", qPrintable(goneText(true, port, uuid)));
    else
        qCWarning(lcTq3Device, "cannot open output port %d: midiOutOpen failed", port);
    if (handle) {
        watch(s, true, handle, uuid, openedAt);
        startPresencePoll();
    }
    return handle;
}

int TWinMIDI::closeOutput()
{
    State* s = m_state;
    // First, so that a send holding the device mutex lets it go at its next piece.
    if (s->outputHandle.load())
        cancelSendsFor(QStringLiteral("cancelled: the output was closed"));
    std::lock_guard deviceLock(s->deviceMutex);
    const HMIDIOUT handle = s->outputHandle.load();
    if (!handle)
        return -1;

    s->outputClosing.store(true);
    waitForQueuedOutput(s);
    waitForShortSenders(s);
    // A reset is for what the device still holds after the drain: on Windows it also sends Note
    // Off for every note and turns off the sustain of every channel, which a synth that the
    // user merely switches away from should be spared.
    bool reset = false;
    if (anyOutputBusy(s, false))
        reset = resetOutput(s, handle);
    else if (endCutMessage(s, handle)) // an earlier send broke off inside a message
        waitForQueuedOutput(s);
    MMRESULT unprepared = MMSYSERR_NOERROR, closed = MMSYSERR_NOERROR;
    for (int attempt = 0; attempt < kCloseAttempts; ++attempt) {
        closePause(attempt);
        // Only headers that WinMM is done with: a busy one is the driver's still.
        unprepared = MMSYSERR_NOERROR;
        for (int i = 0; i < State::kOutputBuffers; ++i)
            if (!headerBusy(s->outputHeaders[i]))
                if (const MMRESULT r =
                        midiOutUnprepareHeader(handle, &s->outputHeaders[i], kHeaderSize))
                    unprepared = r;
        if ((closed = midiOutClose(handle)) == MMSYSERR_NOERROR)
            break;
        // Still playing, though the drain saw nothing queued: given a while, then cut short.
        if (closed == MIDIERR_STILLPLAYING && !reset && attempt + 1 >= kCloseAttempts / 2)
            reset = resetOutput(s, handle);
    }
    s->outputHandle.store(nullptr);
    watch(s, true, nullptr, QUuid());
    if (closed != MMSYSERR_NOERROR) {
        qCWarning(lcTq3Device,
                  "output: the device did not close (midiOutUnprepareHeader %u, midiOutClose "
                  "%u); its buffers are left to it",
                  unsigned(unprepared), unsigned(closed));
        abandonOutput(s);
    }
    s->outputClosing.store(false);
    return closed == MMSYSERR_NOERROR ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Input

namespace {

// The transport whose read() is pumping its input on this thread. Only our layer pumps: on
// Windows there is none, and the input callback must not read a thread_local there (MinGW's
// emulated ones allocate on a thread's first access, which would be inside the driver's call).
#ifndef _WIN32
thread_local const TWinMIDI* t_pumping = nullptr;
#endif

// When the device received what a callback brings: its last byte, in microseconds on
// TMIDITransport::clockMicroseconds(). Our layer tells the backend's time. The system's WinMM
// tells only dwParam2, milliseconds since midiInStart, which for a short message is the driver's
// time; for a buffer it is that of its first byte, so there the callback's own time is nearer.
qint64 arrivalTime(const TWinMIDIDeviceState* s, HMIDIIN handle, UINT msg, DWORD_PTR param2)
{
    long long time = 0;
    const MMRESULT told = tq3midiInGetMessageTime(handle, &time);
    if (told == MMSYSERR_NOERROR)
        return time;
    const qint64 now = TMIDITransport::clockMicroseconds();
    if (told == MMSYSERR_NOTSUPPORTED && msg == MIM_DATA)
        return std::min(now,
                        s->inputStartTime.load(std::memory_order_relaxed) + qint64(param2) * 1000);
    return now;
}

} // namespace

void TWinMIDI::MidiInProc(HMIDIIN handle, UINT msg, DWORD_PTR instance, DWORD_PTR param1,
                          DWORD_PTR param2)
{
    // Counted in first, then the transport looked at: a device being given up waits for the
    // count, and a callback that comes later finds no transport.
    auto* target = reinterpret_cast<State::CallbackTarget*>(instance);
    target->inside.fetch_add(1);
    if (TWinMIDI* transport = target->transport.load())
        transport->inputCallback(handle, msg, param1, param2);
    target->inside.fetch_sub(1);
}

void TWinMIDI::inputCallback(HMIDIIN handle, UINT msg, DWORD_PTR param1, DWORD_PTR param2)
{
    State* s = m_state;
    if (s->inputClosing.load(std::memory_order_acquire)) {
        // Bytes in a buffer that the device gave back as the close began (midiInStop's, whose
        // callback may come after it returned) reach no one: lost. Those that the reset returns
        // come empty.
        if (msg == MIM_LONGDATA || msg == MIM_LONGERROR)
            if (const auto* header = reinterpret_cast<const MIDIHDR*>(param1))
                if (const DWORD length = header->dwBytesRecorded)
                    noteLost(s, std::min<DWORD>(length, State::kBufferBytes));
        return;
    }
    if (msg == MIM_ERROR) {
        // An invalid message the driver received: not passed on, but counted.
        const int length = midi_msg_length(static_cast<unsigned char>(param1));
        noteLost(s, static_cast<unsigned long>(std::max(length, 1)));
        return;
    }

    const qint64 time = arrivalTime(s, handle, msg, param2);
    if (msg == MIM_DATA) {
        const DWORD message = static_cast<DWORD>(param1);
        // Counted by its bytes on the wire, as every other loss is, not by its ring record.
        if (!s->records.writeShort(message, time))
            noteLost(s, static_cast<unsigned long>(
                            midi_msg_length(static_cast<unsigned char>(message))));
    } else if (msg == MIM_LONGDATA) {
        auto* header = reinterpret_cast<MIDIHDR*>(param1);
        if (!header)
            return;
        const DWORD length = header->dwBytesRecorded;
        const bool ends =
            length == 0 || static_cast<unsigned char>(header->lpData[length - 1]) == 0xF7;
        // After a buffer that did not fit, the rest of its message is no use either; and the
        // push thread must drop what it assembled of it before it reads any later buffer.
        if (!s->droppingMessage && length <= State::kBufferBytes &&
            s->records.writeLong(header, length, s->cutShortOwed, time)) {
            s->cutShortOwed = false;
        } else {
            // Lost, but the buffer must not be: the push thread queues it again.
            const int index = s->inputHeaderIndex(header);
            if (index >= 0)
                s->orphanedInputBuffers.fetch_or(std::uint64_t{1} << index,
                                                 std::memory_order_release);
            noteLost(s, length);
            s->cutShortOwed = true;
            s->droppingMessage = !ends;
        }
    } else if (msg == MIM_LONGERROR) {
        // A message cut short: its bytes are not passed on, but its buffer must go back to the
        // device, and the part already assembled must not be glued onto the next message.
        auto* header = reinterpret_cast<MIDIHDR*>(param1);
        if (!header)
            return;
        noteLost(s, std::min<DWORD>(header->dwBytesRecorded, State::kBufferBytes));
        s->droppingMessage = false; // the message has ended
        if (!s->records.writeCut(header, time)) {
            const int index = s->inputHeaderIndex(header);
            if (index >= 0)
                s->orphanedInputBuffers.fetch_or(std::uint64_t{1} << index,
                                                 std::memory_order_release);
            s->cutShortOwed = true; // said with the next buffer that fits
        } else {
            s->cutShortOwed = false;
        }
    } else {
        return;
    }
#ifndef _WIN32
    // Called back inside the push thread's own pump, which drains the ring next.
    if (t_pumping == this)
        return;
#endif
    SetEvent(wakeupEvent());
}

void TWinMIDI::MidiOutProc(HMIDIOUT, UINT msg, DWORD_PTR instance, DWORD_PTR, DWORD_PTR)
{
    // Only what WinMM allows in a callback: signal an event. The target outlives a device that
    // would not close.
    if (msg == MOM_DONE)
        SetEvent(reinterpret_cast<State::CallbackTarget*>(instance)->outputDone);
}

int TWinMIDI::read(int, const void*, bool strict, bool reserved)
{
    drain(strict, reserved);
    return 0;
}

void TWinMIDI::drainInput()
{
    drain(true, false);
}

void TWinMIDI::drain(bool strict, bool reserved)
{
    State* s = m_state;
    // On the push thread with a pumped input: what waits for the device is called back here,
    // a part at a time, each drained before the next so that buffers go back in between.
    const HMIDIIN pumped = s->inputPumped.load() ? s->inputHandle.load() : nullptr;
    for (bool more = true; more;) {
        more = false;
        if (pumped) {
            BOOL waiting = FALSE;
#ifndef _WIN32
            t_pumping = this;
#endif
            more = tq3midiInPump(pumped, State::kPumpBytes, &waiting) == MMSYSERR_NOERROR &&
                   waiting;
#ifndef _WIN32
            t_pumping = nullptr;
#endif
        }

        std::uint64_t orphans = s->orphanedInputBuffers.exchange(0, std::memory_order_acquire);
        while (orphans) {
            requeueInput(s, &s->inputHeaders[std::countr_zero(orphans)]);
            orphans &= orphans - 1;
        }
        drainRecords(strict, reserved);
    }
    // About to wait: held where the wake-up will be quickest, until the next pump.
    if (pumped && onPushThread())
        tq3midiInPumpIdle(pumped);
    logLosses(s, false);
}

void TWinMIDI::drainRecords(bool strict, bool reserved)
{
    State* s = m_state;
    TWinMIDIInputRecords& records = s->records;
    TWinMIDIInputRecords::Record record;
    while (records.readNext(&record)) {
        if (record.kind == TWinMIDIInputRecords::Record::Short) {
            const DWORD message = record.message;
            // System Common and real-time messages go past the parser, which would append them
            // to a System Exclusive message that spans buffers, padded to a word, and deliver a
            // corrupted dump; only observers that asked for them see them.
            const auto status = static_cast<unsigned char>(message & 0xFF);
            if (status >= 0xF0) {
                const unsigned char bytes[3] = {status, static_cast<unsigned char>(message >> 8),
                                                static_cast<unsigned char>(message >> 16)};
                // midi_msg_length keeps its table, which gives F1 one byte: it carries one.
                const int length = status == 0xF1 ? 2 : midi_msg_length(status);
                deliverSystemMessage(length, bytes, record.time);
                continue;
            }
            parseChunk(int(sizeof message), &message, true, false, record.time);
            continue;
        }

        const int index = record.kind == TWinMIDIInputRecords::Record::Broken
                              ? -1
                              : s->inputHeaderIndex(record.header);
        if (index < 0) {
            // Records are written whole, so this means the ring is corrupt: nothing in it can
            // be trusted any more.
            records.clear();
            noteLost(s, 0);
            return;
        }
        // Back to the device before its bytes are parsed, so it is short of it only briefly.
        requeueInput(s, &s->inputHeaders[index]);

        if (record.kind == TWinMIDIInputRecords::Record::Cut || record.dropAssemblyFirst) {
            // A message broke since the last buffer read (or with this one): what came of it
            // reached us, and is lost all the same.
            s->lostBytes.fetch_add(static_cast<unsigned long>(discardAssembly()),
                                   std::memory_order_relaxed);
            if (record.kind == TWinMIDIInputRecords::Record::Cut)
                continue;
        }
        const DWORD length = record.length;
        if (length > State::kBufferBytes) {
            records.finish(&record);
            noteLost(s, length);
            continue;
        }
        // Parsed where it lies when it can be; consumed only afterwards, so that the callback
        // cannot overwrite it.
        unsigned char spare[State::kBufferBytes];
        const unsigned char* bytes = records.bytes(&record, spare);
        if (record.wrapped)
            s->wrappedRecords.fetch_add(1, std::memory_order_relaxed);
        if (!bytes) {
            noteLost(s, length);
            continue;
        }
        // The rest of a message whose start the device lost has nothing to join: the parser
        // drops it, so it counts as lost.
        const unsigned char b = length > 0 ? bytes[0] : 0xF0;
        if (strict && b != 0xF0 && (b < 0x80 || b > 0xEF) && !assembling())
            s->lostBytes.fetch_add(length, std::memory_order_relaxed);
        parseChunk(static_cast<int>(length), bytes, strict, reserved, record.time);
        records.finish(&record);
    }
}

// ---------------------------------------------------------------------------------------------
// Output

bool TWinMIDI::outputData(int length, const void* data)
{
    if (length < 1 || !data)
        return false;
    State* s = m_state;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Every message but System Exclusive goes through midiOutShortMsg, as WinMM expects: a
    // clock byte as a long message would cost a header and a prepare.
    const bool isShort = (length <= 4 && bytes[0] < 0xF0) || isSystemShort(bytes, length);
    const auto sendShort = [&](HMIDIOUT handle) {
        DWORD word = 0;
        for (int i = 0; i < length; ++i)
            word |= static_cast<DWORD>(bytes[i]) << (8 * i);
        const MMRESULT result = untilReady([&] { return midiOutShortMsg(handle, word); });
        tellIfOutputLost(result);
        return result == MMSYSERR_NOERROR;
    };
    if (isShort) {
        // Without the device mutex: counted instead, so that closing and dumps of other
        // threads wait for it (they set their flag first, then look at the count).
        const Counted counted(s->shortSenders);
        if (s->longSenders.load() == 0) {
            // One that meets a close of another thread is not sent, as it would not have been
            // had it waited for the close to end.
            const HMIDIOUT handle = s->outputHandle.load();
            if (!handle || s->outputClosing.load())
                return false;
            return sendShort(handle);
        }
        // No longer counted once this scope ends: the dump's thread waits for the count.
    }
    // A dump of another thread is under way: in turn, behind it.
    std::lock_guard deviceLock(s->deviceMutex);
    const HMIDIOUT handle = s->outputHandle.load();
    if (!handle)
        return false;
    if (s->outputClosing.load())
        return true;
    if (isShort)
        return sendShort(handle);

    // No short message of another thread between the pieces of this one.
    const Counted dumping(s->longSenders);
    waitForShortSenders(s);
    // An earlier message broke off inside System Exclusive and its end could not go then.
    if (!endCutMessage(s, handle))
        return false;
    const bool sysex = bytes[0] == 0xF0;
    const int pieceSize = s->pieceBytes > 0   ? s->pieceBytes
                          : s->wholeMessages ? State::kMaxPieceBytes
                                             : int(State::kBufferBytes);
    // A message longer than a piece goes out as consecutive long messages, in order.
    for (int offset = 0; offset < length;) {
        if (offset > 0 && s->piecePauseMs > 0) {
            // For a device that needs time between pieces: the last one out, then the pause.
            waitForQueuedOutput(s);
            Sleep(DWORD(s->piecePauseMs));
        }
        const DWORD piece = static_cast<DWORD>(std::min(length - offset, pieceSize));
        MMRESULT result = MMSYSERR_NOERROR;
        if (!sendLong(s, handle, bytes + offset, piece, sysex, &result)) {
            tellIfOutputLost(result);
            // Cut inside System Exclusive: the device waits for an end that the rest would have
            // brought. Sent now, unless the device stalled (then before the next message, or by
            // the close that resets it).
            if (s->sysexOpen && result != MMSYSERR_NOERROR)
                endCutMessage(s, handle);
            return false;
        }
        offset += static_cast<int>(piece);
        // Open while the message's end has not been queued.
        if (sysex)
            s->sysexOpen = offset < length;
    }
    return true;
}

namespace {

// What WinMM holds of the output and has not sent yet.
qint64 heldOutputBytes(State* s)
{
    qint64 bytes = 0;
    for (int i = 0; i < State::kOutputBuffers; ++i)
        if (headerBusy(s->outputHeaders[i]))
            bytes += outputLength(s->outputHeaders[i]).load(std::memory_order_relaxed);
    return bytes;
}

// What an output takes when the MIDI system does not tell: a DIN cable.
constexpr double kCableBytesPerSecond = 3125;
// How far ahead of the wire the sender queues, in seconds of the output's rate.
constexpr double kSendAheadSeconds = 0.2;

} // namespace

bool TWinMIDI::holdOutput()
{
    State* s = m_state;
    s->deviceMutex.lock();
    // Pieces of the application's choice, or whole messages for a WinMM that takes each buffer
    // as a message: outputData sends them so, the message at once.
    const bool ownPieces = s->pieceBytes > 0 || s->piecePauseMs > 0 || s->wholeMessages;
    if (!s->outputHandle.load() || s->outputClosing.load() || ownPieces) {
        s->deviceMutex.unlock();
        return false;
    }
    // As outputData does for a dump: no short message of another thread between its pieces.
    s->longSenders.fetch_add(1);
    waitForShortSenders(s);
    return true;
}

void TWinMIDI::releaseOutput()
{
    m_state->longSenders.fetch_sub(1);
    m_state->deviceMutex.unlock();
}

TMIDITransport::PieceResult TWinMIDI::outputPiece(int length, const void* data,
                                                  const std::atomic<bool>& stop)
{
    State* s = m_state;
    const HMIDIOUT handle = s->outputHandle.load();
    if (!handle || !data || length < 1 || DWORD(length) > State::kBufferBytes)
        return PieceResult::Failed;
    // Little is queued ahead of the wire: what WinMM holds can be neither cancelled nor told
    // as progress.
    double rate = outputBytesPerSecond();
    if (rate <= 0)
        rate = kCableBytesPerSecond;
    const qint64 ahead = std::max<qint64>(length, qint64(rate * kSendAheadSeconds));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOutputStallMs);
    for (qint64 queued = heldOutputBytes(s), before = queued; queued > ahead;) {
        if (stop.load())
            return PieceResult::Stopped;
        // Woken by a header done; the time-out is for `stop`, which a cancel sets: a tenth of
        // a second is soon enough for it, and costs few wake-ups while a slow device sends.
        WaitForSingleObject(s->outputTarget->outputDone, 100);
        queued = heldOutputBytes(s);
        if (queued < before) {
            before = queued;
            deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(kOutputStallMs);
        } else if (std::chrono::steady_clock::now() > deadline) {
            qCWarning(lcTq3Device, "output: the device took nothing for %u ms; send stopped",
                      unsigned(kOutputStallMs));
            return PieceResult::Failed;
        }
    }
    if (stop.load())
        return PieceResult::Stopped;
    MMRESULT result = MMSYSERR_NOERROR;
    if (!sendLong(s, handle, static_cast<const unsigned char*>(data), DWORD(length), true,
                  &result)) {
        tellIfOutputLost(result);
        return PieceResult::Failed;
    }
    return PieceResult::Sent;
}

bool TWinMIDI::setOutputPieces(int pieceBytes, int pauseMilliseconds)
{
    if (pieceBytes < 0 || pieceBytes > State::kMaxPieceBytes || pauseMilliseconds < 0 ||
        pauseMilliseconds > State::kMaxPiecePauseMs)
        return false;
    State* s = m_state;
    std::lock_guard deviceLock(s->deviceMutex);
    s->pieceBytes = pieceBytes;
    s->piecePauseMs = pauseMilliseconds;
    return true;
}

int TWinMIDI::outputPieceBytes() const
{
    State* s = m_state;
    std::lock_guard deviceLock(s->deviceMutex);
    if (s->pieceBytes > 0)
        return s->pieceBytes;
    return s->wholeMessages ? 0 : int(State::kBufferBytes);
}

int TWinMIDI::outputPiecePause() const
{
    State* s = m_state;
    std::lock_guard deviceLock(s->deviceMutex);
    return s->piecePauseMs;
}

// ---------------------------------------------------------------------------------------------
// Ports and diagnostics

int TWinMIDI::numberOfInputs() const
{
    return accessor() ? accessor()->numberOfPlugs(false) : 0;
}

int TWinMIDI::numberOfOutputs() const
{
    return accessor() ? accessor()->numberOfPlugs(true) : 0;
}

QUuid TWinMIDI::getInpPortDescriptor(int port) const
{
    return accessor() ? portDescriptor(accessor()->plugs(false), port) : QUuid();
}

QUuid TWinMIDI::getOutPortDescriptor(int port) const
{
    return accessor() ? portDescriptor(accessor()->plugs(true), port) : QUuid();
}

void TWinMIDI::DevicesProc(DWORD_PTR instance)
{
    reinterpret_cast<TWinMIDI*>(instance)->notifyPortsChanged();
}

void TWinMIDI::tellIfOutputLost(MMRESULT result)
{
    // What WinMM answers for a device that has been unplugged; there it is the only notice.
    if (result != MIDIERR_NODEVICE && result != MMSYSERR_NODRIVER)
        return;
    State* s = m_state;
    std::lock_guard lock(s->watchMutex);
    if (s->watchedOutput && !s->lossTold[1]) {
        s->lossTold[1] = true;
        notifyPortLost(true, s->watchedPort[1]);
    }
}

void TWinMIDI::pollPorts()
{
#ifndef _WIN32
    State* s = m_state;
    if (s->presencePollMs > 0)
        return; // the presence poll tells instead
    std::lock_guard lock(s->watchMutex);
    BOOL lost = FALSE;
    if (s->watchedInput && !s->lossTold[0] &&
        tq3midiInGetLost(s->watchedInput, &lost) == MMSYSERR_NOERROR && lost) {
        s->lossTold[0] = true;
        notifyPortLost(false, s->watchedPort[0]);
    }
    lost = FALSE;
    if (s->watchedOutput && !s->lossTold[1] &&
        tq3midiOutGetLost(s->watchedOutput, &lost) == MMSYSERR_NOERROR && lost) {
        s->lossTold[1] = true;
        notifyPortLost(true, s->watchedPort[1]);
    }
#endif
}

void TWinMIDI::startPresencePoll()
{
    State* s = m_state;
    // The input and the output may be opened on two threads at once.
    std::lock_guard lock(s->watchMutex);
    if (s->presencePollMs <= 0 || s->presenceThread.joinable())
        return;
    try {
        s->presenceThread = std::thread([this] { pollPresence(); });
    } catch (const std::system_error&) {
        qCWarning(lcTq3Device, "no thread to watch for devices that leave");
    }
}

void TWinMIDI::pollPresence()
{
    State* s = m_state;
    std::unique_lock lock(s->watchMutex);
    while (!s->presenceQuit) {
        s->presenceWake.wait_for(lock, std::chrono::milliseconds(s->presencePollMs));
        for (const bool output : {false, true}) {
            const void* handle = output ? static_cast<const void*>(s->watchedOutput)
                                        : static_cast<const void*>(s->watchedInput);
            if (s->presenceQuit || !handle || s->lossTold[output])
                continue;
            const UINT index = s->watchedIndex[output];
            const QString name = s->watchedName[output];
            lock.unlock(); // WinMM is asked without the lock that opening and closing take
            const bool present = devicePresent(output, index, name);
            lock.lock();
            const void* now = output ? static_cast<const void*>(s->watchedOutput)
                                     : static_cast<const void*>(s->watchedInput);
            if (!present && now == handle && !s->lossTold[output]) {
                s->lossTold[output] = true;
                notifyPortLost(output, s->watchedPort[output]);
            }
        }
    }
}

unsigned long TWinMIDI::lostInputRecords() const
{
    unsigned long records = 0, bytes = 0;
    const char* reason = nullptr;
    deviceLoss(m_state->inputHandle.load(), &records, &bytes, &reason);
    return m_state->lostRecords.load(std::memory_order_relaxed) +
           m_state->deviceLostRecords.load(std::memory_order_relaxed) + records +
           static_cast<unsigned long>(droppedMessages());
}

unsigned long TWinMIDI::lostInputBytes() const
{
    unsigned long records = 0, bytes = 0;
    const char* reason = nullptr;
    deviceLoss(m_state->inputHandle.load(), &records, &bytes, &reason);
    return m_state->lostBytes.load(std::memory_order_relaxed) +
           m_state->deviceLostBytes.load(std::memory_order_relaxed) + bytes +
           static_cast<unsigned long>(droppedBytes());
}

unsigned long long TWinMIDI::deviceLostInputBytes() const
{
    unsigned long long lost = 0;
    const HMIDIIN handle = m_state->inputHandle.load(std::memory_order_acquire);
    if (!handle || tq3midiInGetLostBytes(handle, &lost) != MMSYSERR_NOERROR)
        return 0;
    return lost;
}

unsigned long TWinMIDI::inputBuffersQueued() const
{
    return m_state->buffersQueued.load(std::memory_order_relaxed);
}

qsizetype TWinMIDI::bufferedInputBytes() const
{
    const State* s = m_state;
    if (!s->complete || !s->inputHandle.load(std::memory_order_acquire))
        return 0;
    qsizetype bytes = 0;
    for (int i = 0; i < State::kInputBuffers; ++i) {
        MIDIHDR& header = s->inputHeaders[i];
        // Only buffers still with the device: one it has handed back is counted by the parser.
        const DWORD flags = std::atomic_ref<DWORD>(header.dwFlags).load();
        if ((flags & MHDR_INQUEUE) && !(flags & MHDR_DONE))
            bytes += std::atomic_ref<DWORD>(header.dwBytesRecorded).load(std::memory_order_relaxed);
    }
    return bytes;
}

double TWinMIDI::outputBytesPerSecond() const
{
    const HMIDIOUT handle = m_state->outputHandle.load(std::memory_order_acquire);
    if (!handle)
        return 0;
    double rate = 0;
    return tq3midiOutGetByteRate(handle, &rate) == MMSYSERR_NOERROR ? rate : 0;
}

qint64 TWinMIDI::queuedOutputBytes() const
{
    return m_state->outputHandle.load(std::memory_order_acquire) ? heldOutputBytes(m_state)
                                                                 : 0;
}

QString TWinMIDI::lostInputReason() const
{
    unsigned long records = 0, bytes = 0;
    const char* reason = nullptr;
    if (!deviceLoss(m_state->inputHandle.load(), &records, &bytes, &reason) || !reason)
        reason = m_state->deviceLossReason.load(std::memory_order_relaxed);
    return reason ? QString::fromUtf8(reason) : QString();
}
