// The WinMM layer and the transport on the virtual backend, driven by random sequences of
// opens, closes, sends, injected input, resets, held outputs and failing calls. Devices are
// used both raw, with headers of our own, and through TWinMIDI transports. After every step
// the header flags, the result codes and the transports' state must be what WinMM and the
// transport promise; at the end of every input nothing may be open, queued or allocated.

#include "FuzzCheck.h"

#include "TWinMIDITestAccess.h"
#include "VirtualMidi.h"
#include "platform/win32/Win32Faults_p.h"
#include "platform/winmm/WinMMLayer_p.h"
#include "win32api/Win32Api_p.h"
#include "winmidi/TWinMIDI.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <vector>

namespace vm = tq3::virtualmidi;
namespace faults = tq3::faults;
using vm::Function;

namespace {

constexpr int kDevices = 3; // two loopback pairs and a synth
constexpr UINT kHdr = sizeof(MIDIHDR);
constexpr int kRawHeaders = 4;

DWORD flagsOf(const MIDIHDR& h)
{
    return std::atomic_ref<DWORD>(const_cast<DWORD&>(h.dwFlags)).load();
}

// Calls armed to fail, as call numbers the way callCount counts them. Observers and push threads
// call WinMM on their own threads meanwhile, so which call an armed failure meets is told by the
// call log, not predicted; this only says whether any armed failure is still to come.
struct Armed
{
    std::set<int> calls[vm::kFunctionCount];

    // At most two calls of one function fail at a time: closing asks a refusing device three
    // times, and a device that refuses for good is beyond what any close can mend.
    void arm(Function f, int nth, MMRESULT c)
    {
        const int i = int(f);
        int pending = 0;
        for (int n : calls[i])
            pending += n > vm::callCount(f);
        if (pending >= 2)
            return;
        calls[i].insert(vm::callCount(f) + nth);
        vm::failNth(f, nth, c);
    }
    bool any() const
    {
        for (int i = 0; i < vm::kFunctionCount; ++i)
            for (int n : calls[i])
                if (n > vm::callCount(Function(i)))
                    return true;
        return false;
    }
};

Armed* g_armed = nullptr;

// Runs a raw call on `handle` (0 for an open): a failure that was armed must come back as its
// code; otherwise `check` judges the real result.
template <class Call, class Check>
void rawCall(Function f, const void* handle, Call&& call, Check&& check)
{
    const MMRESULT r = call();
    const QList<vm::CallRecord> log = vm::callLog();
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (it->function != f || (handle && it->handle != std::uintptr_t(handle)))
            continue;
        if (it->injected) {
            FUZZ_CHECK(r == it->result);
            return;
        }
        break;
    }
    check(r);
}

// An application's own input device: headers, the callbacks it got.
struct RawIn
{
    HMIDIIN handle = nullptr;
    int device = -1;
    std::vector<std::vector<char>> buffers;
    MIDIHDR headers[kRawHeaders] = {};
    bool prepared[kRawHeaders] = {};
    bool queued[kRawHeaders] = {}; // added and not yet seen coming back
    std::mutex mutex;
    std::vector<const MIDIHDR*> returned; // MIM_LONGDATA / MIM_LONGERROR, in order
    int opens = 0;
    int closes = 0;

    static void proc(HMIDIIN, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR)
    {
        auto* self = reinterpret_cast<RawIn*>(instance);
        std::lock_guard lock(self->mutex);
        if (msg == MIM_LONGDATA || msg == MIM_LONGERROR) {
            const auto* h = reinterpret_cast<const MIDIHDR*>(p1);
            FUZZ_CHECK(h >= self->headers && h < self->headers + kRawHeaders);
            // Back to us means done and out of the queue, and never beyond the buffer.
            FUZZ_CHECK(flagsOf(*h) & MHDR_DONE);
            FUZZ_CHECK(!(flagsOf(*h) & MHDR_INQUEUE));
            FUZZ_CHECK(h->dwBytesRecorded <= h->dwBufferLength);
            self->returned.push_back(h);
        } else if (msg == MIM_OPEN) {
            ++self->opens;
        } else if (msg == MIM_CLOSE) {
            ++self->closes;
        }
    }

    RawIn()
    {
        for (int i = 0; i < kRawHeaders; ++i) {
            buffers.emplace_back(std::size_t(16) << i);
            headers[i].lpData = buffers[i].data();
            headers[i].dwBufferLength = DWORD(buffers[i].size());
        }
    }

