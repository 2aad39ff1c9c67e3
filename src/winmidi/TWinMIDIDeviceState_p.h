#pragma once
// Private: everything TWinMIDI needs beyond its base class. Not installed.

#include "win32api/Win32Api_p.h"
#include "winmidi/TWinMIDIInputRecords_p.h"

#include <QString>
#include <QUuid>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class TWinMIDI;

struct TWinMIDIDeviceState
{
    static constexpr int kInputBuffers = 64;
    // As many as a sender of small System Exclusive messages keeps in flight, so that it does not
    // wait for a header while the device is still taking them.
    static constexpr int kOutputBuffers = 32;
    static constexpr DWORD kBufferBytes = 4096;
    static constexpr long kRingBytes = 0x80000;
    // The largest piece of a long message that goes out in one buffer (WinMM takes no larger
    // buffer), and the longest pause between pieces that an application may ask for.
    static constexpr int kMaxPieceBytes = 0x10000;
    static constexpr int kMaxPiecePauseMs = 1000;


    // Where the layer calls input back on the push thread (see TWinMIDI::drainInput): about how many
    // bytes one pump passes on before the thread drains the ring and queues the buffers again.
    // Even as one-byte messages they fit the ring, and they fill a few of the buffers.
    static constexpr DWORD kPumpBytes = 8 * 1024;
    static_assert(kPumpBytes * TWinMIDIInputRecords::kShortBytes < kRingBytes / 2 &&
                      kPumpBytes < kInputBuffers * kBufferBytes / 4,
                  "a pump's input fits the ring and the buffers with room to spare");

    TWinMIDIDeviceState() : records(kRingBytes) {}
    ~TWinMIDIDeviceState() = default;
    TWinMIDIDeviceState(const TWinMIDIDeviceState&) = delete;
    TWinMIDIDeviceState& operator=(const TWinMIDIDeviceState&) = delete;

    // Serialises opening, closing and output. Recursive: a failing openInput closes the input
    // while it holds the lock.
    std::recursive_mutex deviceMutex;
    // Serialises opening and closing of the input on its own, so that closeInput can wait for
    // the push thread without holding the device mutex, which an observer that answers input
    // takes from that thread.
    std::recursive_mutex inputMutex;

    // What a device's callback gets as its instance: a small block of its own, so that a device
    // that refuses to close can go on calling it after the transport has gone. Such a device
    // keeps its target, its headers and their buffers for good; the next open gets fresh ones.
    struct CallbackTarget
    {
        // The input's transport; null once its device has been given up.
        std::atomic<TWinMIDI*> transport{nullptr};
        // Input callbacks under way: giving a device up waits until none is.
        std::atomic<int> inside{0};
        // The output's: set each time WinMM is done with a header, so that a wait for a free
        // buffer sleeps.
        HANDLE outputDone = nullptr;
    };
    CallbackTarget* inputTarget = nullptr;
    CallbackTarget* outputTarget = nullptr;

    MIDIHDR* inputHeaders = nullptr;  // kInputBuffers, each with a kBufferBytes buffer
    MIDIHDR* outputHeaders = nullptr; // kOutputBuffers, each with a kBufferBytes buffer
    // The size of each output header's buffer: grown when a piece needs more.
    DWORD outputCapacity[kOutputBuffers] = {};

    // How long messages go out (under the device mutex): pieces of at most pieceBytes (0: as
    // the WinMM in use needs, see wholeMessages), and a pause between pieces.
    int pieceBytes = 0;
    int piecePauseMs = 0;
    // The WinMM in use takes each buffer as a message of its own (Wine's does), so a long
    // message goes out in one buffer unless the application chose pieces.
    bool wholeMessages = false;
    // A System Exclusive message has gone out in part, and its end has not: an F7 is owed.
    bool sysexOpen = false;
    // Atomic because openInput(0) reads it without a lock, and the push thread reads it to
    // queue buffers again.
    std::atomic<HMIDIIN> inputHandle{nullptr};
    // Read by the input callback without a lock.
    std::atomic<bool> inputClosing{false};
    std::atomic<bool> inputPumped{false}; // the open input calls back inside tq3midiInPump
    TWinMIDIInputRecords records; // from the input callback to the push thread

