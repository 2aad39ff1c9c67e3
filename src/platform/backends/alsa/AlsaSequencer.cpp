#include "platform/backends/alsa/AlsaSequencer_p.h"

#include "platform/backends/MonotonicClock_p.h"
#include "platform/backends/Results_p.h"
#include "platform/backends/alsa/AlsaInputPort_p.h"
#include "platform/backends/alsa/AlsaInputQueue_p.h"
#include "platform/backends/alsa/AlsaOutputPort_p.h"
#include "platform/win32/win32_p.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tq3::win;

namespace tq3::backend {

namespace {

// The most the kernel lets a client keep of incoming events (cells of 28 bytes): room for
// bursts of System Exclusive while the input thread is busy.
constexpr int kInputPool = 2000;
// A smaller pool from the settings; guarded by instanceMutex().
int configuredPool = 0;
// Larger than the largest event that fits that pool, so that every event can be read.
constexpr std::size_t kInputBuffer = 64 * 1024;
// Port and client names hold 63 bytes and a NUL.
constexpr int kNameBytes = 63;
constexpr unsigned kOurPortType = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION;

// Whether the calling thread, the input thread, runs raised (see run()): its own.
thread_local bool t_raised = false;

// The input thread is about to call a sink or listener that is not a queue of ours (an input
// that is not pumped, a device list that changed), that is, code of the application's: that
// never runs raised, so the thread goes back to ordinary scheduling for the rest of this drain.
// A no-op on any other thread.
void ordinaryForCallOut()
{
    if (!t_raised)
        return;
    t_raised = false;
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
}

std::mutex& instanceMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::weak_ptr<AlsaSequencer>& currentInstance()
{
    static std::weak_ptr<AlsaSequencer> instance;
    return instance;
}

QString& configuredName()
{
    static QString name = QStringLiteral("tq3midi");
    return name;
}

// Whether setClientName() has named the client; the settings' name then no longer applies.
bool& namedByCall()
{
    static bool named = false;
    return named;
}

// UTF-8 of `name` in at most kNameBytes bytes, cut between characters.
QByteArray nameBytes(const QString& name)
{
    QByteArray bytes = name.toUtf8();
    if (bytes.size() <= kNameBytes)
        return bytes;
    int n = kNameBytes;
    while (n > 0 && (static_cast<unsigned char>(bytes.at(n)) & 0xC0) == 0x80)
        --n;
    return bytes.left(n);
}

template <typename T, void (*Free)(T*)> struct Deleter
{
    void operator()(T* p) const { Free(p); }
};
using ClientInfo = std::unique_ptr<snd_seq_client_info_t,
                                   Deleter<snd_seq_client_info_t, snd_seq_client_info_free>>;
using PortInfo =
    std::unique_ptr<snd_seq_port_info_t, Deleter<snd_seq_port_info_t, snd_seq_port_info_free>>;

ClientInfo newClientInfo()
{
    snd_seq_client_info_t* info = nullptr;
    snd_seq_client_info_malloc(&info);
    return ClientInfo(info);
}

PortInfo newPortInfo()
{
    snd_seq_port_info_t* info = nullptr;
    snd_seq_port_info_malloc(&info);
    return PortInfo(info);
}

AlsaPort describe(const snd_seq_port_info_t* port, const QString& clientName, int card = -1)
{
    AlsaPort p;
    p.card = card;
    p.client = snd_seq_port_info_get_client(port);
    p.port = snd_seq_port_info_get_port(port);
    p.clientName = clientName;
    p.portName = QString::fromUtf8(snd_seq_port_info_get_name(port));
    p.capability = snd_seq_port_info_get_capability(port);
    p.type = snd_seq_port_info_get_type(port);
    return p;
}

} // namespace

// An open input: our port, the device it listens to, and the sink that gets the bytes.
struct AlsaSequencer::Route
{
    Route(const AlsaPort& from, int local, IInputSink* to, bool any = false)
        : source(from), localPort(local), sink(to), anySource(any),
          queue(std::make_shared<AlsaInputQueue>(to))
    {
    }
    const AlsaPort source;
    const int localPort;
    IInputSink* const sink;
    // One of our own ports, which every client may write to: whatever arrives counts, and a
    // subscriber that leaves is no loss.
    const bool anySource;
    // Once the input is pumped, what arrives waits here for the pumping thread; shared with the
    // open port, which pumps it.
    const std::shared_ptr<AlsaInputQueue> queue;
    AlsaDecoder decoder;             // the input thread's own
    std::vector<std::uint8_t> bytes; // the input thread's own
    std::mutex deliver;              // held while the sink is called
    std::atomic<bool> live{true};    // under deliver: false once closed or failed
    std::uint64_t marker = 0;        // see arm(); under m_routesMutex
    bool armed = false;              // under m_routesMutex
};

// An open output, for the announcements that it has gone away.
struct AlsaSequencer::Watch
{
    int client;
    int port;
    std::shared_ptr<std::atomic<bool>> gone;
    std::uint64_t marker = 0; // see arm(); under m_routesMutex
    bool armed = false;       // under m_routesMutex
};

QString AlsaSequencer::unavailableReason(const char* path)
{
    struct stat st;
    if (::stat(path, &st) != 0) {
        const int error = errno;
        if (error == ENOENT)
            return QStringLiteral("no ALSA sequencer device: %1 does not exist (the kernel has "
                                  "no sound support, or the snd-seq module is not loaded)")
                .arg(QString::fromLocal8Bit(path));
        return QStringLiteral("cannot reach the ALSA sequencer device %1: %2")
            .arg(QString::fromLocal8Bit(path), QString::fromLocal8Bit(std::strerror(error)));
    }
    if (!S_ISCHR(st.st_mode))
        return QStringLiteral("no ALSA sequencer device: %1 is not a character device")
            .arg(QString::fromLocal8Bit(path));
    if (::access(path, R_OK | W_OK) != 0)
        return QStringLiteral("no permission to use the ALSA sequencer device %1 (the user "
                              "must be allowed to read and write it, usually as a member of "
                              "the audio group)")
            .arg(QString::fromLocal8Bit(path));
    return {};
}

void AlsaSequencer::setDefaultClientName(const QString& name)
{
    std::lock_guard lock(instanceMutex());
    if (!namedByCall())
        configuredName() = name.isEmpty() ? QStringLiteral("tq3midi") : name;
}

void AlsaSequencer::setClientName(const QString& name)
{
    std::lock_guard lock(instanceMutex());
    namedByCall() = true;
    configuredName() = name.isEmpty() ? QStringLiteral("tq3midi") : name;
    if (auto current = currentInstance().lock())
        snd_seq_set_client_name(current->m_seq, nameBytes(configuredName()).constData());
}

void AlsaSequencer::setInputPool(int cells)
{
    std::lock_guard lock(instanceMutex());
    configuredPool = cells;
}

QString AlsaSequencer::clientName()
{
    std::lock_guard lock(instanceMutex());
    return configuredName();
}

std::shared_ptr<AlsaSequencer> AlsaSequencer::instance(QString* error)
{
    QString reason;
    std::shared_ptr<AlsaSequencer> sequencer;
    {
        std::lock_guard lock(instanceMutex());
        sequencer = currentInstance().lock();
        if (sequencer)
            return sequencer;
        reason = unavailableReason(kDevicePath);
        if (reason.isEmpty()) {
            snd_seq_t* seq = nullptr;
            const int rc = snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
            if (rc < 0) {
                reason = QStringLiteral("cannot open the ALSA sequencer: %1")
                             .arg(QString::fromLocal8Bit(snd_strerror(rc)));
            } else {
                snd_seq_set_client_name(seq, nameBytes(configuredName()).constData());
                sequencer.reset(new AlsaSequencer(seq));
                if (sequencer->start(&reason))
                    currentInstance() = sequencer;
                else
                    sequencer.reset();
            }
        }
    }
    if (!sequencer && error)
        *error = reason;
    return sequencer;
}

AlsaSequencer::AlsaSequencer(snd_seq_t* seq) : m_seq(seq), m_client(snd_seq_client_id(seq)) {}

bool AlsaSequencer::start(QString* error)
{
    if (m_client < 0) {
        *error = QStringLiteral("the ALSA sequencer gave no client number: %1")
                     .arg(QString::fromLocal8Bit(snd_strerror(m_client)));
        return false;
    }
    // Both are only wishes: a kernel that grants less still works, with less slack.
    snd_seq_set_client_pool_input(m_seq, configuredPool > 0 ? configuredPool : kInputPool);
    snd_seq_set_input_buffer_size(m_seq, kInputBuffer);

    // Announcements tell us when a device we use goes away. Without them the backend still
    // works; it just learns of a lost device later (on output) or not at all (on input).
    m_announcePort = createPort(QStringLiteral("announcements"), SND_SEQ_PORT_CAP_WRITE);
    if (m_announcePort >= 0)
        snd_seq_connect_from(m_seq, m_announcePort, SND_SEQ_CLIENT_SYSTEM,
                             SND_SEQ_PORT_SYSTEM_ANNOUNCE);

    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int count = snd_seq_poll_descriptors_count(m_seq, POLLIN);
    std::vector<pollfd> fds(count > 0 ? count : 0);
    if (m_wakeFd < 0 || count <= 0 ||
        snd_seq_poll_descriptors(m_seq, fds.data(), count, POLLIN) != count) {
        *error = QStringLiteral("cannot wait for the ALSA sequencer: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    fds.push_back(pollfd{m_wakeFd, POLLIN, 0});
    m_thread = std::thread(&AlsaSequencer::run, weak_from_this(), std::move(fds));
    return true;
}

AlsaSequencer::~AlsaSequencer()
{
    m_stopping = true;
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id()) {
            // The last holder let go while the input thread ran a sink: that thread ends by
            // itself as soon as it sees that we are gone.
            m_thread.detach();
        } else {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
            m_thread.join();
        }
    }
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    if (m_queue.load() >= 0)
        snd_seq_free_queue(m_seq, m_queue.load());
    if (m_queueStatus)
        snd_seq_queue_status_free(m_queueStatus);
    snd_seq_close(m_seq);
}

void AlsaSequencer::run(std::weak_ptr<AlsaSequencer> weak, std::vector<pollfd> fds)
{
    for (;;) {
        // Real-time (the lowest priority) where the process may, else nice -10 where it may,
        // else as it was: the kernel keeps at most kInputPool events for us, and a burst sent
        // unpaced overflows them in milliseconds when ordinary work keeps this thread waiting.
        // It can starve nobody: it takes only what the kernel holds (a peer's flood is bounded
        // by that pool and the peer's own rate), puts it in bounded queues, wakes their threads
        // and waits again; application code runs on it only at ordinary priority.
        if (!t_raised) {
            SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
            t_raised = true;
        }
        const int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0 && errno != EINTR)
            return;
        // Held only while events are handled, so that the sequencer can go away while we wait.
        std::shared_ptr<AlsaSequencer> self = weak.lock();
        if (!self || self->m_stopping)
            return;
        self->m_processor.store(sched_getcpu(), std::memory_order_relaxed);
        if (fds.back().revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t r = ::read(self->m_wakeFd, &count, sizeof count);
        }
        for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
            if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                // The sequencer itself is gone: nothing will arrive any more, on any port.
                self->failAll();
                return;
            }
        }
        self->drain();
        self.reset();
        if (weak.expired())
            return;
    }
}