    // Takes the buffers that came back out of the model's queue.
    void collect()
    {
        std::lock_guard lock(mutex);
        for (const MIDIHDR* h : returned)
            queued[h - headers] = false;
        returned.clear();
    }

    void checkFlags()
    {
        collect();
        for (int i = 0; i < kRawHeaders; ++i) {
            const DWORD f = flagsOf(headers[i]);
            FUZZ_CHECK(bool(f & MHDR_PREPARED) == prepared[i]);
            // A queued buffer may have come back with its callback still on the way.
            if (!queued[i])
                FUZZ_CHECK(!(f & MHDR_INQUEUE));
            FUZZ_CHECK(!((f & MHDR_INQUEUE) && (f & MHDR_DONE)));
        }
    }
};

struct RawOut
{
    HMIDIOUT handle = nullptr;
    int device = -1;
    std::vector<std::vector<char>> buffers;
    MIDIHDR headers[kRawHeaders] = {};
    bool prepared[kRawHeaders] = {};

    RawOut()
    {
        for (int i = 0; i < kRawHeaders; ++i) {
            buffers.emplace_back(std::size_t(8) << i);
            headers[i].lpData = buffers[i].data();
            headers[i].dwBufferLength = DWORD(buffers[i].size());
        }
    }

    void checkFlags()
    {
        for (int i = 0; i < kRawHeaders; ++i) {
            const DWORD f = flagsOf(headers[i]);
            FUZZ_CHECK(bool(f & MHDR_PREPARED) == prepared[i]);
            FUZZ_CHECK(!((f & MHDR_INQUEUE) && (f & MHDR_DONE)));
        }
    }
};

// An observer that answers some of what it hears on its transport's output, unless that
// output is held (a held output would keep it, and so the push thread, waiting).
class Answerer final : public TMIDIReaderRefConInterface
{
public:
    int read(int length, const void* data, bool, bool) override
    {
        FUZZ_CHECK(length > 0 && data);
        deliveries.fetch_add(1);
        std::lock_guard lock(mutex);
        if (transport && answer && !held) {
            const unsigned char note[3] = {0x90, 0x40, static_cast<unsigned char>(length & 0x7F)};
            transport->outputData(3, note);
        }
        return 0;
    }

    std::mutex mutex;
    TWinMIDI* transport = nullptr;
    bool answer = false;
    bool held = false;
    std::atomic<int> deliveries{0};
};

struct Transport
{
    TWinMIDI* t = nullptr;
    int inputDevice = -1; // what we think is open
    int outputDevice = -1;
    Answerer observer;
};

struct Session
{
    Armed armed;
    RawIn rawIn;
    RawOut rawOut;
    std::unique_ptr<Transport> transports[2];
    bool held[kDevices] = {};

    // Who has input / output device d open.
    bool inputTaken(int d) const
    {
        if (rawIn.handle && rawIn.device == d)
            return true;
        for (const auto& t : transports)
            if (t && t->inputDevice == d)
                return true;
        return false;
    }
    bool outputTaken(int d) const
    {
        if (rawOut.handle && rawOut.device == d)
            return true;
        for (const auto& t : transports)
            if (t && t->outputDevice == d)
                return true;
        return false;
    }
};

Session* g_session = nullptr;

MMRESULT pickCode(FuzzedDataProvider& in)
{
    static constexpr MMRESULT codes[] = {
        MMSYSERR_ERROR,       MMSYSERR_BADDEVICEID, MMSYSERR_ALLOCATED,
        MMSYSERR_INVALHANDLE, MMSYSERR_NODRIVER,    MMSYSERR_NOMEM,
        MMSYSERR_INVALPARAM,  MIDIERR_STILLPLAYING, MIDIERR_NOTREADY};
    return codes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(codes) - 1)];
}

