#pragma once
// What the TWinMIDI tests share: a transport that ends through Release, and an observer that
// keeps what it hears.

#include "testing/VirtualMidi.h"
#include "transport/TMIDIReaderRefConInterface.h"
#include "winmidi/TWinMIDI.h"
#include "winmidi/TWinMIDIDeviceState.h"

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

// Keeps a copy of every delivery; an optional hook runs on the delivering thread after it.
class Collector : public TMIDIReaderRefConInterface
{
public:
    int read(int length, const void* data, bool strict, bool) override
    {
        const QByteArray bytes(static_cast<const char*>(data), length);
        {
            std::lock_guard lock(m_mutex);
            m_messages.append(bytes);
            m_strict.append(strict);
        }
        if (hook)
            hook(bytes);
        return length;
    }

    int count() const
    {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(m_messages.size());
    }
    QList<QByteArray> messages() const
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    QByteArray at(int i) const
    {
        std::lock_guard lock(m_mutex);
        return m_messages.value(i);
    }
    QList<bool> strictFlags() const
    {
        std::lock_guard lock(m_mutex);
        return m_strict;
    }
    qint64 totalBytes() const
    {
        std::lock_guard lock(m_mutex);
        qint64 total = 0;
        for (const QByteArray& m : m_messages)
            total += m.size();
        return total;
    }

    // Set before the observer is registered.
    std::function<void(const QByteArray&)> hook;

private:
    mutable std::mutex m_mutex;
    QList<QByteArray> m_messages;
    QList<bool> m_strict;
};

inline QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

// F0 <payload bytes> F7, with a payload pattern that makes misplaced bytes show.
inline QByteArray sysex(int payload, int seed = 0)
{
    QByteArray out(payload + 2, Qt::Uninitialized);
    out[0] = char(0xF0);
    for (int i = 0; i < payload; ++i)
        out[1 + i] = char((i * 31 + (i >> 7) + seed) & 0x7F);
    out[payload + 1] = char(0xF7);
    return out;
}

// Holds the push thread in its first delivery until release(): input then piles up in the
// transport's ring, and what does not fit there is lost and counted.
class HoldingObserver : public Collector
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
    const int fit = TWinMIDIDeviceState::kRingBytes / TWinMIDIDeviceState::kShortRecordBytes;
    QByteArray notes;
    for (int i = 0; i < fit + beyond; ++i)
        notes += bytes({0x90, i & 0x7F, 0x40});
    return notes;
}