void AlsaSequencer::drain()
{
    for (;;) {
        snd_seq_event_t* event = nullptr;
        const int rc = snd_seq_event_input(m_seq, &event);
        if (rc == -ENOSPC) {
            // The kernel emptied our queue of incoming events: what was in it is lost.
            ++m_overruns;
            overrun();
            continue;
        }
        if (rc < 0 || !event)
            return;
        dispatch(*event);
        if (m_stopping)
            return;
    }
}

void AlsaSequencer::dispatch(const snd_seq_event_t& event)
{
    if (event.dest.port == m_announcePort) {
        if (event.source.client == SND_SEQ_CLIENT_SYSTEM)
            announced(event);
        else if (event.source.client == m_client && event.type == SND_SEQ_EVENT_USR0)
            armed(std::uint64_t(event.data.raw32.d[0]) | std::uint64_t(event.data.raw32.d[1])
                                                             << 32);
        return;
    }
    std::shared_ptr<Route> route;
    {
        std::lock_guard lock(m_routesMutex);
        auto it = m_routes.find(event.dest.port);
        if (it == m_routes.end() || !it->second->armed)
            return;
        route = it->second;
    }
    // Our port can be written to directly by anyone; only the device's own events count.
    if (!route->anySource &&
        (event.source.client != route->source.client || event.source.port != route->source.port))
        return;
    route->bytes.clear();
    const std::size_t n = route->decoder.decode(event, route->bytes);
    if (n == 0)
        return;
    const std::int64_t time = arrival(event, platform::monotonicMicroseconds());
    std::lock_guard deliver(route->deliver);
    if (route->live && !route->queue->put(route->bytes.data(), n, time)) {
        ordinaryForCallOut();
        route->sink->receive(route->bytes.data(), n, time);
    }
}