QByteArray message(FuzzedDataProvider& in)
{
    QByteArray m;
    switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0: { // a channel message
        m.append(char(0x80 | in.ConsumeIntegralInRange(0, 0x6F)));
        const int data = in.ConsumeIntegralInRange(0, 3);
        for (int i = 0; i < data; ++i)
            m.append(char(in.ConsumeIntegral<std::uint8_t>() & 0x7F));
        break;
    }
    case 1: { // System Exclusive of any size, possibly without its end
        const int n = in.ConsumeBool() ? in.ConsumeIntegralInRange(0, 64)
                                       : in.ConsumeIntegralInRange(0, 20000);
        m.append(char(0xF0));
        for (int i = 0; i < n; ++i)
            m.append(char((i * 13 + n) & 0x7F));
        if (in.ConsumeIntegralInRange(0, 5) != 0)
            m.append(char(0xF7));
        break;
    }
    case 2: { // a request that the synth answers
        const QByteArray r = in.ConsumeBool()
                                 ? vm::synth::identityRequest()
                                 : vm::synth::dumpRequest(in.ConsumeIntegralInRange(0, 9000));
        m = r;
        break;
    }
    default: { // bytes as they come
        const std::string raw = in.ConsumeRandomLengthString(24);
        m = QByteArray(raw.data(), qsizetype(raw.size()));
        break;
    }
    }
    return m;
}

// The transport's promises that hold between any two calls.
void checkTransport(Session& s, Transport& t)
{
    TWinMIDIDeviceState* state = TWinMIDITestAccess::state(t.t);
    FUZZ_CHECK(!state->inputClosing.load());
    FUZZ_CHECK(!state->outputClosing.load());
    const bool inputOpen = state->inputHandle.load() != nullptr;
    FUZZ_CHECK(inputOpen == (t.inputDevice >= 0));
    FUZZ_CHECK(inputOpen == TWinMIDITestAccess::hasPushThread(t.t));
    if (inputOpen)
        FUZZ_CHECK(vm::isInputOpen(t.inputDevice));
    FUZZ_CHECK((state->outputHandle.load() != nullptr) == (t.outputDevice >= 0));
    if (t.outputDevice >= 0)
        FUZZ_CHECK(vm::isOutputOpen(t.outputDevice));
    if (state->inputHeaders && !inputOpen)
        for (int i = 0; i < TWinMIDIDeviceState::kInputBuffers; ++i)
            FUZZ_CHECK(!(flagsOf(state->inputHeaders[i]) & MHDR_INQUEUE));
    if (state->outputHeaders && t.outputDevice < 0)
        for (int i = 0; i < TWinMIDIDeviceState::kOutputBuffers; ++i)
            FUZZ_CHECK(!(flagsOf(state->outputHeaders[i]) & MHDR_INQUEUE));
    (void)s;
}

void checkAll(Session& s)
{
    s.rawIn.checkFlags();
    s.rawOut.checkFlags();
    for (auto& t : s.transports)
        if (t)
            checkTransport(s, *t);
    // A device is open exactly when one of us holds it.
    for (int d = 0; d < kDevices; ++d) {
        FUZZ_CHECK(vm::isInputOpen(d) == s.inputTaken(d));
        FUZZ_CHECK(vm::isOutputOpen(d) == s.outputTaken(d));
    }
}

void setHeld(Session& s, int d, bool held)
{
    // The observers that answer on this output must not be inside a send while it is held.
    std::vector<std::unique_lock<std::mutex>> locks;
    for (auto& t : s.transports)
        if (t)
            locks.emplace_back(t->observer.mutex);
    FUZZ_CHECK(held ? vm::holdOutput(d) : vm::releaseOutput(d));
    s.held[d] = held;
    for (auto& t : s.transports)
        if (t)
            t->observer.held = t->outputDevice >= 0 && s.held[t->outputDevice];
}

// ---------------------------------------------------------------------------------------------
// Raw input

