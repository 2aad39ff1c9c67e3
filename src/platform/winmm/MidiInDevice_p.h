#pragma once
// One open WinMM input: the buffer queue, the parser that turns incoming bytes into short
// messages and filled System Exclusive buffers, and the thread that calls the application back.

#include "platform/backends/Backend_p.h"
#include "platform/winmm/winmm_p.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tq3::winmm {

class MidiInDevice final : public tq3::backend::IInputSink
{
public:
    MidiInDevice(HMIDIIN handle, int index, DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
    ~MidiInDevice() override;

    MidiInDevice(const MidiInDevice&) = delete;
    MidiInDevice& operator=(const MidiInDevice&) = delete;

    int index() const { return m_index; }

    // Opens the backend's input and starts the callback thread (MIM_OPEN is its first call).
    MMRESULT open(tq3::backend::IBackend& backend);

    MMRESULT addBuffer(MIDIHDR* header);
    MMRESULT start();
    MMRESULT stop();
    MMRESULT reset();
    // Refuses while buffers are queued; afterwards every other call finds the device closed.
    MMRESULT beginClose();
    // Closes the backend's input, sends MIM_CLOSE and ends the callback thread.
    void finishClose();
    bool closing() const;

    // tq3midiInSetPump and tq3midiInPump.
    MMRESULT setPump(HANDLE event);
    MMRESULT pump(std::size_t bytes, bool* more);
    MMRESULT pumpIdle();
    // The calling thread gets back the processors it may use if a pumpIdle() of `handle` held it
    // (after every pump, the handle open or not).
    static void releaseHold(HMIDIIN handle);

    std::uint64_t lostBytes() const;
    // When the latest midiInStart took effect, which dwParam2 counts from (for tests).
    std::int64_t startTime() const;
    // The backend lost the device: nothing more arrives.
    bool lost() const;
    std::uint64_t lostBytesUnstarted() const;
    // What was lost after the input started (the backend's losses and bytes with no buffer to
    // go into), and why the latest loss happened.
    void loss(std::uint64_t* messages, std::uint64_t* bytes, const char** reason) const;

    // Inside a callback of `handle` on this thread: the time the backend gave for what it
    // calls back (for a System Exclusive buffer, its last byte), on
    // platform::monotonicMicroseconds()'s clock. False elsewhere, and for callbacks of no
    // message (open, close).
    static bool callbackTime(HMIDIIN handle, std::int64_t* time);

    // tq3::backend::IInputSink
    void receive(const std::uint8_t* bytes, std::size_t length, std::int64_t time) override;
    void lost(std::uint64_t messages, std::uint64_t bytes, bool cut, const char* reason) override;
    void failed() override;

private:
    struct Event
    {
        UINT msg;
        DWORD_PTR param1;
        DWORD_PTR param2;
        std::int64_t time; // see callbackTime(); 0 for none
    };

    void run();
    // Queues a callback; wake() then lets the callback thread make it.
    void post(UINT msg, DWORD_PTR param1, DWORD_PTR param2, std::int64_t time = 0);
    void wake();
    // Makes the queued callbacks on this thread until none is left.
    void deliverAll(std::unique_lock<std::mutex>& lock);
    // After posting on a backend's thread: makes the callbacks there when it may, else wakes
    // the callback thread.
    void deliverPosted(std::unique_lock<std::mutex>& lock);
    void waitDelivered(std::unique_lock<std::mutex>& lock);
    bool onCallbackThread() const;
    // Keeps the backend's port from closing while a call outside the lock uses it; false when
    // it is closing. Tells whether the input is pumped.
    bool enterPort(bool* pumped = nullptr);
    void leavePort();
    void leavePortLocked();

    // Times are microseconds on platform::monotonicMicroseconds()'s clock; the application's
    // dwParam2 is milliseconds since midiInStart, as WinMM's.
    DWORD sinceStart(std::int64_t time) const;
    void resetParser();
    void feed(std::uint8_t b, std::int64_t time);
    void sysexBytes(const std::uint8_t* bytes, std::size_t length, std::int64_t time);
    void endSysex(UINT msg, std::int64_t time);
    // dwParam2 from `time`; the time of its last byte for a buffer that holds any.
    void returnHead(UINT msg, std::int64_t time);
    void postShort(UINT msg, const std::uint8_t* bytes, int length, std::int64_t time);

    const HMIDIIN m_handle;
    const int m_index;
    const MIDIINPROC m_callback;
    const DWORD_PTR m_instance;

    std::unique_ptr<tq3::backend::IInputPort> m_port;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;      // the callback thread: events to deliver, or quit
    std::condition_variable m_delivered; // callers waiting for their events to be delivered
    std::deque<MIDIHDR*> m_queue;
    // Callbacks to make, and the batch being made: swapped, both keep their storage, so that
    // the steady state allocates nothing.
    std::vector<Event> m_events;
    std::vector<Event> m_batch;
    int m_deliveryWaiters = 0; // callers in waitDelivered(): only they need m_delivered
    std::uint64_t m_posted = 0;
    std::uint64_t m_deliveredCount = 0;
    bool m_quit = false;
    bool m_closing = false;
    bool m_started = false;
    bool m_failed = false;
    std::int64_t m_startTime = 0;
    std::int64_t m_lastTime = 0;      // of the latest bytes received: times never go back
    std::uint64_t m_lost = 0;         // every byte lost, from the open on
    std::uint64_t m_lostStarted = 0;  // of them, those lost while started
    std::uint64_t m_lostMessages = 0; // messages lost whole while started
    const char* m_lossReason = nullptr;

    // Parser state.
    bool m_inSysex = false;
    bool m_sysexReturned = false; // buffers of the message under way went to the application
    bool m_sysexBroken = false;   // and then it lost bytes
    bool m_owesError = false;     // a broken message ended with no buffer to report it in
    bool m_droppingCut = false;   // the backend cut a message: its data bytes are dropped
    std::uint8_t m_running = 0;
    std::uint8_t m_msg[3] = {};
    int m_have = 0;
    int m_need = 0;
    std::int64_t m_headTime = 0; // when the first byte went into the buffer at the queue's head
    std::int64_t m_headLast = 0; // and the last one
    DWORD m_headFill = 0;        // bytes in that buffer so far

    bool m_directDelivery = false; // callbacks may be made on the backend's input thread
    bool m_pumped = false;         // the backend calls us only inside pump()
    int m_portUsers = 0;           // see enterPort()
    std::condition_variable m_portIdle;
    bool m_delivering = false;     // a thread is making callbacks
    std::thread::id m_deliverer;   // which one

    std::thread m_thread;
    std::thread::id m_threadId;
};

} // namespace tq3::winmm
