#pragma once
// One open WinMM output: the queue of long messages and the thread that sends them, short
// messages in order with them, and the reset that leaves the wire clean.

#include "platform/backends/Backend_p.h"
#include "platform/winmm/MidiBytes_p.h"
#include "platform/winmm/winmm_p.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tq3::winmm {

class MidiOutDevice
{
public:
    MidiOutDevice(HMIDIOUT handle, int index, DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
    ~MidiOutDevice();

    MidiOutDevice(const MidiOutDevice&) = delete;
    MidiOutDevice& operator=(const MidiOutDevice&) = delete;

    int index() const { return m_index; }

    // Opens the backend's output and starts the sending thread (MOM_OPEN is its first call).
    MMRESULT open(tq3::backend::IBackend& backend);

    MMRESULT shortMsg(DWORD message);
    MMRESULT longMsg(MIDIHDR* header);
    MMRESULT reset();
    // Refuses while long messages are queued; afterwards every other call finds it closed.
    MMRESULT beginClose();
    // Lets what is left go out, sends MOM_CLOSE, ends the thread and closes the backend's output.
    void finishClose();
    bool closing() const;
    // The backend lost the device: every send fails with MIDIERR_NODEVICE.
    bool lost() const;
    // What the backend's port says of its pace; 0 once closed.
    double bytesPerSecond() const;

private:
    struct ShortSend
    {
        std::uint8_t bytes[3] = {};
        int length = 0;
        bool done = false;
        MMRESULT result = MMSYSERR_NOERROR;
    };
    struct Item
    {
        MIDIHDR* header = nullptr;      // a long message, or
        ShortSend* shortSend = nullptr; // a short one whose caller waits
    };
    struct Event
    {
        UINT msg;
        DWORD_PTR param1;
    };

    void run();
    MMRESULT sendNow(std::unique_lock<std::mutex>& lock, const std::uint8_t* bytes,
                     std::size_t length, const Item& item);
    MMRESULT settle(const std::uint8_t* bytes, std::size_t length, MMRESULT result,
                    bool cancelled);
    void giveBack(const Item& item, MMRESULT result);
    void post(UINT msg, DWORD_PTR param1);
    void waitDelivered(std::unique_lock<std::mutex>& lock);
    bool onSendingThread() const;
    bool longMessageQueued() const;

    const HMIDIOUT m_handle;
    const int m_index;
    const MIDIOUTPROC m_callback;
    const DWORD_PTR m_instance;

    std::unique_ptr<tq3::backend::IOutputPort> m_port;

    std::mutex m_resetMutex; // one reset at a time
    mutable std::mutex m_mutex;
    std::condition_variable m_wake; // the sending thread
    std::condition_variable m_idle; // callers: a send finished, events delivered
    std::deque<Item> m_queue;
    // Swapped with the sending thread's batch, so that both keep their room: posting a
    // callback costs no allocation once they have grown.
    std::vector<Event> m_events;
    std::uint64_t m_posted = 0;
    std::uint64_t m_deliveredCount = 0;
    bool m_busy = false;            // a send is under way (on the thread or a caller's)
    MIDIHDR* m_sending = nullptr;   // the long message under way
    bool m_cancelRequested = false; // the send under way is being cancelled by a reset
    bool m_resetting = false;       // no new send starts
    bool m_quit = false;
    std::atomic<bool> m_closing{false}; // set under m_mutex; read without it by closing()
    bool m_sysexCut = false; // a cancelled send may have stopped inside System Exclusive
    // The error of a send that failed (not one a reset cut short): until the next reset nothing
    // more is sent, and every call is refused with it. A long message's own call had returned
    // long before, so this is how its failure is told.
    MMRESULT m_failure = MMSYSERR_NOERROR;
    OutputStreamState m_wire;         // what has gone out
    std::uint8_t m_queuedRunning = 0; // running status after the last message handed to us

    std::thread m_thread;
    std::thread::id m_threadId;
};

} // namespace tq3::winmm