void rawInOp(Session& s, FuzzedDataProvider& in)
{
    RawIn& r = s.rawIn;
    const int op = in.ConsumeIntegralInRange(0, 8);
    if (!r.handle && op != 0)
        return;
    const int i = in.ConsumeIntegralInRange(0, kRawHeaders - 1);
    MIDIHDR* h = &r.headers[i];
    switch (op) {
    case 0: { // open
        if (r.handle)
            return;
        const int d = in.ConsumeIntegralInRange(0, kDevices);
        HMIDIIN handle = reinterpret_cast<HMIDIIN>(std::uintptr_t(1));
        rawCall(
            Function::midiInOpen, nullptr,
            [&] {
                return midiInOpen(&handle, UINT(d), reinterpret_cast<DWORD_PTR>(&RawIn::proc),
                                  reinterpret_cast<DWORD_PTR>(&r), CALLBACK_FUNCTION);
            },
            [&](MMRESULT res) {
                if (d >= kDevices)
                    FUZZ_CHECK(res == MMSYSERR_BADDEVICEID);
                else if (s.inputTaken(d))
                    FUZZ_CHECK(res == MMSYSERR_ALLOCATED);
                else
                    FUZZ_CHECK(res == MMSYSERR_NOERROR);
            });
        // A failed open leaves no handle behind, injected or not.
        FUZZ_CHECK(handle != reinterpret_cast<HMIDIIN>(std::uintptr_t(1)));
        if (handle) {
            r.handle = handle;
            r.device = d;
        }
        return;
    }
    case 1:
        rawCall(
            Function::midiInPrepareHeader, r.handle,
            [&] { return midiInPrepareHeader(r.handle, h, kHdr); },
            [&](MMRESULT res) {
                FUZZ_CHECK(res == MMSYSERR_NOERROR);
                r.prepared[i] = true;
            });
        return;
    case 2: {
        // Input may fill a queued buffer and hand it back at any moment, also between a call's
        // answer and our look: STILLPLAYING says the buffer was queued when asked, which only
        // our view from before the call can check.
        r.collect();
        const bool wasQueued = r.queued[i];
        rawCall(
            Function::midiInUnprepareHeader, r.handle,
            [&] { return midiInUnprepareHeader(r.handle, h, kHdr); },
            [&](MMRESULT res) {
                r.collect();
                if (res == MIDIERR_STILLPLAYING) {
                    FUZZ_CHECK(wasQueued);
                    return;
                }
                FUZZ_CHECK(res == MMSYSERR_NOERROR);
                r.prepared[i] = false;
            });
        return;
    }
    case 3: {
        const bool wasPrepared = r.prepared[i];
        r.collect();
        const bool wasQueued = r.queued[i];
        rawCall(
            Function::midiInAddBuffer, r.handle, [&] { return midiInAddBuffer(r.handle, h, kHdr); },
            [&](MMRESULT res) {
                r.collect();
                if (!wasPrepared) {
                    FUZZ_CHECK(res == MIDIERR_UNPREPARED);
                } else if (res == MIDIERR_STILLPLAYING) {
                    FUZZ_CHECK(wasQueued);
                } else {
                    FUZZ_CHECK(res == MMSYSERR_NOERROR);
                    std::lock_guard lock(r.mutex);
                    r.queued[i] = true;
                }
            });
        return;
    }
    case 4:
        rawCall(
            Function::midiInStart, r.handle, [&] { return midiInStart(r.handle); },
            [&](MMRESULT res) { FUZZ_CHECK(res == MMSYSERR_NOERROR); });
        return;
    case 5:
        rawCall(
            Function::midiInStop, r.handle, [&] { return midiInStop(r.handle); },
            [&](MMRESULT res) { FUZZ_CHECK(res == MMSYSERR_NOERROR); });
        return;
    case 6:
        rawCall(
            Function::midiInReset, r.handle, [&] { return midiInReset(r.handle); },
            [&](MMRESULT res) {
                FUZZ_CHECK(res == MMSYSERR_NOERROR);
                // Every queued buffer has come back, and we have been told.
                r.collect();
                for (int k = 0; k < kRawHeaders; ++k)
                    FUZZ_CHECK(!r.queued[k]);
            });
        return;
    case 7: {
        const auto anyQueued = [&] {
            r.collect();
            bool any = false;
            for (int k = 0; k < kRawHeaders; ++k)
                any = any || r.queued[k];
            return any;
        };
        const bool queuedBefore = anyQueued();
        rawCall(
            Function::midiInClose, r.handle, [&] { return midiInClose(r.handle); },
            [&](MMRESULT res) {
                if (res == MIDIERR_STILLPLAYING) {
                    FUZZ_CHECK(queuedBefore);
                    return;
                }
                // A close that went through waited for every buffer's callback.
                FUZZ_CHECK(res == MMSYSERR_NOERROR && !anyQueued());
                FUZZ_CHECK(r.closes == 1);
                const HMIDIIN old = r.handle;
                r.handle = nullptr;
                r.device = -1;
                r.opens = r.closes = 0;
                // A closed handle is no handle.
                rawCall(
                    Function::midiInStart, old, [&] { return midiInStart(old); },
                    [](MMRESULT again) { FUZZ_CHECK(again == MMSYSERR_INVALHANDLE); });
            });
        return;
    }
    default: { // argument checks
        MIDIHDR bad = *h;
        bad.dwFlags = 0;
        if (in.ConsumeBool())
            bad.lpData = nullptr;
        else
            bad.dwBufferLength = in.ConsumeBool() ? 0 : 65537;
        rawCall(
            Function::midiInPrepareHeader, r.handle,
            [&] { return midiInPrepareHeader(r.handle, &bad, kHdr); },
            [&](MMRESULT res) { FUZZ_CHECK(res == MMSYSERR_INVALPARAM); });
        rawCall(
            Function::midiInAddBuffer, r.handle,
            [&] { return midiInAddBuffer(r.handle, h, kHdr - 1); },
            [&](MMRESULT res) { FUZZ_CHECK(res == MMSYSERR_INVALPARAM); });
        return;
    }
    }
}