std::int64_t AlsaSequencer::arrival(const snd_seq_event_t& event, std::int64_t readAt)
{
    const int queue = m_queue.load(std::memory_order_acquire);
    if (queue < 0 || event.queue != queue ||
        (event.flags & SND_SEQ_TIME_STAMP_MASK) != SND_SEQ_TIME_STAMP_REAL)
        return readAt;
    const std::uint64_t starts = m_queueStarts.load(std::memory_order_acquire);
    if (starts == 0 || !m_queueRunning.load(std::memory_order_acquire))
        return readAt; // the queue did not start: its time stands still
    if (m_offsetForStart != starts || readAt - m_offsetMeasuredAt >= 1'000'000) {
        // The queue's time read between two readings of ours: the offset is good to half the
        // time that took (best of three), plus how late the timer's last tick came.
        platform::BesideReading reading;
        if (!platform::readBeside(
                [&](std::int64_t* queueTime) {
                    if (snd_seq_get_queue_status(m_seq, queue, m_queueStatus) < 0)
                        return false;
                    const snd_seq_real_time_t* q = snd_seq_queue_status_get_real_time(m_queueStatus);
                    *queueTime = std::int64_t(q->tv_sec) * 1'000'000 + q->tv_nsec / 1000;
                    return true;
                },
                &reading))
            return readAt;
        m_queueOffset = reading.offset();
        m_offsetMeasuredAt = readAt;
        m_offsetForStart = starts;
    }
    const std::int64_t stamped = std::int64_t(event.time.time.tv_sec) * 1'000'000 +
                                 event.time.time.tv_nsec / 1000 + m_queueOffset;
    // Never after the event was read: the offset's own error may point there.
    m_lastArrival = std::max(m_lastArrival, std::min(stamped, readAt));
    return m_lastArrival;
}

