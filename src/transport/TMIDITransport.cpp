#include "transport/TMIDITransport.h"
#include "transport/TMIDIEventPushThread_p.h"
#include "transport/TMIDIObserverList_p.h"
#include "transport/TMIDIPortNotifier_p.h"
#include "transport/TMIDISendQueue_p.h"
#include "utilities/CreateOLEString.h"
#include "win32api/Win32Api_p.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace {

// Numbers the transports of this process; the number names each one's wake-up event.
std::atomic<int> g_instanceCounter{0};

// The delivery running on this thread, for messageTime(): observers ask from inside it.
struct CurrentDelivery
{
    const void* transport = nullptr;
    qint64 time = -1;
};
thread_local CurrentDelivery t_delivery;

// Whether the calling thread is inside one of `transport`'s deliveries.
bool insideDelivery(const void* transport)
{
    return t_delivery.transport == transport;
}

// Hands one message to the observers in registration order. With `terminate` given, a set flag
// stops the delivery before the next observer. Only the observers registered when the
// delivery begins are called: one registered from inside a delivery hears the next message.
// `need` names the option bits an observer must have asked for (0: every observer).
void deliver(const void* transport, TMIDIObserverList& list, const std::atomic<bool>* terminate,
             int length, const void* data, bool strict, qint64 time, unsigned need = 0)
{
    struct Scope
    {
        TMIDIObserverList& list;
        CurrentDelivery outer;
        Scope(TMIDIObserverList& l, const void* transport, qint64 time)
            : list(l), outer(std::exchange(t_delivery, CurrentDelivery{transport, time}))
        {
            ++list.delivering;
        }
        ~Scope()
        {
            t_delivery = outer;
            // Entries removed meanwhile kept their places so the walk stayed in step.
            if (--list.delivering == 0)
                list.observers.removeIf([](const auto& e) { return !e.observer; });
        }
    } scope(list, transport, time);

    const qsizetype count = list.observers.size();
    for (qsizetype i = 0; i < count; ++i) {
        if (terminate && terminate->load(std::memory_order_acquire))
            return;
        // Indexed, not iterated: an observer may register another one and grow the list.
        const TMIDIObserverList::Entry entry = list.observers.at(i);
        if (entry.observer && (entry.options & need) == need)
            entry.observer->read(length, data, strict, false);
    }
}

// For the push thread outside any delivery, with a message that needs none of the parser's
// state: delivered without the transport's lock unless a thread keeps such walks out (false).
bool deliverUnlocked(const void* transport, TMIDIObserverList& list,
                     const std::atomic<bool>& terminate, std::atomic<qint64>& lastInput, int length,
                     const void* data, qint64 time, unsigned need = 0)
{
    if (!list.beginWalk())
        return false;
    // Ended however the delivery ends, as a lock would be let go.
    struct Walk
    {
        TMIDIObserverList& list;
        ~Walk() { list.endWalk(); }
    } walk{list};
    if (!terminate.load(std::memory_order_acquire)) {
        lastInput.store(time, std::memory_order_relaxed);
        deliver(transport, list, &terminate, length, data, true, time, need);
    }
    return true;
}

// Deliveries off the push thread (the parser fed from another thread) keep its unlocked walk
// out, as doEvent does.
bool offPushThread(const TMIDITransport* transport)
{
    return TMIDIEventPushThread::runningFor() != transport;
}

} // namespace

TMIDITransport::TMIDITransport(IMIDIPortAccessor* accessor)
    : QObject(nullptr), m_accessor(accessor), m_refCount(1), m_terminate(false),
      m_observers(nullptr), m_pushThread(nullptr), m_event(nullptr), m_ports(nullptr)
{
    auto observers = std::make_unique<TMIDIObserverList>();
    observers->limit = kDefaultSysexLimit;
    auto ports = std::make_unique<TMIDIPortNotifier>();
    const int number = ++g_instanceCounter;
    QString name = QStringLiteral("tq3.framework.transport - (%1) - ").arg(number);
#ifdef _WIN32
    // The system's named events are shared by all processes of a session: without the process
    // in the name, the transports of two applications would take each other's wake-ups.
    name += QString::number(QCoreApplication::applicationPid());
#endif
    if (WCHAR* wideName = CreateOLEString(name)) {
        // Automatic reset, created set: the first wait of a new push thread returns at once.
        m_event = CreateEventW(nullptr, FALSE, TRUE, wideName);
        CoTaskMemFree(wideName);
    }
    // Without its event a push thread would not block and would spin; refuse to exist.
    if (!m_event)
        throw std::bad_alloc();
    m_observers = observers.release();
    m_ports = ports.release();
}