// ---------------------------------------------------------------------------------------------
// Raw output

void rawOutOp(Session& s, FuzzedDataProvider& in)
{
    RawOut& r = s.rawOut;
    const int op = in.ConsumeIntegralInRange(0, 7);
    if (!r.handle && op != 0)
        return;
    const int i = in.ConsumeIntegralInRange(0, kRawHeaders - 1);
    MIDIHDR* h = &r.headers[i];
    switch (op) {
    case 0: {
        if (r.handle)
            return;
        const int d = in.ConsumeIntegralInRange(0, kDevices);
        HMIDIOUT handle = nullptr;
        rawCall(
            Function::midiOutOpen, nullptr,
            [&] { return midiOutOpen(&handle, UINT(d), 0, 0, CALLBACK_NULL); },
            [&](MMRESULT res) {
                if (d >= kDevices)
                    FUZZ_CHECK(res == MMSYSERR_BADDEVICEID);
                else if (s.outputTaken(d))
                    FUZZ_CHECK(res == MMSYSERR_ALLOCATED);
                else
                    FUZZ_CHECK(res == MMSYSERR_NOERROR);
            });
        if (handle) {
            r.handle = handle;
            r.device = d;
        }
        return;
    }
    case 1: {
        if (s.held[r.device])
            return; // it would wait for the hold to end
        const QByteArray m = message(in);
        DWORD word = 0;
        for (int k = 0; k < 3 && k < m.size(); ++k)
            word |= DWORD(std::uint8_t(m[k])) << (8 * k);
        rawCall(
            Function::midiOutShortMsg, r.handle, [&] { return midiOutShortMsg(r.handle, word); },
            [&](MMRESULT res) {
                // System Exclusive never goes as a short message.
                if ((word & 0xFF) == 0xF0 || (word & 0xFF) == 0xF7)
                    FUZZ_CHECK(res == MMSYSERR_INVALPARAM);
                else
                    FUZZ_CHECK(res == MMSYSERR_NOERROR || res == MMSYSERR_INVALPARAM);
            });
        return;
    }
    case 2: {
        if (flagsOf(*h) & MHDR_INQUEUE)
            return; // the buffer is not ours to write while it is queued
        const QByteArray m = message(in);
        const auto n = std::min<qsizetype>(m.size(), qsizetype(r.buffers[i].size()));
        std::copy(m.begin(), m.begin() + n, r.buffers[i].begin());
        h->dwBufferLength = DWORD(std::max<qsizetype>(n, 1));
        rawCall(
            Function::midiOutPrepareHeader, r.handle,
            [&] { return midiOutPrepareHeader(r.handle, h, kHdr); },
            [&](MMRESULT res) {
                FUZZ_CHECK(res == MMSYSERR_NOERROR);
                r.prepared[i] = true;
            });
        return;
    }
    case 3: {
        const DWORD before = flagsOf(*h);
        rawCall(
            Function::midiOutLongMsg, r.handle, [&] { return midiOutLongMsg(r.handle, h, kHdr); },
            [&](MMRESULT res) {
                if (!(before & MHDR_PREPARED))
                    FUZZ_CHECK(res == MIDIERR_UNPREPARED);
                else if (before & MHDR_INQUEUE)
                    FUZZ_CHECK(res == MIDIERR_STILLPLAYING || res == MMSYSERR_NOERROR);
                else
                    FUZZ_CHECK(res == MMSYSERR_NOERROR);
            });
        return;
    }
    case 4:
        rawCall(
            Function::midiOutUnprepareHeader, r.handle,
            [&] { return midiOutUnprepareHeader(r.handle, h, kHdr); },
            [&](MMRESULT res) {
                if (res == MIDIERR_STILLPLAYING)
                    return; // queued: still prepared
                FUZZ_CHECK(res == MMSYSERR_NOERROR);
                r.prepared[i] = false;
            });
        return;
    case 5:
        rawCall(
            Function::midiOutReset, r.handle, [&] { return midiOutReset(r.handle); },
            [&](MMRESULT res) {
                FUZZ_CHECK(res == MMSYSERR_NOERROR);
                // Everything queued has come back, and the hold is over.
                for (int k = 0; k < kRawHeaders; ++k)
                    FUZZ_CHECK(!(flagsOf(r.headers[k]) & MHDR_INQUEUE));
                if (s.held[r.device])
                    setHeld(s, r.device, false);
            });
        return;
    case 6:
        rawCall(
            Function::midiOutClose, r.handle, [&] { return midiOutClose(r.handle); },
            [&](MMRESULT res) {
                if (res == MIDIERR_STILLPLAYING)
                    return; // a long message was still going out
                FUZZ_CHECK(res == MMSYSERR_NOERROR);
                rawCall(
                    Function::midiOutShortMsg, r.handle,
                    [&] { return midiOutShortMsg(r.handle, 0xF8); },
                    [](MMRESULT again) { FUZZ_CHECK(again == MMSYSERR_INVALHANDLE); });
                r.handle = nullptr;
                r.device = -1;
            });
        return;
    default: { // hold or let go of the raw output's device
        const int d = r.device;
        setHeld(s, d, !s.held[d]);
        return;
    }
    }
}