void AlsaSequencer::makeQueueLocked()
{
    if (m_queueTried)
        return;
    // Made for the first input, and kept: the system has few queues (32), and a client that
    // only lists or sends needs none. Without one (the kernel may refuse it) inputs are timed
    // when they are read.
    m_queueTried = true;
    if (snd_seq_queue_status_malloc(&m_queueStatus) == 0)
        m_queue.store(snd_seq_alloc_named_queue(m_seq, "tq3 arrival times"),
                      std::memory_order_release);
}

void AlsaSequencer::ensureQueue()
{
    std::lock_guard lock(m_queueMutex);
    makeQueueLocked();
}

void AlsaSequencer::queueUsers(int change)
{
    std::lock_guard lock(m_queueMutex);
    makeQueueLocked();
    const int queue = m_queue.load(std::memory_order_relaxed);
    if (queue < 0)
        return;
    const int before = m_queueUsers;
    m_queueUsers += change;
    if ((before == 0) == (m_queueUsers == 0))
        return;
    snd_seq_event_t event;
    snd_seq_ev_clear(&event);
    snd_seq_ev_set_queue_control(
        &event, m_queueUsers > 0 ? SND_SEQ_EVENT_START : SND_SEQ_EVENT_STOP, queue, 0);
    if (m_announcePort >= 0)
        snd_seq_ev_set_source(&event, m_announcePort);
    snd_seq_ev_set_direct(&event);
    // The system client handles it inside the write: the queue runs once this returns.
    const bool done = write(&event) >= 0;
    if (m_queueUsers > 0) {
        m_queueRunning.store(done, std::memory_order_release);
        if (done)
            m_queueStarts.fetch_add(1, std::memory_order_release);
    } else if (done) {
        m_queueRunning.store(false, std::memory_order_release);
    }
}

void AlsaSequencer::arm(std::uint64_t marker)
{
    // What we read lags behind: announcements of a client that has gone, or events it sent to
    // a port of ours since closed, may still be queued when the kernel has given its client and
    // port numbers to a new one, and ours to a new port. All of that was queued before this
    // marker, sent before the subscription; only what follows it concerns the open port.
    if (m_announcePort < 0) {
        armed(marker);
        return;
    }
    snd_seq_event_t event;
    snd_seq_ev_clear(&event);
    event.type = SND_SEQ_EVENT_USR0;
    event.data.raw32.d[0] = static_cast<unsigned>(marker);
    event.data.raw32.d[1] = static_cast<unsigned>(marker >> 32);
    snd_seq_ev_set_source(&event, m_announcePort);
    snd_seq_ev_set_dest(&event, m_client, m_announcePort);
    snd_seq_ev_set_direct(&event);
    if (write(&event) < 0)
        armed(marker);
}

void AlsaSequencer::armed(std::uint64_t marker)
{
    std::lock_guard lock(m_routesMutex);
    for (auto& [local, route] : m_routes)
        route->armed = route->armed || route->marker == marker;
    for (auto& [local, watch] : m_watches)
        watch->armed = watch->armed || watch->marker == marker;
}

namespace {

std::atomic<IBackendListener*>& listenerSlot()
{
    static std::atomic<IBackendListener*> listener{nullptr};
    return listener;
}

} // namespace

void AlsaSequencer::setListener(IBackendListener* listener)
{
    listenerSlot().store(listener);
}