TMIDITransport::~TMIDITransport()
{
    // The push thread must be gone before the observer list it walks. Ending the transport
    // from inside one of its own deliveries cannot wait for that: the delivery would return
    // into freed memory, so fail plainly instead.
    if (m_pushThread && QThread::currentThread() == m_pushThread)
        qFatal("TMIDITransport: last reference released on the transport's own push thread");
    // A concrete transport has stopped the sender already (its hooks are gone by now); first
    // all the same, since a send that fails tells the port notifier.
    stopSending();
    stopPortThread();
    delete m_ports;
    m_ports = nullptr;
    delete m_sends.exchange(nullptr);
    stopPusherThread();
    if (m_event) {
        CloseHandle(m_event);
        m_event = nullptr;
    }
    delete m_observers; // with a pending assembly, undelivered
    m_observers = nullptr;
}

unsigned int TMIDITransport::AddRef()
{
    return ++m_refCount;
}

unsigned int TMIDITransport::Release()
{
    const unsigned int count = --m_refCount;
    if (count == 0) {
        m_terminate.store(true, std::memory_order_release);
        delete this;
    }
    return count;
}

void TMIDITransport::terminate()
{
    m_terminate.store(true, std::memory_order_release);
}

qsizetype TMIDITransport::discardAssembly()
{
    std::lock_guard lock(m_mutex);
    TMIDIObserverList& list = *m_observers;
    // A message being skipped was counted when it was dropped.
    list.skipping = false;
    std::unique_ptr<TMIDIAssembly> dropped(std::exchange(list.pending, nullptr));
    list.pendingBytes.store(0, std::memory_order_relaxed);
    const qsizetype bytes = dropped ? dropped->size() : 0;
    list.keep(std::move(dropped));
    return bytes;
}

bool TMIDITransport::assembling()
{
    std::lock_guard lock(m_mutex);
    return m_observers->pending != nullptr || m_observers->skipping;
}

bool TMIDITransport::valid() const
{
    return true;
}

void TMIDITransport::registerMIDIobserver(TMIDIReaderRefConInterface* observer)
{
    // A null observer would be called on the push thread; there is nothing to register.
    if (!observer)
        return;
    const TMIDIObserverList::Exclusive exclusive(*m_observers, insideDelivery(this));
    std::lock_guard lock(m_mutex);
    if (m_observers->indexOf(observer) < 0)
        m_observers->observers.append({observer, 0});
}

void TMIDITransport::registerMIDIobserver(TMIDIReaderRefConInterface* observer, unsigned options)
{
    if (!observer)
        return;
    const TMIDIObserverList::Exclusive exclusive(*m_observers, insideDelivery(this));
    std::lock_guard lock(m_mutex);
    const qsizetype at = m_observers->indexOf(observer);
    if (at < 0)
        m_observers->observers.append({observer, options});
    else
        m_observers->observers[at].options = options;
}

bool TMIDITransport::unregisterMIDIobserver(TMIDIReaderRefConInterface* observer)
{
    if (!observer)
        return false;
    // From another thread, this waits for the delivery under way: the push thread's unlocked
    // walk, or one that holds the lock.
    const TMIDIObserverList::Exclusive exclusive(*m_observers, insideDelivery(this));
    std::lock_guard lock(m_mutex);
    const qsizetype at = m_observers->indexOf(observer);
    if (at < 0)
        return false;
    if (m_observers->delivering > 0)
        m_observers->observers[at].observer = nullptr; // a walk on this thread is under way
    else
        m_observers->observers.removeAt(at);
    return true;
}

void TMIDITransport::doEvent(TMIDIEvent& event)
{
    // Observers are called one message after another, also from here.
    const TMIDIObserverList::Exclusive exclusive(*m_observers, insideDelivery(this));
    std::lock_guard lock(m_mutex);
    deliver(this, *m_observers, nullptr, static_cast<int>(event.size()), event.constData(), true,
            clockMicroseconds());
}

qint64 TMIDITransport::clockMicroseconds()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

qint64 TMIDITransport::messageTime() const
{
    return t_delivery.transport == this ? t_delivery.time : -1;
}

qsizetype TMIDITransport::incomingBytes() const
{
    return m_observers->pendingBytes.load(std::memory_order_relaxed);
}

qint64 TMIDITransport::lastInputTime() const
{
    return m_lastInput.load(std::memory_order_relaxed);
}

void TMIDITransport::deliverSystemMessage(int length, const void* data, qint64 time)
{
    if (length <= 0 || !data)
        return;
    const auto status = *static_cast<const unsigned char*>(data);
    if (status < 0xF1 || status == 0xF7)
        return;
    const unsigned need = status >= 0xF8 ? observeRealTime : observeSystemCommon;
    // Past the parser, as channel messages are.
    if (!insideDelivery(this) && TMIDIEventPushThread::runningFor() == this &&
        deliverUnlocked(this, *m_observers, m_terminate, m_lastInput, length, data, time, need))
        return;
    m_lastInput.store(time, std::memory_order_relaxed);
    const TMIDIObserverList::Exclusive exclusive(*m_observers, insideDelivery(this),
                                                 offPushThread(this));
    std::lock_guard lock(m_mutex);
    if (m_terminate.load(std::memory_order_acquire))
        return;
    deliver(this, *m_observers, &m_terminate, length, data, true, time, need);
}