// ---------------------------------------------------------------------------------------------
// Transports

void newTransport(Session& s, int slot, FuzzedDataProvider& in)
{
    const long heapBefore = faults::heapBlocksLive();
    const long taskBefore = faults::taskMemBlocksLive();
    const int fault = in.ConsumeIntegralInRange(0, 7);
    if (fault == 1)
        faults::failNth(faults::Call::HeapAlloc, in.ConsumeIntegralInRange(1, 74));
    else if (fault == 2)
        faults::failNth(faults::Call::CreateEvent, 1);
    else if (fault == 3)
        faults::failNth(faults::Call::CoTaskMemAlloc, 1);
    TMIDITransport* made = nullptr;
    try {
        made = &MIDITransportInstance(nullptr);
    } catch (const std::bad_alloc&) {
        FUZZ_CHECK(fault == 2 || fault == 3);
    }
    faults::failNth(faults::Call::HeapAlloc, 0);
    faults::failNth(faults::Call::CreateEvent, 0);
    faults::failNth(faults::Call::CoTaskMemAlloc, 0);
    if (!made) {
        FUZZ_CHECK(faults::heapBlocksLive() == heapBefore);
        FUZZ_CHECK(faults::taskMemBlocksLive() == taskBefore);
        return;
    }
    auto t = std::make_unique<Transport>();
    t->t = static_cast<TWinMIDI*>(made);
    t->observer.transport = t->t;
    t->observer.answer = in.ConsumeBool();
    t->t->registerMIDIobserver(&t->observer);
    s.transports[slot] = std::move(t);
}

void releaseTransport(Session& s, int slot)
{
    Transport& t = *s.transports[slot];
    const long heapBefore = faults::heapBlocksLive();
    long own = 0;
    if (TWinMIDIDeviceState* state = TWinMIDITestAccess::state(t.t)) {
        if (state->inputHeaders) {
            ++own;
            for (int i = 0; i < TWinMIDIDeviceState::kInputBuffers; ++i)
                own += state->inputHeaders[i].lpData != nullptr;
        }
        if (state->outputHeaders) {
            ++own;
            for (int i = 0; i < TWinMIDIDeviceState::kOutputBuffers; ++i)
                own += state->outputHeaders[i].lpData != nullptr;
        }
    }
    FUZZ_CHECK(t.t->Release() == 0);
    // Its devices closed, its blocks back on the heap.
    FUZZ_CHECK(faults::heapBlocksLive() == heapBefore - own);
    if (t.inputDevice >= 0)
        FUZZ_CHECK(!vm::isInputOpen(t.inputDevice) || s.rawIn.device == t.inputDevice);
    s.transports[slot].reset();
}

