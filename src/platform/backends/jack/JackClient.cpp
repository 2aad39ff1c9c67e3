#include "platform/backends/jack/JackClient_p.h"

#include <jack/midiport.h>

#include "logging/Logging_p.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include <sched.h>

namespace tq3::backend {

namespace {

QString serverName(const platform::Settings& settings)
{
    return settings.jackServerName.isEmpty() ? QStringLiteral("default") : settings.jackServerName;
}

QString describe(jack_status_t status, const QString& server)
{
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
std::weak_ptr<JackClient>& liveClient(JackClient::Role role)
{
    static std::weak_ptr<JackClient> clients[2];
    return clients[role == JackClient::Role::Inputs ? 1 : 0];
}

// The names the server gave our open clients, for JACK's notification threads, which must not
// wait for callMutex().
struct OurNames
{
    std::mutex mutex;
    std::vector<std::string> names;
};
OurNames& ourNames()
{
    static OurNames names;
    return names;
}

// The WinMM layer outlives main() on purpose, so nothing closes the client when the process
// ends: the server would then find it in the graph but never answering, and count a late
// period or more against it, until it notices the process gone. Closed here at exit instead.
struct CloseAtExit
{
    ~CloseAtExit()
    {
        // Another thread may be inside a libjack call at exit; the client is left to the
        // server then, rather than wait for that thread.
        std::unique_lock calls(JackClient::callMutex(), std::try_to_lock);
        if (!calls.owns_lock())
            return;
        for (const auto role : {JackClient::Role::Inputs, JackClient::Role::Outputs}) {
            if (auto client = liveClient(role).lock())
                client->closeNow();
        }
    }
};

} // namespace

namespace {

std::atomic<IBackendListener*>& listenerSlot()
{
    static std::atomic<IBackendListener*> listener{nullptr};
    return listener;
}

} // namespace

void JackClient::setListener(IBackendListener* listener)
{
    listenerSlot().store(listener);
}

void JackClient::announce()
{
    if (IBackendListener* listener = listenerSlot().load())
        listener->devicesChanged();
}

namespace {

// Ports whose leaving is announced once the list no longer shows them.
struct Settling
{
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::string> gone;
    std::chrono::steady_clock::time_point since;
    bool running = false;
};
Settling& settling()
{
    static Settling* s = new Settling; // its thread outlives main()
    return *s;
}

constexpr auto kSettleLimit = std::chrono::seconds(1);

} // namespace

void JackClient::announceWhenGone(std::string gone)
{
    Settling& s = settling();
    std::lock_guard lock(s.mutex);
    if (s.gone.empty())
        s.since = std::chrono::steady_clock::now();
    s.gone.push_back(std::move(gone));
    if (!s.running) {
        s.running = true;
        // One for the process, from the first port that leaves on: it waits for the next.
        std::thread(&JackClient::settleLoop).detach();
    }
    s.wake.notify_one();
}

void JackClient::settleLoop()
{
    Settling& s = settling();
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.wake.wait(lock, [&] { return !s.gone.empty(); });
        const std::vector<std::string> gone = s.gone;
        const bool late = std::chrono::steady_clock::now() - s.since >= kSettleLimit;
        lock.unlock();
        bool listed = false;
        if (!late) {
            // JACK's own threads must never wait for this lock; this one may.
            std::lock_guard calls(callMutex());
            const auto client = liveClient(Role::Outputs).lock();
            if (client && !client->dead()) {
                for (const std::string& name : gone)
                    listed = listed || jack_port_by_name(client->m_client, name.c_str());
            }
        }
        if (listed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            lock.lock();
            continue;
        }
        announce();
        lock.lock();
        s.gone.erase(s.gone.begin(), s.gone.begin() + std::ptrdiff_t(gone.size()));
        if (!s.gone.empty())
            s.since = std::chrono::steady_clock::now();
    }
}

namespace {

struct Fault
{
    std::mutex mutex;
    std::string text;
};
Fault& serverFault()
{
    static Fault* fault = new Fault; // also for calls that return after the process's end
    return *fault;
}

} // namespace

std::string JackClient::fault()
{
    Fault& f = serverFault();
    std::lock_guard lock(f.mutex);
    return f.text;
}

bool JackClient::withAnswer(const char* what, const QString& server,
                            const std::function<std::intptr_t()>& call, std::intptr_t* result,
                            const std::function<void(std::intptr_t)>& abandoned)
{
    struct Call
    {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool givenUp = false;
        std::intptr_t result = 0;
        std::function<std::intptr_t()> call;
        std::function<void(std::intptr_t)> abandoned;
    };
    auto state = std::make_shared<Call>();
    state->call = call;
    state->abandoned = abandoned;
    std::thread worker([state] {
        const std::intptr_t r = state->call();
        std::unique_lock lock(state->mutex);
        state->finished = true;
        state->result = r;
        if (state->givenUp) {
            lock.unlock();
            if (state->abandoned)
                state->abandoned(r);
            return;
        }
        state->done.notify_all();
    });
    std::unique_lock lock(state->mutex);
    if (!state->done.wait_for(lock, kAnswerLimit, [&] { return state->finished; })) {
        state->givenUp = true;
        lock.unlock();
        worker.detach();
        const QString text =
            QStringLiteral("the JACK server \"%1\" does not answer (gave up waiting to %2 after "
                           "%3 s)")
                .arg(server)
                .arg(QLatin1String(what))
                .arg(double(kAnswerLimit.count()) / 1000.0);
        qCWarning(lcTq3Device, "%s", qUtf8Printable(text));
        Fault& f = serverFault();
        std::lock_guard faultLock(f.mutex);
        f.text = text.toStdString();
        return false;
    }
    lock.unlock();
    worker.join(); // it has finished: no thread of ours outlives an answered call
    if (result)
        *result = state->result;
    return true;
}

bool JackClient::ask(const char* what, const std::function<std::intptr_t()>& call,
                     std::intptr_t* result)
{
    std::lock_guard calls(callMutex());
    if (dead())
        return false;
    if (withAnswer(what, m_server, call, result))
        return true;
    {
        // Its server may come back, or never: either way this client is done with. Closing it
        // would wait again, so it is left open (a server that comes back drops it as late).
        std::lock_guard lock(m_portsMutex);
        m_closeWhenDead = false;
        m_dead.store(true, std::memory_order_release);
        losePorts();
    }
    announce();
    return false;
}

bool JackClient::isOurs(jack_port_t* port) const
{
    const char* name = jack_port_name(port);
    if (!name)
        return false;
    OurNames& ours = ourNames();
    std::lock_guard lock(ours.mutex);
    for (const std::string& client : ours.names) {
        if (std::strncmp(name, client.c_str(), client.size()) == 0 && name[client.size()] == ':')
            return true;
    }
    return false;
}

bool JackClient::isDevice(jack_port_t* port) const
{
    if (!port || jack_port_is_mine(m_client, port) || isOurs(port))
        return false;
    const char* type = jack_port_type(port);
    return type && std::strcmp(type, JACK_DEFAULT_MIDI_TYPE) == 0;
}

std::recursive_mutex& JackClient::callMutex()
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

QByteArray JackClient::clientName(const platform::Settings& settings, Role role)
{
    QString name = QString::fromLocal8Bit(settings.jackClientName);
    if (name.isEmpty())
        name = settings.clientName;
    if (name.isEmpty())
        name = QStringLiteral("tq3midi");
    const QByteArray suffix = role == Role::Inputs ? QByteArray(" in") : QByteArray();
    // JACK takes jack_client_name_size() - 1 bytes, and may add "-NN" to make a taken name
    // unique; cut where a whole character ends.
    const qsizetype room = qsizetype(jack_client_name_size()) - 1 - 3 - suffix.size();
    QByteArray utf8 = name.toUtf8();
    while (utf8.size() > room) {
        name.chop(name.size() >= 2 && name.at(name.size() - 1).isLowSurrogate() ? 2 : 1);
        utf8 = name.toUtf8();
    }
    return utf8 + suffix;
}

std::shared_ptr<JackClient> JackClient::acquire(const platform::Settings& settings, Role role,
                                                QString* error)
{
    std::lock_guard calls(callMutex());
    if (auto client = liveClient(role).lock(); client && !client->dead())
        return client;

    const QByteArray name = clientName(settings, role);
    std::shared_ptr<JackClient> client(new JackClient(role));
    client->m_server = serverName(settings);
    // Shared with the call, which may outlive this one when the server does not answer.
    auto status = std::make_shared<jack_status_t>();
    {
        const QuietJack quiet;
        std::intptr_t opened = 0;
        const bool answered = withAnswer(
            "open a client", client->m_server,
            [name, status] {
                return reinterpret_cast<std::intptr_t>(
                    jack_client_open(name.constData(), JackNoStartServer, status.get()));
            },
            &opened,
            [](std::intptr_t late) {
                // Opened after all, for nobody.
                if (late)
                    jack_client_close(reinterpret_cast<jack_client_t*>(late));
            });
        if (!answered) {
            if (error)
                *error = QString::fromStdString(fault());
            return nullptr;
        }
        client->m_client = reinterpret_cast<jack_client_t*>(opened);
    }
    if (!client->m_client) {
        if (error)
            *error = describe(*status, serverName(settings));
        return nullptr;
    }
    client->m_name = jack_get_client_name(client->m_client);
    {
        OurNames& ours = ourNames();
        std::lock_guard lock(ours.mutex);
        ours.names.push_back(client->m_name);
    }
    client->m_midiBufferSize =
        jack_port_type_get_buffer_size(client->m_client, JACK_DEFAULT_MIDI_TYPE);
    JackClient* self = client.get();
    // A client runs in the server's periods only while it has ports to serve (beginPort):
    // otherwise it costs nothing per period, and still lists and hears of ports, as an active
    // client does without a process callback. The inputs' client opens for its first port.
    self->m_realTime = role == Role::Inputs;
    if ((self->m_realTime &&
         jack_set_process_callback(self->m_client, &JackClient::process, self) != 0) ||
        jack_set_port_registration_callback(self->m_client, &JackClient::portRegistration, self) !=
            0 ||
        jack_set_port_rename_callback(self->m_client, &JackClient::portRename, self) != 0) {
        if (error)
            *error = QStringLiteral("the JACK server refused the client's callbacks");
        return nullptr;
    }
    jack_on_info_shutdown(self->m_client, &JackClient::shutdown, self);
    std::intptr_t activated = -1;
    if (!self->ask("activate a client", [self] { return jack_activate(self->m_client); },
                   &activated)) {
        if (error)
            *error = QString::fromStdString(fault());
        return nullptr;
    }
    if (activated != 0) {
        if (error)
            *error = QStringLiteral("the JACK server \"%1\" did not activate the client")
                         .arg(serverName(settings));
        return nullptr;
    }
    {
        // It answers again.
        Fault& f = serverFault();
        std::lock_guard lock(f.mutex);
        f.text.clear();
    }
    static CloseAtExit closeAtExit;
    liveClient(role) = client;
    return client;
}

bool JackClient::beginPort()
{
    std::lock_guard calls(callMutex());
    if (dead())
        return false;
    if (++m_users == 1 && !m_realTime && !setRealTime(true)) {
        --m_users;
        return false;
    }
    return true;
}

jack_port_t* JackClient::registerPort(const char* prefix, unsigned long flags)
{
    std::lock_guard calls(callMutex());
    if (!beginPort())
        return nullptr;
    std::intptr_t registered = 0;
    const std::string name = newPortName(prefix);
    jack_client_t* handle = m_client;
    if (!dead())
        ask("register a port",
            [handle, name, flags] {
                return reinterpret_cast<std::intptr_t>(jack_port_register(
                    handle, name.c_str(), JACK_DEFAULT_MIDI_TYPE, flags, 0));
            },
            &registered);
    auto* port = reinterpret_cast<jack_port_t*>(registered);
    if (!port)
        endPort();
    return port;
}

jack_port_t* JackClient::registerNamedPort(const std::string& name, unsigned long flags)
{
    std::lock_guard calls(callMutex());
    if (!beginPort())
        return nullptr;
    jack_port_t* port =
        dead() ? nullptr
               : jack_port_register(m_client, name.c_str(), JACK_DEFAULT_MIDI_TYPE, flags, 0);
    if (!port)
        endPort();
    return port;
}

void JackClient::loseOwn(jack_port_t* port)
{
    std::lock_guard lock(m_portsMutex);
    for (auto& slot : m_ports) {
        IJackPort* attached = slot.load();
        if (attached && attached->ownPort() == port)
            attached->lost();
    }
}

void JackClient::endPort()
{
    std::lock_guard calls(callMutex());
    if (--m_users == 0 && m_realTime && !dead())
        setRealTime(false);
}

std::vector<std::string> JackClient::otherMidiPorts() const
{
    std::vector<std::string> names;
    const char** found = jack_get_ports(m_client, nullptr, JACK_DEFAULT_MIDI_TYPE, 0);
    for (const char** name = found; name && *name; ++name) {
        jack_port_t* port = jack_port_by_name(m_client, *name);
        if (port && !isOurs(port))
            names.emplace_back(*name);
    }
    if (found)
        jack_free(found);
    return names;
}

bool JackClient::setRealTime(bool on)
{
    // JACK takes a process callback only from a client that is not active. Called when the
    // client has no ports, so deactivating it breaks no connection; but it hears of no port
    // meanwhile, so the outputs' client, which speaks for both, compares the ports instead.
    const bool announces = m_role == Role::Outputs;
    const std::vector<std::string> before = announces ? otherMidiPorts()
                                                      : std::vector<std::string>();
    jack_client_t* handle = m_client;
    std::intptr_t deactivated = -1;
    if (!ask("deactivate a client", [handle] { return jack_deactivate(handle); }, &deactivated) ||
        deactivated != 0)
        return false;
    // No real-time thread runs now (libjack cancels it, perhaps inside a period of ours).
    m_periodSeen = false;
    m_inProcess.store(false);
    const bool set = jack_set_process_callback(m_client, on ? &JackClient::process : nullptr,
                                               on ? this : nullptr) == 0;
    std::intptr_t activated = -1;
    if (!ask("activate a client", [handle] { return jack_activate(handle); }, &activated))
        return false;
    if (activated != 0) {
        // Inactive now, it would hear of nothing: ports and listing go to a new client.
        std::lock_guard lock(m_portsMutex);
        m_closeWhenDead = true;
        m_dead.store(true, std::memory_order_release);
        losePorts();
        announce();
        return false;
    }
    m_realTime = on && set;
    if (announces && otherMidiPorts() != before)
        announce();
    return m_realTime == on;
}

void JackClient::closeNow()
{
    std::lock_guard calls(callMutex());
    {
        // From here on every port sees its device gone, and nothing touches the handle.
        std::lock_guard lock(m_portsMutex);
        if (dead())
            return;
        m_dead.store(true, std::memory_order_release);
    }
    jack_client_t* handle = m_client;
    withAnswer("close a client", m_server, [handle] { return jack_client_close(handle); });
    forgetName();
    std::lock_guard lock(m_portsMutex);
    losePorts();
}

void JackClient::losePorts()
{
    for (auto& slot : m_ports) {
        if (IJackPort* port = slot.load())
            port->lost();
    }
}

JackClient::~JackClient()
{
    // Closing also deactivates: when it returns, JACK's threads no longer call us. A client
    // whose server has gone is left to libjack, which frees it at the next open (closing it
    // ourselves after such an open would use freed memory); its threads have ended.
    std::lock_guard calls(callMutex());
    if (m_client && (!dead() || m_closeWhenDead)) {
        jack_client_t* handle = m_client;
        withAnswer("close a client", m_server, [handle] { return jack_client_close(handle); });
    }
    forgetName();
}

void JackClient::forgetName()
{
    OurNames& ours = ourNames();
    std::lock_guard lock(ours.mutex);
    const auto it = std::find(ours.names.begin(), ours.names.end(), m_name);
    if (it != ours.names.end())
        ours.names.erase(it);
}

std::string JackClient::newPortName(const char* prefix)
{
    std::lock_guard lock(m_portsMutex);
    return std::string(prefix) + std::to_string(++m_portNumber);
}

bool JackClient::attach(IJackPort* port)
{
    std::lock_guard lock(m_portsMutex);
    for (auto& slot : m_ports) {
        if (!slot.load(std::memory_order_relaxed)) {
            slot.store(port);
            return true;
        }
    }
    return false;
}

void JackClient::detach(IJackPort* port)
{
    {
        std::lock_guard lock(m_portsMutex);
        for (auto& slot : m_ports) {
            if (slot.load(std::memory_order_relaxed) == port)
                slot.store(nullptr);
        }
    }
    // A period that began before the slot was cleared may still be using the port: wait until
    // none is running, or the one that was has ended. (All sequentially consistent: a period
    // that read the old slot value had set m_inProcess before, and clears it only after.)
    const std::uint64_t period = m_periods.load();
    while (m_inProcess.load() && m_periods.load() == period)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void JackClient::waitForConnection(jack_port_t* port)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // A server running late defers the change of its graph: first the connection shows in the
    // graph the periods run on, then two of our periods end with it.
    for (;;) {
        if (dead() || std::chrono::steady_clock::now() >= giveUp)
            return;
        {
            std::lock_guard calls(callMutex());
            if (dead() || jack_port_connected(port) > 0)
                break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const std::uint64_t from = m_periods.load();
    while (m_periods.load() < from + 2 && !dead() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

JackPeriod JackClient::judge(jack_nframes_t frames)
{
    const JackPeriodSeen now{jack_last_frame_time(m_client), frames};
    const JackPeriod period = m_periodSeen ? judgePeriod(m_lastPeriod, now) : JackPeriod::Next;
    if (period == JackPeriod::Missed) {
        const auto moved = static_cast<std::int32_t>(now.start - m_lastPeriod.start);
        m_periodsMissed = moved > 0 && m_lastPeriod.frames > 0
                              ? std::max<std::uint32_t>(
                                    1, std::uint32_t(moved) / m_lastPeriod.frames - 1)
                              : 1;
    } else {
        m_periodsMissed = 1; // a hole judged later is one period's
    }
    m_lastPeriod = now;
    m_periodSeen = true;
    return period;
}

int JackClient::process(jack_nframes_t frames, void* self)
{
    auto* client = static_cast<JackClient*>(self);
    client->m_inProcess.store(true);
    const JackPeriod period = client->judge(frames);
    for (auto& slot : client->m_ports) {
        if (IJackPort* port = slot.load())
            port->process(frames, period);
    }
    client->m_inProcess.store(false);
    client->m_periods.fetch_add(1);
    client->m_processor.store(sched_getcpu(), std::memory_order_relaxed);
    return 0;
}

void JackClient::shutdown(jack_status_t code, const char*, void* self)
{
    // JACK's own threads are ending here; only flag and wake. The lock comes first: once m_dead
    // is seen, the client may be destroyed, so nothing of it is touched after the unlock.
    auto* client = static_cast<JackClient*>(self);
    std::lock_guard lock(client->m_portsMutex);
    client->m_closeWhenDead = (code & JackClientZombie) && !(code & JackServerError);
    client->m_dead.store(true, std::memory_order_release);
    client->losePorts();
    if (client->m_role == Role::Outputs)
        announce(); // the listener outlives the client
}

void JackClient::portRegistration(jack_port_id_t id, int registered, void* self)
{
    auto* client = static_cast<JackClient*>(self);
    jack_port_t* changed = jack_port_by_id(client->m_client, id);
    if (!changed)
        return;
    if (!registered) {
        std::lock_guard lock(client->m_portsMutex);
        for (auto& slot : client->m_ports) {
            IJackPort* port = slot.load();
            if (port && port->peer() == changed)
                port->lost();
        }
    }
    // Our own ports come and go as the application opens and closes: no device changes then.
    // (A port on its way out no longer tells its type or owner, but still its name.)
    // The outputs' client speaks for both: one notice for each change, once the list that a
    // refresh at the notice reads shows it.
    if (client->m_role != Role::Outputs)
        return;
    if (registered && client->isDevice(changed)) {
        announce();
    } else if (!registered && !client->isOurs(changed)) {
        const char* name = jack_port_name(changed);
        if (name)
            announceWhenGone(name);
        else
            announce();
    }
}

void JackClient::portRename(jack_port_id_t id, const char*, const char*, void* self)
{
    auto* client = static_cast<JackClient*>(self);
    if (client->m_role == Role::Outputs && client->isDevice(jack_port_by_id(client->m_client, id)))
        announce();
}

} // namespace tq3::backend
