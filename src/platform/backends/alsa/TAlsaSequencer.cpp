#include "platform/backends/alsa/TAlsaSequencer_p.h"

#include "platform/backends/alsa/TAlsaOutputPort_p.h"
#include "platform/winmm/winmm.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tq3::backend {

namespace {

// The most the kernel lets a client keep of incoming events (cells of 28 bytes): room for
// bursts of System Exclusive while the input thread is busy.
constexpr int kInputPool = 2000;
// Larger than the largest event that fits that pool, so that every event can be read.
constexpr std::size_t kInputBuffer = 64 * 1024;
// Port and client names hold 63 bytes and a NUL.
constexpr int kNameBytes = 63;
constexpr unsigned kOurPortType = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION;

std::mutex& instanceMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::weak_ptr<TAlsaSequencer>& currentInstance()
{
    static std::weak_ptr<TAlsaSequencer> instance;
    return instance;
}

QString& configuredName()
{
    static QString name = [] {
        const QString fromEnvironment = qEnvironmentVariable("TQ3_ALSA_CLIENT_NAME");
        return fromEnvironment.isEmpty() ? QStringLiteral("tq3midi") : fromEnvironment;
    }();
    return name;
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

TAlsaPort describe(const snd_seq_port_info_t* port, const QString& clientName)
{
    TAlsaPort p;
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
struct TAlsaSequencer::Route
{
    Route(const TAlsaPort& from, int local, IInputSink* to)
        : source(from), localPort(local), sink(to)
    {
    }
    const TAlsaPort source;
    const int localPort;
    IInputSink* const sink;
    TAlsaDecoder decoder;            // the input thread's own
    std::vector<std::uint8_t> bytes; // the input thread's own
    std::mutex deliver;              // held while the sink is called
    std::atomic<bool> live{true};    // under deliver: false once closed or failed
    std::uint64_t marker = 0;        // see arm(); under routesMutex_
    bool armed = false;              // under routesMutex_
};

// An open output, for the announcements that it has gone away.
struct TAlsaSequencer::Watch
{
    int client;
    int port;
    std::shared_ptr<std::atomic<bool>> gone;
    std::uint64_t marker = 0; // see arm(); under routesMutex_
    bool armed = false;       // under routesMutex_
};

class TAlsaInputPort final : public IInputPort
{
public:
    TAlsaInputPort(std::shared_ptr<TAlsaSequencer> sequencer, int localPort)
        : sequencer_(std::move(sequencer)), localPort_(localPort)
    {
    }
    ~TAlsaInputPort() override { sequencer_->closeInput(localPort_); }

private:
    std::shared_ptr<TAlsaSequencer> sequencer_;
    int localPort_;
};

QString TAlsaSequencer::unavailableReason(const char* path)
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

void TAlsaSequencer::setClientName(const QString& name)
{
    std::lock_guard lock(instanceMutex());
    configuredName() = name.isEmpty() ? QStringLiteral("tq3midi") : name;
    if (auto current = currentInstance().lock())
        snd_seq_set_client_name(current->seq_, nameBytes(configuredName()).constData());
}

QString TAlsaSequencer::clientName()
{
    std::lock_guard lock(instanceMutex());
    return configuredName();
}

std::shared_ptr<TAlsaSequencer> TAlsaSequencer::instance(QString* error)
{
    QString reason;
    std::shared_ptr<TAlsaSequencer> sequencer;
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
                sequencer.reset(new TAlsaSequencer(seq));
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

TAlsaSequencer::TAlsaSequencer(snd_seq_t* seq) : seq_(seq), client_(snd_seq_client_id(seq)) {}

bool TAlsaSequencer::start(QString* error)
{
    if (client_ < 0) {
        *error = QStringLiteral("the ALSA sequencer gave no client number: %1")
                     .arg(QString::fromLocal8Bit(snd_strerror(client_)));
        return false;
    }
    // Both are only wishes: a kernel that grants less still works, with less slack.
    snd_seq_set_client_pool_input(seq_, kInputPool);
    snd_seq_set_input_buffer_size(seq_, kInputBuffer);

    // Announcements tell us when a device we use goes away. Without them the backend still
    // works; it just learns of a lost device later (on output) or not at all (on input).
    announcePort_ = createPort(QStringLiteral("announcements"), SND_SEQ_PORT_CAP_WRITE);
    if (announcePort_ >= 0)
        snd_seq_connect_from(seq_, announcePort_, SND_SEQ_CLIENT_SYSTEM,
                             SND_SEQ_PORT_SYSTEM_ANNOUNCE);

    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int count = snd_seq_poll_descriptors_count(seq_, POLLIN);
    std::vector<pollfd> fds(count > 0 ? count : 0);
    if (wakeFd_ < 0 || count <= 0 ||
        snd_seq_poll_descriptors(seq_, fds.data(), count, POLLIN) != count) {
        *error = QStringLiteral("cannot wait for the ALSA sequencer: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    fds.push_back(pollfd{wakeFd_, POLLIN, 0});
    thread_ = std::thread(&TAlsaSequencer::run, weak_from_this(), std::move(fds));
    return true;
}

TAlsaSequencer::~TAlsaSequencer()
{
    stopping_ = true;
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            // The last holder let go while the input thread ran a sink: that thread ends by
            // itself as soon as it sees that we are gone.
            thread_.detach();
        } else {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
            thread_.join();
        }
    }
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
    snd_seq_close(seq_);
}

void TAlsaSequencer::run(std::weak_ptr<TAlsaSequencer> weak, std::vector<pollfd> fds)
{
    for (;;) {
        const int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0 && errno != EINTR)
            return;
        // Held only while events are handled, so that the sequencer can go away while we wait.
        std::shared_ptr<TAlsaSequencer> self = weak.lock();
        if (!self || self->stopping_)
            return;
        if (fds.back().revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t r = ::read(self->wakeFd_, &count, sizeof count);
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

void TAlsaSequencer::drain()
{
    for (;;) {
        snd_seq_event_t* event = nullptr;
        const int rc = snd_seq_event_input(seq_, &event);
        if (rc == -ENOSPC) {
            // The kernel emptied our queue of incoming events: what was in it is lost.
            ++overruns_;
            continue;
        }
        if (rc < 0 || !event)
            return;
        dispatch(*event);
        if (stopping_)
            return;
    }
}

void TAlsaSequencer::dispatch(const snd_seq_event_t& event)
{
    if (event.dest.port == announcePort_) {
        if (event.source.client == SND_SEQ_CLIENT_SYSTEM)
            announced(event);
        else if (event.source.client == client_ && event.type == SND_SEQ_EVENT_USR0)
            armed(std::uint64_t(event.data.raw32.d[0]) | std::uint64_t(event.data.raw32.d[1])
                                                             << 32);
        return;
    }
    std::shared_ptr<Route> route;
    {
        std::lock_guard lock(routesMutex_);
        auto it = routes_.find(event.dest.port);
        if (it == routes_.end() || !it->second->armed)
            return;
        route = it->second;
    }
    // Our port can be written to directly by anyone; only the device's own events count.
    if (event.source.client != route->source.client || event.source.port != route->source.port)
        return;
    route->bytes.clear();
    const std::size_t n = route->decoder.decode(event, route->bytes);
    if (n == 0)
        return;
    std::lock_guard deliver(route->deliver);
    if (route->live)
        route->sink->receive(route->bytes.data(), n);
}

void TAlsaSequencer::arm(std::uint64_t marker)
{
    // What we read lags behind: announcements of a client that has gone, or events it sent to
    // a port of ours since closed, may still be queued when the kernel has given its client and
    // port numbers to a new one, and ours to a new port. All of that was queued before this
    // marker, sent before the subscription; only what follows it concerns the open port.
    if (announcePort_ < 0) {
        armed(marker);
        return;
    }
    snd_seq_event_t event;
    snd_seq_ev_clear(&event);
    event.type = SND_SEQ_EVENT_USR0;
    event.data.raw32.d[0] = static_cast<unsigned>(marker);
    event.data.raw32.d[1] = static_cast<unsigned>(marker >> 32);
    snd_seq_ev_set_source(&event, announcePort_);
    snd_seq_ev_set_dest(&event, client_, announcePort_);
    snd_seq_ev_set_direct(&event);
    if (write(&event) < 0)
        armed(marker);
}

void TAlsaSequencer::armed(std::uint64_t marker)
{
    std::lock_guard lock(routesMutex_);
    for (auto& [local, route] : routes_)
        route->armed = route->armed || route->marker == marker;
    for (auto& [local, watch] : watches_)
        watch->armed = watch->armed || watch->marker == marker;
}

void TAlsaSequencer::announced(const snd_seq_event_t& event)
{
    std::vector<std::shared_ptr<Route>> lost;
    {
        std::lock_guard lock(routesMutex_);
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
        for (auto& [local, route] : routes_) {
            if (!route->armed)
                continue;
            const bool unsubscribed = event.type == SND_SEQ_EVENT_PORT_UNSUBSCRIBED &&
                                      event.data.connect.dest.client == client_ &&
                                      event.data.connect.dest.port == local &&
                                      event.data.connect.sender.client == route->source.client &&
                                      event.data.connect.sender.port == route->source.port;
            if (unsubscribed || matches(route->source.client, route->source.port))
                lost.push_back(route);
        }
        for (auto& [local, watch] : watches_) {
            if (!watch->armed)
                continue;
            const bool unsubscribed = event.type == SND_SEQ_EVENT_PORT_UNSUBSCRIBED &&
                                      event.data.connect.sender.client == client_ &&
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

void TAlsaSequencer::failAll()
{
    std::vector<std::shared_ptr<Route>> lost;
    {
        std::lock_guard lock(routesMutex_);
        for (auto& [local, route] : routes_)
            lost.push_back(route);
        for (auto& [local, watch] : watches_)
            *watch->gone = true;
    }
    for (const auto& route : lost)
        fail(route);
}

void TAlsaSequencer::fail(const std::shared_ptr<Route>& route)
{
    std::lock_guard deliver(route->deliver);
    if (!route->live)
        return;
    route->live = false;
    route->sink->failed();
}

QList<TAlsaPort> TAlsaSequencer::ports() const
{
    QList<TAlsaPort> result;
    ClientInfo client = newClientInfo();
    PortInfo port = newPortInfo();
    if (!client || !port)
        return result;
    snd_seq_client_info_set_client(client.get(), -1);
    while (snd_seq_query_next_client(seq_, client.get()) >= 0) {
        const int number = snd_seq_client_info_get_client(client.get());
        const QString name = QString::fromUtf8(snd_seq_client_info_get_name(client.get()));
        snd_seq_port_info_set_client(port.get(), number);
        snd_seq_port_info_set_port(port.get(), -1);
        while (snd_seq_query_next_port(seq_, port.get()) >= 0)
            result.append(describe(port.get(), name));
    }
    return result;
}

bool TAlsaSequencer::port(int client, int port, TAlsaPort* info) const
{
    ClientInfo clientInfo = newClientInfo();
    PortInfo portInfo = newPortInfo();
    if (!clientInfo || !portInfo)
        return false;
    if (snd_seq_get_any_client_info(seq_, client, clientInfo.get()) < 0 ||
        snd_seq_get_any_port_info(seq_, client, port, portInfo.get()) < 0)
        return false;
    *info =
        describe(portInfo.get(), QString::fromUtf8(snd_seq_client_info_get_name(clientInfo.get())));
    return true;
}

bool TAlsaSequencer::isCurrent(const TAlsaPort& device) const
{
    // Client numbers are handed out again: a device unplugged since the listing may have left
    // its address to another one, which must not be opened in its place.
    TAlsaPort now;
    return port(device.client, device.port, &now) && now.clientName == device.clientName &&
           now.portName == device.portName;
}

int TAlsaSequencer::createPort(const QString& name, unsigned capability)
{
    return snd_seq_create_simple_port(seq_, nameBytes(name).constData(), capability, kOurPortType);
}

unsigned TAlsaSequencer::result(int error)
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

unsigned TAlsaSequencer::openInput(const TAlsaPort& source, const QString& label, IInputSink* sink,
                                   std::unique_ptr<IInputPort>* port)
{
    if (!sink || !port)
        return MMSYSERR_INVALPARAM;
    if (!isCurrent(source))
        return MIDIERR_NODEVICE;
    // Writable but not subscribable: nobody else can connect to it and mix in other streams.
    const int local = createPort(QStringLiteral("in: ") + label, SND_SEQ_PORT_CAP_WRITE);
    if (local < 0)
        return result(local);
    auto route = std::make_shared<Route>(source, local, sink);
    if (!route->decoder.isValid()) {
        snd_seq_delete_simple_port(seq_, local);
        return MMSYSERR_NOMEM;
    }
    route->marker = ++markers_;
    {
        // In place before the subscription, so that not even the first event is missed.
        std::lock_guard lock(routesMutex_);
        routes_[local] = route;
    }
    arm(route->marker);
    const int rc = snd_seq_connect_from(seq_, local, source.client, source.port);
    if (rc < 0) {
        {
            std::lock_guard lock(routesMutex_);
            routes_.erase(local);
        }
        snd_seq_delete_simple_port(seq_, local);
        return result(rc);
    }
    *port = std::make_unique<TAlsaInputPort>(shared_from_this(), local);
    return MMSYSERR_NOERROR;
}

void TAlsaSequencer::closeInput(int localPort)
{
    std::shared_ptr<Route> route;
    {
        std::lock_guard lock(routesMutex_);
        auto it = routes_.find(localPort);
        if (it != routes_.end()) {
            route = it->second;
            routes_.erase(it);
        }
    }
    if (route) {
        if (std::this_thread::get_id() == thread_.get_id()) {
            // Closed from within its own sink: the input thread holds `deliver` right now, and
            // checks `live` before every call.
            route->live = false;
        } else {
            // Waits for a delivery under way; after this the sink is not called again.
            std::lock_guard deliver(route->deliver);
            route->live = false;
        }
    }
    snd_seq_delete_simple_port(seq_, localPort);
}

unsigned TAlsaSequencer::openOutput(const TAlsaPort& dest, const QString& label,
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
        Watch{dest.client, dest.port, std::make_shared<std::atomic<bool>>(false), ++markers_});
    {
        std::lock_guard lock(routesMutex_);
        watches_[local] = watch;
    }
    arm(watch->marker);
    const int rc = snd_seq_connect_to(seq_, local, dest.client, dest.port);
    if (rc < 0) {
        {
            std::lock_guard lock(routesMutex_);
            watches_.erase(local);
        }
        snd_seq_delete_simple_port(seq_, local);
        return result(rc);
    }
    const TAlsaPacer pacer = (dest.type & SND_SEQ_PORT_TYPE_HARDWARE) ? TAlsaPacer::forHardware()
                                                                      : TAlsaPacer::forSoftware();
    *port = std::make_unique<TAlsaOutputPort>(shared_from_this(), local, watch->gone, pacer);
    return MMSYSERR_NOERROR;
}

void TAlsaSequencer::closeOutput(int localPort)
{
    {
        std::lock_guard lock(routesMutex_);
        watches_.erase(localPort);
    }
    snd_seq_delete_simple_port(seq_, localPort);
}

int TAlsaSequencer::write(snd_seq_event_t* event)
{
    std::lock_guard lock(writeMutex_);
    return snd_seq_event_output_direct(seq_, event);
}

} // namespace tq3::backend