int TMIDITransport::midi_msg_length(unsigned char status) const
{
    static constexpr int systemLength[16] = {1, 1, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    static constexpr int channelLength[16] = {1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3, 2, 2, 3, 1};
    if (status >= 0xF0)
        return systemLength[status & 0x0F];
    return channelLength[status >> 4];
}

int TMIDITransport::read(int length, const void* data, bool strict, bool reserved)
{
    // An empty chunk (the default drainInput's) carries nothing: no need to read the clock for it.
    return parseChunk(length, data, strict, reserved, length > 0 ? clockMicroseconds() : -1);
}

int TMIDITransport::parseChunk(int length, const void* data, bool strict, bool /*reserved*/,
                               qint64 time)
{
    // A channel message needs none of the parser's state.
    if (length > 0 && data && !insideDelivery(this) && TMIDIEventPushThread::runningFor() == this) {
        const auto first = *static_cast<const unsigned char*>(data);
        if (first >= 0x80 && first <= 0xEF &&
            deliverUnlocked(this, *m_observers, m_terminate, m_lastInput, length, data, time))
            return length;
    }
    const TMIDIObserverList::Exclusive exclusive(*m_observers, insideDelivery(this),
                                                 offPushThread(this));
    std::lock_guard lock(m_mutex);
    if (m_terminate.load(std::memory_order_acquire) || length <= 0 || !data)
        return length;
    m_lastInput.store(time, std::memory_order_relaxed);

    const auto* bytes = static_cast<const unsigned char*>(data);
    const unsigned char first = bytes[0];
    if (first >= 0x80 && first <= 0xEF) {
        // A channel message goes out as it came, whatever is being assembled meanwhile.
        deliver(this, *m_observers, &m_terminate, length, data, true, time);
        return length;
    }

    TMIDIObserverList& list = *m_observers;
    const bool ends = bytes[length - 1] == 0xF7;
    if (list.skipping) {
        // The rest of a message that was dropped: counted with it, up to its end.
        list.noteDropped(length, false);
        list.skipping = !ends;
        return length;
    }
    const bool mayStart = !strict || first == 0xF0;
    TMIDIAssembly*& pending = list.pending;
    if (!pending) {
        if (!mayStart)
            return length; // no message to belong to
        if (ends && length <= list.limit) {
            // Complete in one chunk: straight from the caller's buffer.
            deliver(this, list, &m_terminate, length, data, strict, time);
            return length;
        }
    }

    bool held = false;
    try {
        if (!pending && !ends)
            pending = list.startAssembly();
        // The limit may have been lowered while the message was under way.
        held = pending && length <= list.limit - pending->size() && pending->append(data, length);
    } catch (const std::bad_alloc&) {
    }
    if (!held) {
        // A message that cannot be held whole is dropped rather than delivered cut short, and
        // so is the rest of it.
        std::unique_ptr<TMIDIAssembly> dropped(std::exchange(pending, nullptr));
        list.noteDropped(length + (dropped ? dropped->size() : 0), true);
        list.keep(std::move(dropped));
        list.pendingBytes.store(0, std::memory_order_relaxed);
        list.skipping = !ends;
        return length;
    }
    if (!ends) {
        list.pendingBytes.store(pending->size(), std::memory_order_relaxed);
        return length;
    }

    // Detached before the delivery, so the parser is idle again while observers run.
    std::unique_ptr<TMIDIAssembly> message(std::exchange(pending, nullptr));
    list.pendingBytes.store(0, std::memory_order_relaxed);
    deliver(this, list, &m_terminate, static_cast<int>(message->size()), message->data(), strict,
            time);
    list.keep(std::move(message));
    return length;
}

void TMIDITransport::setSysexLimit(qsizetype bytes)
{
    std::lock_guard lock(m_mutex);
    // Observers receive the length as an int.
    m_observers->limit = std::clamp<qsizetype>(bytes, 1, INT_MAX);
}

qsizetype TMIDITransport::sysexLimit() const
{
    std::lock_guard lock(m_mutex);
    return m_observers->limit;
}

quint64 TMIDITransport::droppedMessages() const
{
    return m_observers->droppedMessages.load(std::memory_order_relaxed);
}

quint64 TMIDITransport::droppedBytes() const
{
    return m_observers->droppedBytes.load(std::memory_order_relaxed);
}

void TMIDITransport::startPusherThread()
{
    if (m_pushThread) {
        if (!m_pushThread->stopRequested())
            return;
        if (QThread::currentThread() == m_pushThread) {
            // Stopped and started again from inside a delivery: the thread simply goes on.
            m_pushThread->requestStop(false);
            return;
        }
        // Stopped from inside a delivery, where it could not be joined: join it now.
        m_pushThread->join();
        delete m_pushThread;
        m_pushThread = nullptr;
    }
    auto* thread = new TMIDIEventPushThread(this);
    m_pushThread = thread;
    thread->start(QThread::HighestPriority);
}

bool TMIDITransport::onPushThread() const
{
    // Only the push thread itself replaces m_pushThread while it runs.
    return m_pushThread && QThread::currentThread() == m_pushThread;
}

void TMIDITransport::stopPusherThread()
{
    SetEvent(m_event);
    if (!m_pushThread)
        return;
    m_pushThread->requestStop();
    // Wakes a thread that tested the request just before it was set and went back to waiting.
    SetEvent(m_event);
    if (QThread::currentThread() == m_pushThread)
        return; // an observer cannot join its own thread; it ends after the current drain
    m_pushThread->join();
    delete m_pushThread;
    m_pushThread = nullptr;
}

void TMIDITransport::drainInput()
{
    read(0, nullptr, true, false);
}

// ---------------------------------------------------------------------------------------------
// Port observers

void TMIDITransport::registerPortObserver(IMIDIPortObserver* observer)
{
    if (!observer)
        return;
    TMIDIPortNotifier& n = *m_ports;
    std::lock_guard calls(n.callMutex);
    if (n.observers.contains(observer))
        return;
    n.observers.append(observer);
    try {
        startPortThread();
    } catch (const std::bad_alloc&) {
        n.observers.removeOne(observer);
        throw;
    }
}

void TMIDITransport::startPortThread()
{
    TMIDIPortNotifier& n = *m_ports;
    std::lock_guard calls(n.callMutex);
    if (n.thread.joinable())
        return;
    try {
        n.thread = std::thread([this] { runPortThread(); });
    } catch (const std::system_error&) {
        throw std::bad_alloc();
    }
}

void TMIDITransport::unregisterPortObserver(IMIDIPortObserver* observer)
{
    std::lock_guard calls(m_ports->callMutex);
    m_ports->observers.removeOne(observer);
}

void TMIDITransport::notifyPortsChanged()
{
    TMIDIPortNotifier& n = *m_ports;
    {
        std::lock_guard lock(n.mutex);
        n.changed = true;
    }
    n.wake.notify_one();
}

void TMIDITransport::notifyPortLost(bool direction, const QUuid& port)
{
    if (direction)
        endSendsForLostOutput(); // nothing of what waits can go out now
    TMIDIPortNotifier& n = *m_ports;
    {
        std::lock_guard lock(n.mutex);
        n.lost.emplace_back(direction, port);
    }
    n.wake.notify_one();
}

void TMIDITransport::stopPortThread()
{
    TMIDIPortNotifier& n = *m_ports;
    if (!n.thread.joinable())
        return;
    // A port observer that ends the transport from inside its call would return into freed
    // memory: fail plainly instead.
    {
        std::lock_guard lock(n.mutex);
        if (std::this_thread::get_id() == n.threadId)
            qFatal("TMIDITransport: last reference released on the transport's own port thread");
        n.quit = true;
    }
    n.wake.notify_one();
    n.thread.join();
}

void TMIDITransport::runPortThread()
{
    TMIDIPortNotifier& n = *m_ports;
    {
        std::lock_guard lock(n.mutex);
        n.threadId = std::this_thread::get_id();
    }
    // A device that left before anyone listened is told all the same.
    bool first = true;
    for (;;) {
        bool changed = false;
        {
            std::unique_lock lock(n.mutex);
            if (!first)
                n.wake.wait(lock, [&n] { return n.quit || n.changed || !n.lost.empty(); });
            if (n.quit)
                return;
            changed = std::exchange(n.changed, false);
        }
        if (changed || first)
            pollPorts();
        std::deque<std::pair<bool, QUuid>> lost;
        {
            std::lock_guard lock(n.mutex);
            lost.swap(n.lost);
        }
        first = false;
        std::lock_guard calls(n.callMutex);
        const QList<IMIDIPortObserver*> observers = n.observers;
        // Checked before each call: an observer may unregister another one meanwhile.
        for (const auto& [direction, port] : lost)
            for (IMIDIPortObserver* o : observers)
                if (n.observers.contains(o))
                    o->portLost(direction, port);
        if (changed)
            for (IMIDIPortObserver* o : observers)
                if (n.observers.contains(o))
                    o->portsChanged();
    }
}
