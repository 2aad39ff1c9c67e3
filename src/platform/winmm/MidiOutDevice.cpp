#include "platform/winmm/MidiOutDevice_p.h"

#include "platform/winmm/HeaderFlags_p.h"

#include <algorithm>
#include <chrono>
#include <system_error>

using namespace tq3::win;

namespace tq3::winmm {

// The length of a long message as it was queued (the application must not change a queued
// header; this keeps the layer within the buffer even if it does).
static constexpr int kQueuedLength = 0;

MidiOutDevice::MidiOutDevice(HMIDIOUT handle, int index, DWORD_PTR callback, DWORD_PTR instance,
                             DWORD flags)
    : m_handle(handle), m_index(index), m_callback((flags & CALLBACK_TYPEMASK) == CALLBACK_FUNCTION
                                                       ? reinterpret_cast<MIDIOUTPROC>(callback)
                                                       : nullptr),
      m_instance(instance)
{
}

MidiOutDevice::~MidiOutDevice()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
        m_queue.clear(); // only when open failed halfway; finishClose drains the queue first
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    m_port.reset();
}

MMRESULT MidiOutDevice::open(tq3::backend::IBackend& backend)
{
    std::unique_ptr<tq3::backend::IOutputPort> port;
    const MMRESULT result = backend.openOutput(m_index, &port);
    if (result != MMSYSERR_NOERROR || !port)
        return result != MMSYSERR_NOERROR ? result : MMSYSERR_ERROR;
    m_port = std::move(port);
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return MMSYSERR_NOMEM;
    }
    std::lock_guard lock(m_mutex);
    post(MOM_OPEN, 0);
    return MMSYSERR_NOERROR;
}

void MidiOutDevice::post(UINT msg, DWORD_PTR param1)
{
    if (!m_callback)
        return;
    m_events.push_back({msg, param1});
    ++m_posted;
    m_wake.notify_all();
}

bool MidiOutDevice::onSendingThread() const
{
    return std::this_thread::get_id() == m_threadId;
}

void MidiOutDevice::waitDelivered(std::unique_lock<std::mutex>& lock)
{
    if (onSendingThread())
        return;
    const std::uint64_t target = m_posted;
    m_idle.wait(lock, [&] { return m_deliveredCount >= target; });
}

bool MidiOutDevice::longMessageQueued() const
{
    if (m_sending)
        return true;
    return std::any_of(m_queue.begin(), m_queue.end(),
                       [](const Item& item) { return item.header != nullptr; });
}

void MidiOutDevice::run()
{
    std::unique_lock lock(m_mutex);
    m_threadId = std::this_thread::get_id();
    std::vector<Event> batch;
    for (;;) {
        m_wake.wait(lock, [this] {
            return !m_events.empty() || (!m_queue.empty() && !m_busy && !m_resetting) ||
                   (m_quit && m_queue.empty() && !m_busy);
        });
        if (!m_events.empty()) {
            batch.swap(m_events);
            lock.unlock();
            for (const Event& e : batch)
                m_callback(m_handle, e.msg, m_instance, e.param1, 0);
            lock.lock();
            m_deliveredCount += batch.size();
            batch.clear();
            m_idle.notify_all();
            continue;
        }
        if (m_queue.empty() || m_busy || m_resetting) {
            if (m_quit && m_queue.empty() && !m_busy)
                break;
            continue;
        }
        const Item item = m_queue.front();
        m_queue.pop_front();
        if (m_failure != MMSYSERR_NOERROR)
            giveBack(item, m_failure);
        else if (item.header)
            sendNow(lock, reinterpret_cast<const std::uint8_t*>(item.header->lpData),
                    static_cast<std::size_t>(item.header->dwReserved[kQueuedLength]), item);
        else
            sendNow(lock, item.shortSend->bytes, static_cast<std::size_t>(item.shortSend->length),
                    item);
    }
}

// Sends one item with the lock released meanwhile, then files the outcome.
MMRESULT MidiOutDevice::sendNow(std::unique_lock<std::mutex>& lock, const std::uint8_t* bytes,
                                std::size_t length, const Item& item)
{
    m_busy = true;
    m_sending = item.header;
    m_cancelRequested = false;
    lock.unlock();
    MMRESULT result = m_port->send(bytes, length);
    lock.lock();
    result = settle(bytes, length, result, m_cancelRequested);
    m_busy = false;
    m_sending = nullptr;
    m_cancelRequested = false;
    giveBack(item, result);
    // The sending thread waits for this only with something queued behind the send, or to quit;
    // woken after every short message sent on the caller's thread, it would wake for nothing.
    if (!m_queue.empty() || m_quit)
        m_wake.notify_all();
    return result;
}