void AlsaSequencer::announced(const snd_seq_event_t& event)
{
    // Another client or a port of one came, went or changed: the devices may have. Our own
    // come and go as the application opens and closes.
    switch (event.type) {
    case SND_SEQ_EVENT_CLIENT_START:
    case SND_SEQ_EVENT_CLIENT_EXIT:
    case SND_SEQ_EVENT_CLIENT_CHANGE:
    case SND_SEQ_EVENT_PORT_START:
    case SND_SEQ_EVENT_PORT_EXIT:
    case SND_SEQ_EVENT_PORT_CHANGE:
        if (event.data.addr.client != m_client)
            if (IBackendListener* listener = listenerSlot().load()) {
                ordinaryForCallOut();
                listener->devicesChanged();
            }
        break;
    default:
        break;
    }

    std::vector<std::shared_ptr<Route>> lost;
    {
        std::lock_guard lock(m_routesMutex);
        auto matches = [&](int client, int port) {
            switch (event.type) {
            case SND_SEQ_EVENT_PORT_EXIT:
                return event.data.addr.client == client && event.data.addr.port == port;
            case SND_SEQ_EVENT_CLIENT_EXIT:
                return event.data.addr.client == client;
            default:
                return false;
            }
        };
        for (auto& [local, route] : m_routes) {
            if (!route->armed || route->anySource)
                continue;
            const bool unsubscribed = event.type == SND_SEQ_EVENT_PORT_UNSUBSCRIBED &&
                                      event.data.connect.dest.client == m_client &&
                                      event.data.connect.dest.port == local &&
                                      event.data.connect.sender.client == route->source.client &&
                                      event.data.connect.sender.port == route->source.port;
            if (unsubscribed || matches(route->source.client, route->source.port))
                lost.push_back(route);
        }
        for (auto& [local, watch] : m_watches) {
            if (!watch->armed)
                continue;
            const bool unsubscribed = event.type == SND_SEQ_EVENT_PORT_UNSUBSCRIBED &&
                                      event.data.connect.sender.client == m_client &&
                                      event.data.connect.sender.port == local &&
                                      event.data.connect.dest.client == watch->client &&
                                      event.data.connect.dest.port == watch->port;
            if (unsubscribed || matches(watch->client, watch->port))
                *watch->gone = true;
        }
    }
    for (const auto& route : lost)
        fail(route);
}

void AlsaSequencer::failAll()
{
    std::vector<std::shared_ptr<Route>> lost;
    {
        std::lock_guard lock(m_routesMutex);
        for (auto& [local, route] : m_routes)
            lost.push_back(route);
        for (auto& [local, watch] : m_watches)
            *watch->gone = true;
    }
    for (const auto& route : lost)
        fail(route);
}

void AlsaSequencer::overrun()
{
    std::vector<std::shared_ptr<Route>> routes;
    std::vector<std::shared_ptr<Watch>> watches;
    std::vector<std::uint64_t> unarmed;
    {
        std::lock_guard lock(m_routesMutex);
        for (auto& [local, route] : m_routes) {
            routes.push_back(route);
            if (!route->armed)
                unarmed.push_back(route->marker);
        }
        for (auto& [local, watch] : m_watches) {
            watches.push_back(watch);
            if (!watch->armed)
                unarmed.push_back(watch->marker);
        }
    }
    // The kernel says neither how many events went nor whose: every open input hears that at
    // least one was lost, and a System Exclusive message under way is cut there.
    for (const auto& route : routes) {
        static const char* const kOverflowed = "the ALSA sequencer's input queue overflowed";
        std::lock_guard deliver(route->deliver);
        if (route->live && !route->queue->putLoss(1, 0, true, kOverflowed)) {
            ordinaryForCallOut();
            route->sink->lost(1, 0, true, kOverflowed);
        }
    }
    // A port opened just before may have lost its marker with the rest, and would never take
    // its device's events: sent again (it still comes after everything stale).
    for (const std::uint64_t marker : unarmed)
        arm(marker);
    // Announcements may have gone too: a device that went meanwhile is found gone by asking,
    // and the device list may have changed.
    for (const auto& route : routes) {
        if (!route->anySource && !isCurrent(route->source))
            fail(route);
    }
    for (const auto& watch : watches) {
        AlsaPort now;
        if (!port(watch->client, watch->port, &now))
            *watch->gone = true;
    }
    if (IBackendListener* listener = listenerSlot().load()) {
        ordinaryForCallOut();
        listener->devicesChanged();
    }
}

void AlsaSequencer::fail(const std::shared_ptr<Route>& route)
{
    std::lock_guard deliver(route->deliver);
    if (!route->live)
        return;
    route->live = false;
    if (!route->queue->putFailed()) {
        ordinaryForCallOut();
        route->sink->failed();
    }
}

QList<AlsaPort> AlsaSequencer::ports() const
{
    QList<AlsaPort> result;
    ClientInfo client = newClientInfo();
    PortInfo port = newPortInfo();
    if (!client || !port)
        return result;
    snd_seq_client_info_set_client(client.get(), -1);
    while (snd_seq_query_next_client(m_seq, client.get()) >= 0) {
        const int number = snd_seq_client_info_get_client(client.get());
        const QString name = QString::fromUtf8(snd_seq_client_info_get_name(client.get()));
        const int card = snd_seq_client_info_get_card(client.get());
        snd_seq_port_info_set_client(port.get(), number);
        snd_seq_port_info_set_port(port.get(), -1);
        while (snd_seq_query_next_port(m_seq, port.get()) >= 0)
            result.append(describe(port.get(), name, card));
    }
    return result;
}

