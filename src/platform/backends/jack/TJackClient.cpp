#include "platform/backends/jack/TJackClient_p.h"

#include <jack/midiport.h>

#include <chrono>
#include <thread>

namespace tq3::backend {

namespace {

QString serverName()
{
    const QByteArray name = qgetenv("JACK_DEFAULT_SERVER");
    return name.isEmpty() ? QStringLiteral("default") : QString::fromLocal8Bit(name);
}

QString describe(jack_status_t status)
{
    const QString server = serverName();
    if (status & JackServerFailed)
        return QStringLiteral("no JACK server \"%1\" is running").arg(server);
    if (status & JackVersionError)
        return QStringLiteral("the JACK server \"%1\" speaks another protocol version").arg(server);
    if (status & JackShmFailure)
        return QStringLiteral("cannot reach the shared memory of the JACK server \"%1\"")
            .arg(server);
    if (status & JackNameNotUnique)
        return QStringLiteral("the JACK client name is taken");
    if (status & JackInitFailure)
        return QStringLiteral("the JACK server \"%1\" could not set up a client").arg(server);
    if (status & JackServerError)
        return QStringLiteral("the JACK server \"%1\" refused the client (status 0x%2)")
            .arg(server)
            .arg(static_cast<unsigned>(status), 0, 16);
    return QStringLiteral("cannot open a JACK client on the server \"%1\" (status 0x%2)")
        .arg(server)
        .arg(static_cast<unsigned>(status), 0, 16);
}

// Guarded by callMutex(), which every path to a new client takes first.
std::weak_ptr<TJackClient>& liveClient()
{
    static std::weak_ptr<TJackClient> client;
    return client;
}

} // namespace

std::recursive_mutex& TJackClient::callMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

namespace {
// libjack writes its own complaints to stderr while it looks for a server ("Cannot connect to
// server socket"); a library must not talk on its caller's terminal, and what went wrong
// reaches the caller as the backend's reason. Only our own open is quietened: the handlers are
// process-wide, and an application's JACK clients keep theirs.
void quietJack(const char*) {}

class QuietJack
{
public:
    QuietJack() : m_error(jack_error_callback), m_info(jack_info_callback)
    {
        jack_set_error_function(&quietJack);
        jack_set_info_function(&quietJack);
    }
    ~QuietJack()
    {
        jack_set_error_function(m_error);
        jack_set_info_function(m_info);
    }
    QuietJack(const QuietJack&) = delete;
    QuietJack& operator=(const QuietJack&) = delete;

private:
    void (*m_error)(const char*);
    void (*m_info)(const char*);
};
} // namespace

std::shared_ptr<TJackClient> TJackClient::acquire(QString* error)
{
    std::lock_guard calls(callMutex());
    if (auto client = liveClient().lock(); client && !client->dead())
        return client;

    QByteArray name = qgetenv("TQ3_JACK_CLIENT_NAME");
    if (name.isEmpty())
        name = "tq3midi";
    std::shared_ptr<TJackClient> client(new TJackClient);
    jack_status_t status{};
    {
        const QuietJack quiet;
        client->client_ = jack_client_open(name.constData(), JackNoStartServer, &status);
    }
    if (!client->client_) {
        if (error)
            *error = describe(status);
        return nullptr;
    }
    client->midiBufferSize_ =
        jack_port_type_get_buffer_size(client->client_, JACK_DEFAULT_MIDI_TYPE);
    TJackClient* self = client.get();
    if (jack_set_process_callback(self->client_, &TJackClient::process, self) != 0 ||
        jack_set_port_registration_callback(self->client_, &TJackClient::portRegistration, self) !=
            0) {
        if (error)
            *error = QStringLiteral("the JACK server refused the client's callbacks");
        return nullptr;
    }
    jack_on_info_shutdown(self->client_, &TJackClient::shutdown, self);
    if (jack_activate(self->client_) != 0) {
        if (error)
            *error = QStringLiteral("the JACK server \"%1\" did not activate the client")
                         .arg(serverName());
        return nullptr;
    }
    liveClient() = client;
    return client;
}

TJackClient::~TJackClient()
{
    // Closing also deactivates: when it returns, JACK's threads no longer call us. A client
    // whose server has gone is left to libjack, which frees it at the next open (closing it
    // ourselves after such an open would use freed memory); its threads have ended.
    std::lock_guard calls(callMutex());
    if (client_ && (!dead() || closeWhenDead_))
        jack_client_close(client_);
}

std::string TJackClient::newPortName(const char* prefix)
{
    std::lock_guard lock(portsMutex_);
    return std::string(prefix) + std::to_string(++portNumber_);
}

bool TJackClient::attach(IJackPort* port)
{
    std::lock_guard lock(portsMutex_);
    for (auto& slot : ports_) {
        if (!slot.load(std::memory_order_relaxed)) {
            slot.store(port);
            return true;
        }
    }
    return false;
}

void TJackClient::detach(IJackPort* port)
{
    {
        std::lock_guard lock(portsMutex_);
        for (auto& slot : ports_) {
            if (slot.load(std::memory_order_relaxed) == port)
                slot.store(nullptr);
        }
    }
    // A period that began before the slot was cleared may still be using the port: wait until
    // none is running, or the one that was has ended. (All sequentially consistent: a period
    // that read the old slot value had set inProcess_ before, and clears it only after.)
    const std::uint64_t period = periods_.load();
    while (inProcess_.load() && periods_.load() == period)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void TJackClient::waitForConnection()
{
    const std::uint64_t from = periods_.load();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (periods_.load() < from + 2 && !dead() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

int TJackClient::process(jack_nframes_t frames, void* self)
{
    auto* client = static_cast<TJackClient*>(self);
    client->inProcess_.store(true);
    const jack_nframes_t start = jack_last_frame_time(client->client_);
    const bool missed = client->periodSeen_ && start != client->nextPeriodStart_;
    client->nextPeriodStart_ = start + frames;
    client->periodSeen_ = true;
    for (auto& slot : client->ports_) {
        if (IJackPort* port = slot.load())
            port->process(frames, missed);
    }
    client->inProcess_.store(false);
    client->periods_.fetch_add(1);
    return 0;
}

void TJackClient::shutdown(jack_status_t code, const char*, void* self)
{
    // JACK's own threads are ending here; only flag and wake. The lock comes first: once dead_
    // is seen, the client may be destroyed, so nothing of it is touched after the unlock.
    auto* client = static_cast<TJackClient*>(self);
    std::lock_guard lock(client->portsMutex_);
    client->closeWhenDead_ = (code & JackClientZombie) && !(code & JackServerError);
    client->dead_.store(true, std::memory_order_release);
    for (auto& slot : client->ports_) {
        if (IJackPort* port = slot.load())
            port->lost();
    }
}

void TJackClient::portRegistration(jack_port_id_t id, int registered, void* self)
{
    if (registered)
        return;
    auto* client = static_cast<TJackClient*>(self);
    jack_port_t* gone = jack_port_by_id(client->client_, id);
    if (!gone)
        return;
    std::lock_guard lock(client->portsMutex_);
    for (auto& slot : client->ports_) {
        IJackPort* port = slot.load();
        if (port && port->peer() == gone)
            port->lost();
    }
}

} // namespace tq3::backend