// Files what a send did, with the lock held: what is on the wire now (a reset silences it), and
// a failure, which stops every later send until a reset. Returns the send's result.
MMRESULT MidiOutDevice::settle(const std::uint8_t* bytes, std::size_t length, MMRESULT result,
                               bool cancelled)
{
    if (cancelled || result != MMSYSERR_NOERROR) {
        // How far a cancelled or failed send got is not known: if it may have stopped inside
        // System Exclusive, the reset ends the message; its notes are taken as sounding.
        if (m_wire.inSysex() || std::find(bytes, bytes + length, kSysexStart) != bytes + length)
            m_sysexCut = true;
    }
    if (cancelled)
        result = MIDIERR_NOTREADY;
    else if (result != MMSYSERR_NOERROR)
        m_failure = result;
    m_wire.feed(bytes, length);
    return result;
}

// Hands an item back: a long message's header done, a short message's caller woken with the
// result.
void MidiOutDevice::giveBack(const Item& item, MMRESULT result)
{
    if (item.header) {
        markDone(item.header);
        post(MOM_DONE, reinterpret_cast<DWORD_PTR>(item.header));
    } else if (item.shortSend) {
        item.shortSend->result = result;
        item.shortSend->done = true;
    }
    m_idle.notify_all();
}

MMRESULT MidiOutDevice::shortMsg(DWORD message)
{
    std::unique_lock lock(m_mutex);
    if (m_closing)
        return MMSYSERR_INVALHANDLE;
    if (m_port->lost())
        return MIDIERR_NODEVICE;
    if (m_failure != MMSYSERR_NOERROR)
        return m_failure;
    ShortSend s;
    std::uint8_t status = message & 0xFF;
    int dataFrom = 1; // where the data bytes start in the word
    if (!isStatus(status)) {
        // Running status: the word holds the data bytes only.
        if (m_queuedRunning == 0)
            return MMSYSERR_INVALPARAM;
        status = m_queuedRunning;
        dataFrom = 0;
    }
    s.length = messageLength(status);
    if (s.length == 0) // System Exclusive goes as a long message
        return MMSYSERR_INVALPARAM;
    s.bytes[0] = status;
    for (int i = 1; i < s.length; ++i) {
        const std::uint8_t data = (message >> (8 * (dataFrom + i - 1))) & 0xFF;
        if (isStatus(data))
            return MMSYSERR_INVALPARAM;
        s.bytes[i] = data;
    }
    if (status < 0xF0)
        m_queuedRunning = status;
    else if (!isRealTime(status))
        m_queuedRunning = 0;

    // The output callback may send: it runs between sends, so it goes ahead of the queue.
    const bool fromCallback = onSendingThread();
    if (fromCallback)
        m_idle.wait(lock, [this] { return !m_busy; });
    if (fromCallback || (!m_busy && m_queue.empty() && !m_resetting)) {
        const auto length = static_cast<std::size_t>(s.length);
        // A port that takes it at once is sent to with the lock held all along: nothing can come
        // between, a reset included, so there is nothing to mark under way or to cancel, and
        // the send takes this lock once instead of twice.
        unsigned result = MMSYSERR_NOERROR;
        if (m_port->trySend(s.bytes, length, &result))
            return settle(s.bytes, length, result, false);
        return sendNow(lock, s.bytes, length, Item{nullptr, &s});
    }
    // Behind long messages: in order, and the caller waits until it has gone out.
    m_queue.push_back(Item{nullptr, &s});
    m_wake.notify_all();
    m_idle.wait(lock, [&] { return s.done; });
    return s.result;
}