QString AlsaSequencer::shownName() const
{
    ClientInfo info = newClientInfo();
    if (!info || snd_seq_get_client_info(m_seq, info.get()) < 0)
        return clientName();
    return QString::fromUtf8(snd_seq_client_info_get_name(info.get()));
}

bool AlsaSequencer::port(int client, int port, AlsaPort* info) const
{
    ClientInfo clientInfo = newClientInfo();
    PortInfo portInfo = newPortInfo();
    if (!clientInfo || !portInfo)
        return false;
    if (snd_seq_get_any_client_info(m_seq, client, clientInfo.get()) < 0 ||
        snd_seq_get_any_port_info(m_seq, client, port, portInfo.get()) < 0)
        return false;
    *info =
        describe(portInfo.get(), QString::fromUtf8(snd_seq_client_info_get_name(clientInfo.get())));
    return true;
}

bool AlsaSequencer::isCurrent(const AlsaPort& device) const
{
    // Client numbers are handed out again: a device unplugged since the listing may have left
    // its address to another one, which must not be opened in its place.
    AlsaPort now;
    return port(device.client, device.port, &now) && now.clientName == device.clientName &&
           now.portName == device.portName;
}

int AlsaSequencer::createPort(const QString& name, unsigned capability, bool stamped)
{
    const int queue = m_queue.load(std::memory_order_acquire);
    if (!stamped || queue < 0)
        return snd_seq_create_simple_port(m_seq, nameBytes(name).constData(), capability,
                                          kOurPortType);
    PortInfo info = newPortInfo();
    if (!info)
        return -ENOMEM;
    snd_seq_port_info_set_name(info.get(), nameBytes(name).constData());
    snd_seq_port_info_set_capability(info.get(), capability);
    snd_seq_port_info_set_type(info.get(), kOurPortType);
    snd_seq_port_info_set_midi_channels(info.get(), 16);
    snd_seq_port_info_set_timestamping(info.get(), 1);
    snd_seq_port_info_set_timestamp_real(info.get(), 1);
    snd_seq_port_info_set_timestamp_queue(info.get(), queue);
    const int rc = snd_seq_create_port(m_seq, info.get());
    return rc < 0 ? rc : snd_seq_port_info_get_port(info.get());
}

unsigned AlsaSequencer::result(int error)
{
    switch (-error) {
    case 0:
        return MMSYSERR_NOERROR;
    case ENOENT:
    case ENXIO:
    case ENODEV:
        return MIDIERR_NODEVICE;
    case EBUSY:
        return MMSYSERR_ALLOCATED;
    case ENOMEM:
        return MMSYSERR_NOMEM;
    case EAGAIN:
        return MIDIERR_NOTREADY;
    case EPERM:
    case EACCES:
        return MMSYSERR_NOTENABLED;
    default:
        return MMSYSERR_ERROR;
    }
}

unsigned AlsaSequencer::openInput(const AlsaPort& source, const QString& label, IInputSink* sink,
                                  std::unique_ptr<IInputPort>* port)
{
    if (!sink || !port)
        return MMSYSERR_INVALPARAM;
    if (!isCurrent(source))
        return MIDIERR_NODEVICE;
    queueUsers(+1); // running before the port is made and the first event can arrive
    // Writable but not subscribable: nobody else can connect to it and mix in other streams.
    const int local = createPort(QStringLiteral("in: ") + label, SND_SEQ_PORT_CAP_WRITE, true);
    if (local < 0) {
        queueUsers(-1);
        return result(local);
    }
    auto route = std::make_shared<Route>(source, local, sink);
    if (!route->decoder.isValid()) {
        snd_seq_delete_simple_port(m_seq, local);
        queueUsers(-1);
        return MMSYSERR_NOMEM;
    }
    route->marker = ++m_markers;
    {
        // In place before the subscription, so that not even the first event is missed.
        std::lock_guard lock(m_routesMutex);
        m_routes[local] = route;
    }
    arm(route->marker);
    const int rc = snd_seq_connect_from(m_seq, local, source.client, source.port);
    if (rc < 0) {
        {
            std::lock_guard lock(m_routesMutex);
            m_routes.erase(local);
        }
        queueUsers(-1);
        snd_seq_delete_simple_port(m_seq, local);
        return result(rc);
    }
    *port = std::make_unique<AlsaInputPort>(shared_from_this(), local, route->queue);
    return MMSYSERR_NOERROR;
}