    // What a short message's send reads and writes, on a cache line of its own: the input
    // callback and the push thread, busy on the fields around, would otherwise take the line
    // away from the sending thread for every message.
    // Atomic because openOutput(0) and the short-message path read it without a lock.
    alignas(64) std::atomic<HMIDIOUT> outputHandle{nullptr};
    std::atomic<bool> outputClosing{false};
    // Short messages go out without the device mutex. Threads inside that path are counted, so
    // that a close waits for them before it resets the device, and a thread that sends a dump
    // in several buffers (counted in longSenders while it does) has no short message of another
    // thread go out between its buffers.
    std::atomic<int> shortSenders{0};
    std::atomic<int> longSenders{0};

    // False when construction stopped at a failed allocation: such a transport opens nothing
    // and sends nothing. (On the next line: the fields after it are the input's.)
    alignas(64) bool complete = false;

    // The input callback's own (and openInput's, before the device opens): a buffer of the
    // message under way did not fit the ring, so its later buffers are dropped too; and the
    // push thread has yet to be told to drop what it assembled of such a message.
    bool droppingMessage = false;
    bool cutShortOwed = false;
    // Just before midiInStart, on TMIDITransport::clockMicroseconds(): where the system's WinMM
    // tells no finer time, the callback's dwParam2 counts from about then.
    std::atomic<qint64> inputStartTime{0};

    // Input buffers whose record did not fit the ring, one bit per header index. The callback
    // may neither lock nor call WinMM, so the push thread queues them again.
    std::atomic<std::uint64_t> orphanedInputBuffers{0};

    // The devices that are open, as the port thread watches them: the handle, the identity the
    // port had when it was opened, and whether its loss has been told. Under watchMutex.
    std::mutex watchMutex;
    HMIDIIN watchedInput = nullptr;
    HMIDIOUT watchedOutput = nullptr;
    QUuid watchedPort[2];
    bool lossTold[2] = {false, false};
    bool watching = false; // registered for the layer's notices of device changes
    // The open devices' index and name, for the presence poll where WinMM tells nothing of
    // devices that leave (see TWinMIDI::pollPresence).
    UINT watchedIndex[2] = {0, 0};
    QString watchedName[2];
    // How often the presence poll looks (0: not at all; the layer's notices serve instead).
    int presencePollMs = 0;
    bool presenceQuit = false;
    std::condition_variable presenceWake;
    std::thread presenceThread;

    // Diagnostics.
    std::atomic<unsigned long> lostRecords{0};
    std::atomic<unsigned long> lostBytes{0};
    std::atomic<unsigned long> buffersQueued{0};  // midiInAddBuffer calls
    std::atomic<unsigned long> wrappedRecords{0}; // long records parsed from the local copy
    // The losses logged so far, and when; the push thread's own (and closeInput's, after it).
    unsigned long loggedRecords = 0;
    unsigned long loggedBytes = 0;
    qint64 lossLoggedAt = 0;
    // What the device lost before it could hand it to us, on inputs closed since; and why the
    // latest such loss happened (a static text, null if none).
    std::atomic<unsigned long> deviceLostRecords{0};
    std::atomic<unsigned long> deviceLostBytes{0};
    std::atomic<const char*> deviceLossReason{nullptr};

    // The index of an input header of this block, or -1 for any other address.
    int inputHeaderIndex(const void* header) const
    {
        if (!inputHeaders)
            return -1;
        const auto address = reinterpret_cast<std::uintptr_t>(header);
        const auto first = reinterpret_cast<std::uintptr_t>(inputHeaders);
        if (address < first)
            return -1;
        const std::uintptr_t offset = address - first;
        if (offset % sizeof(MIDIHDR) != 0 || offset / sizeof(MIDIHDR) >= kInputBuffers)
            return -1;
        return static_cast<int>(offset / sizeof(MIDIHDR));
    }
};