MMRESULT MidiOutDevice::longMsg(MIDIHDR* header)
{
    std::lock_guard lock(m_mutex);
    if (m_closing)
        return MMSYSERR_INVALHANDLE;
    if (m_port->lost())
        return MIDIERR_NODEVICE;
    if (m_failure != MMSYSERR_NOERROR)
        return m_failure;
    const DWORD flags = flagsOf(header).load(std::memory_order_acquire);
    if (!(flags & MHDR_PREPARED))
        return MIDIERR_UNPREPARED;
    if (flags & MHDR_INQUEUE)
        return MIDIERR_STILLPLAYING;
    if (const MMRESULT r = checkBuffer(header))
        return r;
    // Room for its MOM_DONE before anything can go out: sent at once below, a message whose
    // callback could not be posted would be told failed after its bytes had left.
    if (m_callback && m_events.size() == m_events.capacity())
        m_events.reserve(std::max<std::size_t>(16, 2 * m_events.capacity()));
    if (const MMRESULT r = claimForQueue(header))
        return r;
    header->dwReserved[kQueuedLength] = header->dwBufferLength;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(header->lpData);
    const std::size_t length = header->dwBufferLength;
    for (std::size_t i = 0; i < length; ++i) {
        // Only status bytes matter here.
        if ((i += dataBytesAtStart(bytes + i, length - i)) == length)
            break;
        const std::uint8_t b = bytes[i];
        if (b >= 0x80 && b < 0xF0)
            m_queuedRunning = b;
        else if (b >= 0xF0 && b <= 0xF7)
            m_queuedRunning = 0;
    }
    // With nothing ahead of it, a port that takes it at once gets it right here, as a short
    // message does: the bytes reach the backend without a switch to the sending thread, which
    // only makes the MOM_DONE callback (never made on the caller's thread). A send that fails
    // here is this call's answer, as for a short message: the header was never queued.
    if (!m_busy && m_queue.empty() && !m_resetting) {
        unsigned result = MMSYSERR_NOERROR;
        if (m_port->trySend(bytes, length, &result)) {
            const MMRESULT r = settle(bytes, length, result, false);
            if (r != MMSYSERR_NOERROR) {
                changeFlags(header, MHDR_INQUEUE, 0);
                return r;
            }
            giveBack(Item{header, nullptr}, r);
            return MMSYSERR_NOERROR;
        }
    }
    m_queue.push_back(Item{header, nullptr});
    m_wake.notify_all();
    return MMSYSERR_NOERROR;
}

MMRESULT MidiOutDevice::reset()
{
    std::lock_guard serial(m_resetMutex);
    std::unique_lock lock(m_mutex);
    if (m_closing)
        return MMSYSERR_INVALHANDLE;
    m_resetting = true;
    // Cut short what is under way. The backend may be between two sends when asked, so ask
    // until the send has returned. (Asked while idle, a port has nothing to cancel; a held
    // virtual port lets go, so the clean-up can go out.)
    do {
        if (m_busy)
            m_cancelRequested = true;
        lock.unlock();
        m_port->cancel();
        lock.lock();
    } while (m_busy &&
             !m_idle.wait_for(lock, std::chrono::milliseconds(1), [this] { return !m_busy; }));
    // Queued long messages come back, in order after the one that was under way; short
    // messages stay, to go after the clean-up.
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        if (it->header) {
            markDone(it->header);
            post(MOM_DONE, reinterpret_cast<DWORD_PTR>(it->header));
            it = m_queue.erase(it);
        } else {
            ++it;
        }
    }

    const std::vector<std::uint8_t> cleanUp = m_wire.cleanUp(m_sysexCut);
    m_sysexCut = false;
    m_queuedRunning = 0;
    if (!cleanUp.empty()) {
        m_busy = true;
        lock.unlock();
        m_port->send(cleanUp.data(), cleanUp.size());
        lock.lock();
        m_busy = false;
        m_wire = OutputStreamState();
    }
    m_resetting = false;
    m_failure = MMSYSERR_NOERROR;
    m_wake.notify_all();
    m_idle.notify_all();
    waitDelivered(lock);
    return MMSYSERR_NOERROR;
}

MMRESULT MidiOutDevice::beginClose()
{
    std::lock_guard lock(m_mutex);
    if (m_closing)
        return MMSYSERR_INVALHANDLE;
    if (longMessageQueued())
        return MIDIERR_STILLPLAYING;
    if (onSendingThread()) // the thread cannot wait for its own end
        return MMSYSERR_ERROR;
    m_closing = true;
    return MMSYSERR_NOERROR;
}

void MidiOutDevice::finishClose()
{
    {
        std::lock_guard lock(m_mutex);
        post(MOM_CLOSE, 0);
        m_quit = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard lock(m_mutex);
    m_port.reset();
}

double MidiOutDevice::bytesPerSecond() const
{
    std::lock_guard lock(m_mutex);
    return m_port ? m_port->bytesPerSecond() : 0;
}

bool MidiOutDevice::closing() const
{
    // A lock would add nothing: a call that finds it open takes m_mutex and looks again.
    return m_closing.load(std::memory_order_acquire);
}

bool MidiOutDevice::lost() const
{
    std::lock_guard lock(m_mutex);
    // The port goes only after closing has begun, which takes this lock.
    return !m_closing && m_port && m_port->lost();
}

} // namespace tq3::winmm