void transportOp(Session& s, FuzzedDataProvider& in)
{
    const int slot = in.ConsumeIntegralInRange(0, 1);
    if (!s.transports[slot]) {
        newTransport(s, slot, in);
        return;
    }
    Transport& t = *s.transports[slot];
    TWinMIDIDeviceState* state = TWinMIDITestAccess::state(t.t);
    const int op = in.ConsumeIntegralInRange(0, 7);
    switch (op) {
    case 0: { // open an input, maybe over one that is open
        const int port = in.ConsumeIntegralInRange(-1, kDevices + 1);
        const bool armed = g_armed->any();
        const int own = t.inputDevice;
        t.inputDevice = -1;
        const bool takenByOthers = port >= 1 && port <= kDevices && s.inputTaken(port - 1);
        t.inputDevice = own;
        void* handle = t.t->openInput(port);
        if (port <= 0) {
            FUZZ_CHECK(handle == state->inputHandle.load());
            return;
        }
        t.inputDevice = handle ? port - 1 : -1;
        // Refused when someone else has the device, else only for a failing call.
        if (takenByOthers || port > kDevices)
            FUZZ_CHECK(!handle);
        else if (!armed && state->complete)
            FUZZ_CHECK(handle);
        if (!state->complete)
            FUZZ_CHECK(!handle);
        return;
    }
    case 1: {
        const int result = t.t->closeInput();
        FUZZ_CHECK(result == (t.inputDevice >= 0 ? 0 : -1));
        t.inputDevice = -1;
        return;
    }
    case 2: {
        const int port = in.ConsumeIntegralInRange(-1, kDevices + 1);
        const bool armed = g_armed->any();
        if (port > 0 && t.outputDevice >= 0 && s.held[t.outputDevice])
            setHeld(s, t.outputDevice, false); // its close resets it, which ends the hold
        const int own = t.outputDevice;
        t.outputDevice = -1;
        const bool takenByOthers = port >= 1 && port <= kDevices && s.outputTaken(port - 1);
        t.outputDevice = own;
        if (port >= 1 && port <= kDevices && s.held[port - 1]) {
            // The observer may hear something while the open is under way: it must not answer
            // into the held device that is being opened, where it would wait with its lock held
            // and the next setHeld would wait for it for good.
            std::lock_guard lock(t.observer.mutex);
            t.observer.held = true;
        }
        void* handle = t.t->openOutput(port);
        if (port <= 0) {
            FUZZ_CHECK(handle == state->outputHandle.load());
            return;
        }
        t.outputDevice = handle ? port - 1 : -1;
        if (takenByOthers || port > kDevices)
            FUZZ_CHECK(!handle);
        else if (!armed && state->complete)
            FUZZ_CHECK(handle);
        if (!state->complete)
            FUZZ_CHECK(!handle);
        {
            std::lock_guard lock(t.observer.mutex);
            t.observer.held = handle && s.held[port - 1];
        }
        return;
    }
    case 3: {
        if (t.outputDevice >= 0 && s.held[t.outputDevice])
            setHeld(s, t.outputDevice, false);
        const int result = t.t->closeOutput();
        FUZZ_CHECK(result == (t.outputDevice >= 0 ? 0 : -1));
        t.outputDevice = -1;
        return;
    }
    case 4:
    case 5: {
        if (t.outputDevice >= 0 && s.held[t.outputDevice])
            return; // a held output keeps the sender waiting, by design
        const QByteArray m = message(in);
        const int calls = vm::callCount(Function::midiOutShortMsg) +
                          vm::callCount(Function::midiOutLongMsg) +
                          vm::callCount(Function::midiOutPrepareHeader);
        const bool armed = g_armed->any();
        const bool sent = t.t->outputData(int(m.size()), m.constData());
        if (t.outputDevice < 0 || m.isEmpty()) {
            // Refused without a word to WinMM (which only observers that answer on an open
            // output may be talking to meanwhile).
            FUZZ_CHECK(!sent);
            bool quiet = true;
            for (const auto& other : s.transports)
                quiet = quiet && !(other && other->observer.answer && other->outputDevice >= 0);
            if (quiet)
                FUZZ_CHECK(calls == vm::callCount(Function::midiOutShortMsg) +
                                        vm::callCount(Function::midiOutLongMsg) +
                                        vm::callCount(Function::midiOutPrepareHeader));
        } else if (!armed) {
            // Whatever the bytes, a message to an open output is handed over, except a short
            // one that WinMM refuses to take for a short message.
            if (m.size() > 4 || std::uint8_t(m[0]) >= 0xF0)
                FUZZ_CHECK(sent);
        }
        return;
    }
    case 6: { // input from the device's side
        if (t.inputDevice < 0)
            return;
        const QByteArray m = message(in);
        FUZZ_CHECK(vm::inject(t.inputDevice, m));
        if (in.ConsumeBool())
            FUZZ_CHECK(vm::flushInput(t.inputDevice));
        return;
    }
    default:
        if (t.outputDevice >= 0 && s.held[t.outputDevice])
            setHeld(s, t.outputDevice, false);
        releaseTransport(s, slot);
        return;
    }
}

