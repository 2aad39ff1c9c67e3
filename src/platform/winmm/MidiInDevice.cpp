#include "platform/winmm/MidiInDevice_p.h"

#include "platform/winmm/HeaderFlags_p.h"
#include "platform/winmm/MidiBytes_p.h"
#include "platform/winmm/WinMMLayer_p.h"

#include "platform/backends/MonotonicClock_p.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>

#include <pthread.h>
#include <sched.h>

using namespace tq3::win;

namespace tq3::winmm {

// The length that a queued buffer had when it was queued: the layer never writes beyond it,
// whatever the application does to the header meanwhile.
static constexpr int kQueuedLength = 0;

MidiInDevice::MidiInDevice(HMIDIIN handle, int index, DWORD_PTR callback, DWORD_PTR instance,
                           DWORD flags)
    : m_handle(handle), m_index(index), m_callback((flags & CALLBACK_TYPEMASK) == CALLBACK_FUNCTION
                                                       ? reinterpret_cast<MIDIINPROC>(callback)
                                                       : nullptr),
      m_instance(instance), m_startTime(platform::monotonicMicroseconds())
{
}

namespace {

// The callback being made on this thread, for callbackTime().
struct CallbackInProgress
{
    HMIDIIN handle = nullptr;
    std::int64_t time = 0;
};
thread_local CallbackInProgress t_callback;

} // namespace

bool MidiInDevice::callbackTime(HMIDIIN handle, std::int64_t* time)
{
    if (!handle || t_callback.handle != handle || t_callback.time == 0)
        return false;
    *time = t_callback.time;
    return true;
}

MidiInDevice::~MidiInDevice()
{
    m_port.reset();
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

MMRESULT MidiInDevice::open(tq3::backend::IBackend& backend)
{
    if (m_callback) {
        try {
            m_thread = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            return MMSYSERR_NOMEM;
        }
    }
    std::unique_ptr<tq3::backend::IInputPort> port;
    const MMRESULT result = backend.openInput(m_index, this, &port);
    if (result != MMSYSERR_NOERROR || !port)
        return result != MMSYSERR_NOERROR ? result : MMSYSERR_ERROR;
    std::lock_guard lock(m_mutex);
    m_port = std::move(port);
    m_directDelivery = backend.callbacksOnInputThreads();
    post(MIM_OPEN, 0, 0);
    wake();
    return MMSYSERR_NOERROR;
}

void MidiInDevice::run()
{
    std::unique_lock lock(m_mutex);
    m_threadId = std::this_thread::get_id();
    for (;;) {
        m_wake.wait(lock, [this] { return (!m_events.empty() && !m_delivering) || m_quit; });
        if (!m_events.empty() && !m_delivering) {
            deliverAll(lock);
            continue;
        }
        if (m_events.empty() && !m_delivering)
            break; // quit, and everything delivered
    }
}

void MidiInDevice::deliverAll(std::unique_lock<std::mutex>& lock)
{
    m_delivering = true;
    m_deliverer = std::this_thread::get_id();
    std::vector<Event>& batch = m_batch; // one deliverer at a time
    while (!m_events.empty()) {
        batch.swap(m_events);
        lock.unlock();
        for (const Event& e : batch) {
            // Saved and put back: an application's callback may call back another input's.
            const CallbackInProgress outer = t_callback;
            t_callback = {m_handle, e.time};
            m_callback(m_handle, e.msg, m_instance, e.param1, e.param2);
            t_callback = outer;
        }
        lock.lock();
        m_deliveredCount += batch.size();
        batch.clear();
        if (m_deliveryWaiters > 0)
            m_delivered.notify_all();
    }
    m_delivering = false;
    m_deliverer = std::thread::id();
    // Only a quitting callback thread waits for this; woken every time, the idle one would
    // wake once for every delivery made on the backend's thread.
    if (m_quit)
        m_wake.notify_one();
}

void MidiInDevice::post(UINT msg, DWORD_PTR param1, DWORD_PTR param2, std::int64_t time)
{
    if (!m_callback)
        return;
    m_events.push_back({msg, param1, param2, time});
    ++m_posted;
}

void MidiInDevice::wake()
{
    if (!m_events.empty())
        m_wake.notify_one();
}

bool MidiInDevice::onCallbackThread() const
{
    const auto self = std::this_thread::get_id();
    return m_callback && (self == m_threadId || (m_delivering && self == m_deliverer));
}

// Stop, reset and close return only when the application has been told about every buffer they
// gave back, so that it may unprepare and free them at once. From inside the callback that
// cannot be waited for; there the calls return before their callbacks are made.
void MidiInDevice::waitDelivered(std::unique_lock<std::mutex>& lock)
{
    if (onCallbackThread())
        return;
    const std::uint64_t target = m_posted;
    ++m_deliveryWaiters;
    m_delivered.wait(lock, [&] { return m_deliveredCount >= target; });
    --m_deliveryWaiters;
}

DWORD MidiInDevice::sinceStart(std::int64_t time) const
{
    // A backend's stamp may lie a little before the start that let its bytes in.
    return time > m_startTime ? static_cast<DWORD>((time - m_startTime) / 1000) : 0;
}

MMRESULT MidiInDevice::addBuffer(MIDIHDR* header)
{
    std::lock_guard lock(m_mutex);
    if (m_closing)
        return MMSYSERR_INVALHANDLE;
    const DWORD flags = flagsOf(header).load(std::memory_order_acquire);
    if (!(flags & MHDR_PREPARED))
        return MIDIERR_UNPREPARED;
    if (flags & MHDR_INQUEUE)
        return MIDIERR_STILLPLAYING;
    if (const MMRESULT r = checkBuffer(header))
        return r;
    if (const MMRESULT r = claimForQueue(header))
        return r;
    // Atomic: the application may read the count of a queued buffer (see sysexBytes).
    std::atomic_ref<DWORD>(header->dwBytesRecorded).store(0, std::memory_order_relaxed);
    header->dwReserved[kQueuedLength] = header->dwBufferLength;
    m_queue.push_back(header);
    if (m_owesError) {
        // A message that broke while no buffer was queued: this one, empty, says so.
        m_owesError = false;
        returnHead(MIM_LONGERROR, platform::monotonicMicroseconds());
        wake();
    }
    return MMSYSERR_NOERROR;
}

MMRESULT MidiInDevice::start()
{
    std::lock_guard lock(m_mutex);
    if (m_closing)
        return MMSYSERR_INVALHANDLE;
    if (m_failed)
        return MMSYSERR_NODRIVER; // the backend lost the device
    if (!m_started) {
        m_started = true;
        m_startTime = platform::monotonicMicroseconds();
        resetParser();
    }
    return MMSYSERR_NOERROR;
}

MMRESULT MidiInDevice::stop()
{
    std::unique_lock lock(m_mutex);
    if (m_closing)
        return MMSYSERR_INVALHANDLE;
    const std::int64_t time = platform::monotonicMicroseconds();
    m_started = false;
    // Only a partly filled buffer comes back; empty ones stay queued.
    if (!m_queue.empty() && m_headFill > 0)
        returnHead(MIM_LONGDATA, time);
    resetParser();
    wake();
    waitDelivered(lock);
    return MMSYSERR_NOERROR;
}

MMRESULT MidiInDevice::reset()
{
    std::unique_lock lock(m_mutex);
    if (m_closing)
        return MMSYSERR_INVALHANDLE;
    const std::int64_t time = platform::monotonicMicroseconds();
    m_started = false;
    while (!m_queue.empty())
        returnHead(MIM_LONGDATA, time);
    resetParser();
    wake();
    waitDelivered(lock);
    return MMSYSERR_NOERROR;
}

MMRESULT MidiInDevice::beginClose()
{
    std::lock_guard lock(m_mutex);
    if (m_closing)
        return MMSYSERR_INVALHANDLE;
    if (!m_queue.empty())
        return MIDIERR_STILLPLAYING;
    // The callback thread cannot wait for its own end.
    if (onCallbackThread())
        return MMSYSERR_ERROR;
    m_closing = true;
    m_started = false;
    return MMSYSERR_NOERROR;
}

bool MidiInDevice::enterPort(bool* pumped)
{
    std::lock_guard lock(m_mutex);
    if (m_closing || !m_port)
        return false;
    ++m_portUsers;
    if (pumped)
        *pumped = m_pumped;
    return true;
}

void MidiInDevice::leavePort()
{
    std::lock_guard lock(m_mutex);
    leavePortLocked();
}

void MidiInDevice::leavePortLocked()
{
    if (--m_portUsers == 0)
        m_portIdle.notify_all();
}

namespace {

void setPumpEvent(void* event)
{
    SetEvent(static_cast<HANDLE>(event));
}

// A pumping thread that waits is kept on the processor of the thread that will wake it (see
// IInputPort::notifyingProcessor) and, when that thread is a real-time one, runs real-time
// where the process may, so that ordinary work there does not delay its wake-up; what it may run on and how it is scheduled otherwise
// is put back as soon as it has pumped, so that the application's code never runs held to one
// processor or ahead of every ordinary thread (nor threads that it starts, which would inherit
// that). Real time thus lasts from a wait to the end of the pump after it: one pump's callbacks.
struct Placement
{
    HMIDIIN handle = nullptr; // held for this input; none: not held
    cpu_set_t wide;
    bool pinned = false;   // `wide` is to be put back
    bool realTime = false; // the policy below is to be put back
    int policy = SCHED_OTHER;
    sched_param param{};
};
thread_local Placement t_placement;

void release(HMIDIIN handle)
{
    if (!t_placement.handle || t_placement.handle != handle)
        return;
    if (t_placement.realTime)
        pthread_setschedparam(pthread_self(), t_placement.policy, &t_placement.param);
    if (t_placement.pinned)
        pthread_setaffinity_np(pthread_self(), sizeof t_placement.wide, &t_placement.wide);
    t_placement = Placement();
}

void holdOn(HMIDIIN handle, int processor, bool realTime)
{
    if (t_placement.handle && t_placement.handle != handle)
        release(t_placement.handle);
    if (!t_placement.handle) {
        t_placement.handle = handle;
        t_placement.pinned =
            pthread_getaffinity_np(pthread_self(), sizeof t_placement.wide, &t_placement.wide) == 0;
        // A thread the application already made real-time keeps what it chose.
        if (realTime &&
            pthread_getschedparam(pthread_self(), &t_placement.policy, &t_placement.param) == 0 &&
            t_placement.policy == SCHED_OTHER) {
            sched_param rt{};
            rt.sched_priority = sched_get_priority_min(SCHED_FIFO);
            t_placement.realTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0;
        }
    }
    if (!t_placement.pinned)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    if (processor >= 0 && processor < CPU_SETSIZE && CPU_ISSET(processor, &t_placement.wide))
        CPU_SET(processor, &one);
    else
        one = t_placement.wide; // where the notifier runs is not known: anywhere it may
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

} // namespace

MMRESULT MidiInDevice::setPump(HANDLE event)
{
    if (!event)
        return MMSYSERR_INVALPARAM;
    if (!enterPort())
        return MMSYSERR_INVALHANDLE;
    {
        // Before the switch: what the first pump passes on is called back right there.
        std::lock_guard lock(m_mutex);
        if (m_pumped) {
            leavePortLocked();
            return MMSYSERR_ALLOCATED; // one event, set once
        }
        m_pumped = true;
    }
    // Without the lock: the port's own thread may be passing input on, and it is waited for.
    const bool switched = m_port->deliverOnPump(&setPumpEvent, event);
    if (!switched) {
        std::lock_guard lock(m_mutex);
        m_pumped = false;
    }
    leavePort();
    return switched ? MMSYSERR_NOERROR : MMSYSERR_NOTSUPPORTED;
}

MMRESULT MidiInDevice::pump(std::size_t bytes, bool* more)
{
    bool pumped = false;
    if (!enterPort(&pumped))
        return MMSYSERR_INVALHANDLE;
    const bool waiting = pumped && m_port->pump(bytes);
    leavePort();
    if (more)
        *more = waiting;
    return pumped ? MMSYSERR_NOERROR : MMSYSERR_NOTSUPPORTED;
}

void MidiInDevice::releaseHold(HMIDIIN handle)
{
    release(handle);
}

MMRESULT MidiInDevice::pumpIdle()
{
    bool pumped = false;
    if (!enterPort(&pumped))
        return MMSYSERR_INVALHANDLE;
    const int processor = pumped ? m_port->notifyingProcessor() : -1;
    const bool realTime = pumped && m_port->notifiesFromRealTime();
    leavePort();
    if (!pumped)
        return MMSYSERR_NOTSUPPORTED;
    holdOn(m_handle, processor, realTime);
    return MMSYSERR_NOERROR;
}

void MidiInDevice::finishClose()
{
    release(m_handle); // a pumping thread that closes its own input
    {
        // Closing has begun, so no pump starts any more; one under way ends first.
        std::unique_lock lock(m_mutex);
        m_portIdle.wait(lock, [this] { return m_portUsers == 0; });
    }
    m_port.reset(); // from here on the backend delivers nothing
    {
        std::lock_guard lock(m_mutex);
        post(MIM_CLOSE, 0, 0);
        m_quit = true;
        wake();
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool MidiInDevice::closing() const
{
    std::lock_guard lock(m_mutex);
    return m_closing;
}

std::uint64_t MidiInDevice::lostBytes() const
{
    std::lock_guard lock(m_mutex);
    return m_lost;
}

std::int64_t MidiInDevice::startTime() const
{
    std::lock_guard lock(m_mutex);
    return m_startTime;
}

std::uint64_t MidiInDevice::lostBytesUnstarted() const
{
    std::lock_guard lock(m_mutex);
    return m_lost - m_lostStarted;
}

void MidiInDevice::loss(std::uint64_t* messages, std::uint64_t* bytes, const char** reason) const
{
    std::lock_guard lock(m_mutex);
    *messages = m_lostMessages;
    *bytes = m_lostStarted;
    *reason = m_lossReason ? m_lossReason : "";
}

void MidiInDevice::lost(std::uint64_t messages, std::uint64_t bytes, bool cut, const char* reason)
{
    std::unique_lock lock(m_mutex);
    if (m_closing)
        return;
    m_lost += bytes;
    if (!m_started)
        return; // as for bytes that arrive before the start: no message of the application's
    m_lostStarted += bytes;
    m_lostMessages += messages;
    m_lossReason = reason;
    if (cut && m_inSysex) {
        // Ended as one cut short, which the application counts; with nothing of it in the
        // application's hands, nobody would, so it is counted here.
        if (!m_sysexReturned && m_headFill == 0)
            ++m_lostMessages;
        endSysex(MIM_LONGERROR, std::max(m_lastTime, platform::monotonicMicroseconds()));
        m_droppingCut = true;
    }
    deliverPosted(lock);
}

void MidiInDevice::deliverPosted(std::unique_lock<std::mutex>& lock)
{
    if (m_events.empty())
        return;
    // A pumping thread is the application's own, in no call of the layer's.
    if ((m_directDelivery || m_pumped) && !m_delivering)
        deliverAll(lock);
    else
        wake();
}

void MidiInDevice::failed()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_failed)
            return;
        m_failed = true;
    }
    tq3::winmm::notifyDevicesChanged();
}

bool MidiInDevice::lost() const
{
    std::lock_guard lock(m_mutex);
    // The port goes only after closing has begun, which takes this lock.
    return m_failed || (!m_closing && m_port && m_port->lost());
}

void MidiInDevice::receive(const std::uint8_t* bytes, std::size_t length, std::int64_t time)
{
    // A buffer's worth at a time, with the lock let go in between: the application hears of each
    // buffer as it fills and can queue it again while the rest is parsed. Parsed in one go, a
    // piece longer than all queued buffers together would use them all up before the first
    // callback, and the rest would be lost however fast the application is.
    constexpr std::size_t kSlice = 4096;
    for (std::size_t done = 0; done < length;) {
        const std::size_t n = std::min(kSlice, length - done);
        const std::uint8_t* const slice = bytes + done;
        std::unique_lock lock(m_mutex);
        if (m_closing)
            return;
        if (!m_started) {
            m_lost += length - done;
            return;
        }
        time = std::max(time, m_lastTime);
        m_lastTime = time;
        std::size_t i = 0;
        while (i < n) {
            if (m_droppingCut && !isStatus(slice[i])) {
                // The rest of a message the backend cut: no use, and no stray data either.
                const std::size_t run = 1 + dataBytesAtStart(slice + i + 1, n - i - 1);
                m_lost += run;
                m_lostStarted += run;
                i += run;
                continue;
            }
            if (!isRealTime(slice[i]))
                m_droppingCut = false;
            if (m_inSysex && !isStatus(slice[i])) {
                const std::size_t run = 1 + dataBytesAtStart(slice + i + 1, n - i - 1);
                sysexBytes(slice + i, run, time);
                i += run;
                continue;
            }
            feed(slice[i++], time);
        }
        done += n;
        deliverPosted(lock);
    }
}

void MidiInDevice::resetParser()
{
    m_inSysex = false;
    m_sysexReturned = false;
    m_sysexBroken = false;
    m_owesError = false;
    m_droppingCut = false;
    m_running = 0;
    m_have = m_need = 0;
}

void MidiInDevice::feed(std::uint8_t b, std::int64_t time)
{
    if (isRealTime(b)) {
        // Real-time bytes may come anywhere, even inside System Exclusive, and change nothing.
        postShort(MIM_DATA, &b, 1, time);
        return;
    }
    if (m_inSysex) {
        if (b == kSysexEnd) {
            sysexBytes(&b, 1, time);
            endSysex(MIM_LONGDATA, time);
            return;
        }
        // Any other status byte cuts the message short: its buffer comes back as an error.
        endSysex(MIM_LONGERROR, time);
    }
    if (!isStatus(b)) {
        if (m_need == 0) {
            if (m_running == 0) {
                postShort(MIM_ERROR, &b, 1, time); // a data byte that belongs to no message
                return;
            }
            m_msg[0] = m_running;
            m_have = 1;
            m_need = messageLength(m_running);
        }
        m_msg[m_have++] = b;
        if (m_have == m_need) {
            postShort(MIM_DATA, m_msg, m_have, time);
            m_have = m_need = 0;
        }
        return;
    }
    if (m_have > 0)
        postShort(MIM_ERROR, m_msg, m_have, time); // a message cut short by a status byte
    m_have = m_need = 0;
    m_running = b < 0xF0 ? b : 0;
    if (b == kSysexStart) {
        m_inSysex = true;
        sysexBytes(&b, 1, time);
        return;
    }
    if (b == kSysexEnd) {
        postShort(MIM_ERROR, &b, 1, time); // an end without a start
        return;
    }
    const int length = messageLength(b);
    if (length == 1) {
        postShort(MIM_DATA, &b, 1, time);
        return;
    }
    m_msg[0] = b;
    m_have = 1;
    m_need = length;
}

// The end of a System Exclusive message. When the application already holds buffers of it, one
// that was cut short or that lost bytes for want of a buffer comes back as an error even with
// its current buffer empty, so that the application drops what it has rather than join the next
// message onto it; with no buffer queued to say so, the next one queued says it.
void MidiInDevice::endSysex(UINT msg, std::int64_t time)
{
    m_inSysex = false;
    const bool held = m_sysexReturned;
    m_sysexReturned = false;
    if (m_sysexBroken) {
        m_sysexBroken = false;
        msg = MIM_LONGERROR;
    }
    if (m_queue.empty()) {
        m_owesError = m_owesError || (held && msg == MIM_LONGERROR);
        return;
    }
    if (m_headFill > 0)
        returnHead(msg, m_headTime);
    else if (held && msg == MIM_LONGERROR)
        returnHead(msg, time);
}

void MidiInDevice::sysexBytes(const std::uint8_t* bytes, std::size_t length, std::int64_t time)
{
    while (length > 0) {
        // Bytes lost after the application got part of the message leave a hole in it: the rest
        // is no use either. (Lost before, the rest still comes, as from WinMM.)
        if (m_sysexBroken || m_queue.empty()) {
            m_sysexBroken = m_sysexReturned;
            m_lost += length;
            m_lostStarted += length;
            m_lossReason = "no input buffer was free for it";
            return;
        }
        MIDIHDR* head = m_queue.front();
        const DWORD capacity = static_cast<DWORD>(head->dwReserved[kQueuedLength]);
        if (m_headFill == 0)
            m_headTime = time;
        m_headLast = time;
        const std::size_t n = std::min<std::size_t>(length, capacity - m_headFill);
        std::memcpy(head->lpData + m_headFill, bytes, n);
        m_headFill += static_cast<DWORD>(n);
        // Kept up to date while the buffer is queued, so that the application can tell how
        // much of a long message has arrived before the buffer comes back.
        std::atomic_ref<DWORD>(head->dwBytesRecorded).store(m_headFill, std::memory_order_relaxed);
        bytes += n;
        length -= n;
        if (m_headFill == capacity) {
            returnHead(MIM_LONGDATA, m_headTime);
            m_sysexReturned = true;
        }
    }
}

void MidiInDevice::returnHead(UINT msg, std::int64_t time)
{
    MIDIHDR* head = m_queue.front();
    m_queue.pop_front();
    std::atomic_ref<DWORD>(head->dwBytesRecorded).store(m_headFill, std::memory_order_relaxed);
    const std::int64_t last = m_headFill > 0 ? m_headLast : time;
    m_headFill = 0;
    markDone(head);
    post(msg, reinterpret_cast<DWORD_PTR>(head), sinceStart(time), last);
}

void MidiInDevice::postShort(UINT msg, const std::uint8_t* bytes, int length, std::int64_t time)
{
    DWORD word = 0;
    for (int i = 0; i < length; ++i)
        word |= static_cast<DWORD>(bytes[i]) << (8 * i);
    post(msg, word, sinceStart(time), time);
}

} // namespace tq3::winmm
