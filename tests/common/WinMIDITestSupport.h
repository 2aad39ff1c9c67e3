#pragma once
// What the TWinMIDI tests share: a transport that ends through Release, the WinMM call log by
// name, and an observer that holds the push thread (the kit's RecordingObserver keeps what
// arrives).

#include "RecordingObserver.h"
#include "SysexPattern.h"
#include "TWinMIDITestAccess.h"
#include "VirtualMidi.h"
#include "transport/TMIDIReaderRefConInterface.h"
#include "winmidi/TWinMIDI.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>

namespace vm = tq3::virtualmidi;

// The virtual backend's default pairs: port numbers are device ids plus one.
inline constexpr int kLoopbackId = 0;
inline constexpr int kSynthId = 1;
inline constexpr int kLoopbackPort = kLoopbackId + 1;
inline constexpr int kSynthPort = kSynthId + 1;

// Faster than any MIDI cable or USB MIDI device, yet slow enough that a push thread stalled on
// a loaded machine does not run out of its 64 input buffers (256 KiB in flight).
inline constexpr std::uint32_t kFastBytesPerSecond = 1000000;

// The WinMM calls logged since the last clear, by function name only.
inline QStringList loggedCalls()
{
    QStringList names;
    for (const vm::CallRecord& r : vm::callLog())
        names.append(QString::fromLatin1(vm::functionName(r.function)));
    return names;
}

inline QList<vm::CallRecord> loggedCalls(vm::Function function)
{
    QList<vm::CallRecord> out;
    for (const vm::CallRecord& r : vm::callLog())
        if (r.function == function)
            out.append(r);
    return out;
}

struct ReleaseTransport
{
    void operator()(TWinMIDI* transport) const
    {
        if (transport)
            transport->Release();
    }
};
using TransportPtr = std::unique_ptr<TWinMIDI, ReleaseTransport>;

inline TransportPtr makeTransport(IMIDIPortAccessor* accessor = nullptr)
{
    return TransportPtr(static_cast<TWinMIDI*>(&MIDITransportInstance(accessor)));
}

inline TWinMIDIDeviceState* stateOf(const TransportPtr& transport)
{
    return TWinMIDITestAccess::state(transport.get());
}

// True once WinMM is done with every output header, so that whatever was sent has gone out.
// (Reading the backend's capture only then also keeps two threads off one shared byte array.)
inline bool outputIdle(TWinMIDIDeviceState* s)
{
    for (int i = 0; i < TWinMIDIDeviceState::kOutputBuffers; ++i) {
        const DWORD flags = std::atomic_ref<DWORD>(s->outputHeaders[i].dwFlags).load();
        if (flags != 0 && !(flags & MHDR_DONE))
            return false;
    }
    return true;
}

inline QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

// Holds the push thread in its first delivery until release(): input then piles up in the
// transport's ring, and what does not fit there is lost and counted.
class HoldingObserver : public RecordingObserver
{
public:
    HoldingObserver()
    {
        hook = [this](const QByteArray&) {
            if (m_first.exchange(false))
                m_held.acquire();
        };
    }
    void release() { m_held.release(); }

private:
    std::binary_semaphore m_held{0};
    std::atomic<bool> m_first{true};
};

// As many Note Ons as the input ring holds as short records, and `beyond` more.
inline QByteArray notesBeyondTheRing(int beyond)
{
    const int fit = TWinMIDIDeviceState::kRingBytes / TWinMIDIInputRecords::kShortBytes;
    QByteArray notes;
    for (int i = 0; i < fit + beyond; ++i)
        notes += bytes({0x90, i & 0x7F, 0x40});
    return notes;
}