bool AlsaSequencer::deliverOnPump(int localPort, const void* own, IInputPort::PumpNotify notify,
                                  void* context)
{
    // The input thread holds the route's `deliver` while it calls a sink: the switch cannot be
    // made from there.
    if (std::this_thread::get_id() == m_thread.get_id())
        return false;
    std::shared_ptr<Route> route;
    {
        std::lock_guard lock(m_routesMutex);
        const auto it = m_routes.find(localPort);
        if (it == m_routes.end() || (own && it->second.get() != own))
            return false;
        route = it->second;
    }
    // Waits for a delivery under way: once this returns, the input thread calls the sink no more.
    std::lock_guard deliver(route->deliver);
    return route->live && route->queue->start(notify, context);
}

void AlsaSequencer::closeInput(int localPort, const void* own)
{
    std::shared_ptr<Route> route;
    {
        std::lock_guard lock(m_routesMutex);
        auto it = m_routes.find(localPort);
        // A port of ours taken away and its number given to a new one: that one is not ours to
        // close.
        if (it != m_routes.end() && (!own || it->second.get() == own)) {
            route = it->second;
            m_routes.erase(it);
        }
    }
    if (route) {
        if (std::this_thread::get_id() == m_thread.get_id()) {
            // Closed from within its own sink: the input thread holds `deliver` right now, and
            // checks `live` before every call.
            route->live = false;
        } else {
            // Waits for a delivery under way; after this the sink is not called again.
            std::lock_guard deliver(route->deliver);
            route->live = false;
        }
        queueUsers(-1);
    }
    if (!own)
        snd_seq_delete_simple_port(m_seq, localPort);
}

unsigned AlsaSequencer::openOutput(const AlsaPort& dest, const QString& label,
                                   std::unique_ptr<IOutputPort>* port)
{
    if (!port)
        return MMSYSERR_INVALPARAM;
    if (!isCurrent(dest))
        return MIDIERR_NODEVICE;
    // Readable but not subscribable: our events go to the device alone. A subscription (rather
    // than an address on each event) is what makes a hardware port open its MIDI device.
    const int local = createPort(QStringLiteral("out: ") + label, SND_SEQ_PORT_CAP_READ);
    if (local < 0)
        return result(local);
    auto watch = std::make_shared<Watch>(
        Watch{dest.client, dest.port, std::make_shared<std::atomic<bool>>(false), ++m_markers});
    {
        std::lock_guard lock(m_routesMutex);
        m_watches[local] = watch;
    }
    arm(watch->marker);
    const int rc = snd_seq_connect_to(m_seq, local, dest.client, dest.port);
    if (rc < 0) {
        {
            std::lock_guard lock(m_routesMutex);
            m_watches.erase(local);
        }
        snd_seq_delete_simple_port(m_seq, local);
        return result(rc);
    }
    const AlsaPacer pacer = (dest.type & SND_SEQ_PORT_TYPE_HARDWARE) ? AlsaPacer::forHardware()
                                                                     : AlsaPacer::forSoftware();
    *port = std::make_unique<AlsaOutputPort>(shared_from_this(), local, watch->gone, pacer);
    return MMSYSERR_NOERROR;
}

void AlsaSequencer::closeOutput(int localPort, const void* own)
{
    {
        std::lock_guard lock(m_routesMutex);
        const auto it = m_watches.find(localPort);
        if (it != m_watches.end() && (!own || it->second.get() == own))
            m_watches.erase(it);
    }
    if (!own)
        snd_seq_delete_simple_port(m_seq, localPort);
}