// Closes what is left, as an application does at exit, and checks that nothing stays behind.
void tearDown(Session& s, long heapBaseline, long taskBaseline)
{
    vm::clearFaults();
    for (auto& a : g_armed->calls)
        a.clear();
    for (int d = 0; d < kDevices; ++d)
        if (s.held[d])
            setHeld(s, d, false);
    for (int slot = 0; slot < 2; ++slot)
        if (s.transports[slot])
            releaseTransport(s, slot);
    if (s.rawIn.handle) {
        FUZZ_CHECK(midiInReset(s.rawIn.handle) == MMSYSERR_NOERROR);
        for (MIDIHDR& h : s.rawIn.headers)
            FUZZ_CHECK(midiInUnprepareHeader(s.rawIn.handle, &h, kHdr) == MMSYSERR_NOERROR);
        FUZZ_CHECK(midiInClose(s.rawIn.handle) == MMSYSERR_NOERROR);
    }
    if (s.rawOut.handle) {
        FUZZ_CHECK(midiOutReset(s.rawOut.handle) == MMSYSERR_NOERROR);
        for (MIDIHDR& h : s.rawOut.headers)
            FUZZ_CHECK(midiOutUnprepareHeader(s.rawOut.handle, &h, kHdr) == MMSYSERR_NOERROR);
        FUZZ_CHECK(midiOutClose(s.rawOut.handle) == MMSYSERR_NOERROR);
    }
    FUZZ_CHECK(!tq3::winmm::anyDeviceOpen());
    FUZZ_CHECK(faults::heapBlocksLive() == heapBaseline);
    FUZZ_CHECK(faults::taskMemBlocksLive() == taskBaseline);
    // Refused while anything is open: so this also proves that nothing is.
    FUZZ_CHECK(vm::reset());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (tq3::winmm::selectBackend("virtual") != MMSYSERR_NOERROR)
        std::abort();
    FUZZ_CHECK(vm::setPorts({{QStringLiteral("Loop A"), vm::PortKind::Loopback, true, true},
                             {QStringLiteral("Loop B"), vm::PortKind::Loopback, true, true},
                             {QStringLiteral("Synth"), vm::PortKind::Synth, true, true}}));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    faults::reset();
    vm::clearFaults();
    vm::setCallLogLimit(256); // enough to find our own last call among the threads' calls
    FUZZ_CHECK(vm::setPorts({{QStringLiteral("Loop A"), vm::PortKind::Loopback, true, true},
                             {QStringLiteral("Loop B"), vm::PortKind::Loopback, true, true},
                             {QStringLiteral("Synth"), vm::PortKind::Synth, true, true}}));
    const long heapBaseline = faults::heapBlocksLive();
    const long taskBaseline = faults::taskMemBlocksLive();

    Session s;
    g_session = &s;
    g_armed = &s.armed;
    int steps = 0;
    while (in.remaining_bytes() > 0 && steps++ < 64) {
        switch (in.ConsumeIntegralInRange(0, 9)) {
        case 0:
        case 1:
            rawInOp(s, in);
            break;
        case 2:
        case 3:
            rawOutOp(s, in);
            break;
        case 4: { // fail a later call of some function
            const auto f = Function(in.ConsumeIntegralInRange(0, vm::kFunctionCount - 1));
            s.armed.arm(f, in.ConsumeIntegralInRange(1, 70), pickCode(in));
            break;
        }
        case 5: { // bytes on an input's wire
            const int d = in.ConsumeIntegralInRange(0, kDevices - 1);
            FUZZ_CHECK(vm::inject(d, message(in)));
            if (in.ConsumeBool())
                FUZZ_CHECK(vm::flushInput(d));
            break;
        }
        case 6: // a reset of the virtual world is refused while anything is open
            if (!tq3::winmm::anyDeviceOpen()) {
                FUZZ_CHECK(vm::setPorts(vm::ports()));
            } else {
                FUZZ_CHECK(!vm::setPorts(vm::ports()));
            }
            break;
        default:
            transportOp(s, in);
            break;
        }
        checkAll(s);
    }
    tearDown(s, heapBaseline, taskBaseline);
    g_armed = nullptr;
    g_session = nullptr;
    return 0;
}