unsigned AlsaSequencer::createPort(const QString& name, bool output, int* localPort)
{
    if (name.isEmpty() || !localPort)
        return MMSYSERR_INVALPARAM;
    {
        std::lock_guard lock(m_routesMutex);
        for (const auto& [local, own] : m_ownPorts)
            if (own.output == output && own.name == name)
                return MMSYSERR_ALLOCATED;
    }
    // An input is stamped on arrival by our queue, as the ports towards devices are.
    if (!output)
        ensureQueue();
    const unsigned capability = output ? (SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ)
                                       : (SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
    const int local = createPort(name, capability, !output);
    if (local < 0)
        return result(local);
    std::lock_guard lock(m_routesMutex);
    m_ownPorts[local] = OwnPort{name, output, ++m_ownOrder};
    *localPort = local;
    return MMSYSERR_NOERROR;
}

unsigned AlsaSequencer::removePort(int localPort)
{
    std::shared_ptr<Route> route;
    {
        // Out of the tables at once: the port's number may go to a new port of ours, and the
        // close that follows must not take that one's.
        std::lock_guard lock(m_routesMutex);
        if (m_ownPorts.erase(localPort) == 0)
            return MMSYSERR_INVALPARAM;
        if (const auto it = m_routes.find(localPort); it != m_routes.end()) {
            route = it->second;
            m_routes.erase(it);
        }
        if (const auto it = m_watches.find(localPort); it != m_watches.end()) {
            *it->second->gone = true;
            m_watches.erase(it);
        }
    }
    // What is open on it is lost, as when a device goes; the sink hears it before the port goes.
    if (route) {
        fail(route);
        queueUsers(-1);
    }
    snd_seq_delete_simple_port(m_seq, localPort);
    return MMSYSERR_NOERROR;
}

unsigned AlsaSequencer::subscribers(int localPort, unsigned* count) const
{
    bool output;
    {
        std::lock_guard lock(m_routesMutex);
        const auto own = m_ownPorts.find(localPort);
        if (own == m_ownPorts.end())
            return MMSYSERR_INVALPARAM;
        output = own->second.output;
    }
    snd_seq_query_subscribe_t* query = nullptr;
    if (snd_seq_query_subscribe_malloc(&query) < 0)
        return MMSYSERR_NOMEM;
    snd_seq_addr_t root{static_cast<unsigned char>(m_client), static_cast<unsigned char>(localPort)};
    snd_seq_query_subscribe_set_root(query, &root);
    // Who reads from our output, or writes to our input.
    snd_seq_query_subscribe_set_type(query, output ? SND_SEQ_QUERY_SUBS_READ
                                                   : SND_SEQ_QUERY_SUBS_WRITE);
    snd_seq_query_subscribe_set_index(query, 0);
    const int rc = snd_seq_query_port_subscribers(m_seq, query);
    // No subscriber at all: the kernel says there is no first one.
    *count = rc < 0 ? 0 : unsigned(snd_seq_query_subscribe_get_num_subs(query));
    snd_seq_query_subscribe_free(query);
    return rc < 0 && rc != -ENOENT ? result(rc) : MMSYSERR_NOERROR;
}

QList<std::pair<int, QString>> AlsaSequencer::ownPorts(bool output) const
{
    std::vector<std::pair<std::uint64_t, std::pair<int, QString>>> made;
    {
        std::lock_guard lock(m_routesMutex);
        for (const auto& [local, own] : m_ownPorts)
            if (own.output == output)
                made.push_back({own.order, {local, own.name}});
    }
    std::sort(made.begin(), made.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    QList<std::pair<int, QString>> result;
    for (const auto& entry : made)
        result.append(entry.second);
    return result;
}

unsigned AlsaSequencer::openOwnInput(int localPort, IInputSink* sink,
                                     std::unique_ptr<IInputPort>* port)
{
    if (!sink || !port)
        return MMSYSERR_INVALPARAM;
    AlsaPort self;
    self.client = m_client;
    self.port = localPort;
    auto route = std::make_shared<Route>(self, localPort, sink, true);
    if (!route->decoder.isValid())
        return MMSYSERR_NOMEM;
    queueUsers(+1); // running before the first event can arrive
    unsigned refused = MMSYSERR_NOERROR;
    {
        std::lock_guard lock(m_routesMutex);
        const auto own = m_ownPorts.find(localPort);
        if (own == m_ownPorts.end() || own->second.output) {
            refused = MIDIERR_NODEVICE;
        } else if (m_routes.count(localPort)) {
            refused = MMSYSERR_ALLOCATED;
        } else {
            route->marker = ++m_markers;
            m_routes[localPort] = route;
        }
    }
    if (refused != MMSYSERR_NOERROR) {
        queueUsers(-1);
        return refused;
    }
    // What others sent before the open is not the open input's.
    arm(route->marker);
    *port = std::make_unique<AlsaInputPort>(shared_from_this(), localPort, route->queue,
                                            route.get());
    return MMSYSERR_NOERROR;
}

unsigned AlsaSequencer::openOwnOutput(int localPort, std::unique_ptr<IOutputPort>* port)
{
    if (!port)
        return MMSYSERR_INVALPARAM;
    auto watch = std::make_shared<Watch>(
        Watch{m_client, localPort, std::make_shared<std::atomic<bool>>(false), ++m_markers});
    // Nothing to wait for: our own port's leaving is all that could take it away.
    watch->armed = true;
    {
        std::lock_guard lock(m_routesMutex);
        const auto own = m_ownPorts.find(localPort);
        if (own == m_ownPorts.end() || !own->second.output)
            return MIDIERR_NODEVICE;
        if (m_watches.count(localPort))
            return MMSYSERR_ALLOCATED;
        m_watches[localPort] = watch;
    }
    // The subscribers are programs (or whatever they pass it on to): paced as a program is fed.
    *port = std::make_unique<AlsaOutputPort>(shared_from_this(), localPort, watch->gone,
                                             AlsaPacer::forSoftware(), watch.get());
    return MMSYSERR_NOERROR;
}

int AlsaSequencer::write(snd_seq_event_t* event)
{
    std::lock_guard lock(m_writeMutex);
    return snd_seq_event_output_direct(m_seq, event);
}

} // namespace tq3::backend
