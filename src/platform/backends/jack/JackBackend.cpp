/*
 * Turns the MIDI ports of a JACK server into numbered input and output devices, opens them by
 * index, and creates ports of our own for other clients to connect to. Listing records which port
 * stands at which index; an open looks its index up in that record through portAt() and passes the
 * result to JackInputPort or JackOutputPort. The listings, both clients and our own ports are
 * shared under m_mutex, which is taken before JackClient::callMutex() where a method here holds
 * both. A watcher thread reopens the outputs' client once its server has gone, and then announces
 * the change.
 */
#include "platform/backends/jack/JackBackend_p.h"

#include "midi/MidiMessage.h"
#include "platform/backends/BackendTable_p.h"
#include "platform/backends/Results_p.h"
#include "platform/backends/jack/JackClient_p.h"
#include "platform/backends/jack/JackInputPort_p.h"
#include "platform/backends/jack/JackOutputPort_p.h"
#include "platform/backends/jack/JackOwnPort_p.h"

#include <jack/metadata.h>

#include <algorithm>

using namespace tq3::win;

namespace tq3::backend {

namespace {

// Both the watcher's pause between looks and the least time between two attempts in client().
constexpr auto kReopenInterval = std::chrono::seconds(1);

// Empty when the port has no such property, which sends fullDeviceName() on to the aliases. On
// success the strings belong to the caller and go back through jack_free(); the type may be null.
QString prettyName(jack_port_t* port)
{
    char* value = nullptr;
    char* type = nullptr;
    QString name;
    if (jack_get_property(jack_port_uuid(port), JACK_METADATA_PRETTY_NAME, &value, &type) == 0) {
        name = QString::fromUtf8(value);
        jack_free(value);
        if (type)
            jack_free(type);
    }
    return name;
}

QStringList aliases(jack_port_t* port)
{
    // JACK writes each alias into a buffer of the caller's, which must hold jack_port_name_size()
    // bytes.
    const int size = jack_port_name_size();
    std::vector<char> first(size), second(size);
    char* both[2] = {first.data(), second.data()};
    const int count = jack_port_get_aliases(port, both);
    QStringList names;
    for (int i = 0; i < count && i < 2; ++i)
        names << QString::fromUtf8(both[i]);
    return names;
}

} // namespace

// Only the outputs' client has to open for the backend to exist, since it also does the listing.
// The inputs' client waits until inputClient() is first called.
std::unique_ptr<IBackend> createJackBackend(const platform::Settings& settings, QString* error)
{
    std::shared_ptr<JackClient> client =
        JackClient::acquire(settings, JackClient::Role::Outputs, error);
    if (!client)
        return nullptr;
    return std::make_unique<JackBackend>(std::move(client), settings);
}

JackBackend::JackBackend(std::shared_ptr<JackClient> client, const platform::Settings& settings)
    : m_client(std::move(client)), m_settings(settings)
{
    // Started in the body, when every member the thread reads has been initialised.
    m_watch = std::thread([this] { watchForServer(); });
}

JackBackend::~JackBackend()
{
    {
        // Set under the mutex the watcher waits with; otherwise the flag and the wake could fall
        // between its test and its wait, and the join would last a whole interval longer.
        std::lock_guard lock(m_watchMutex);
        m_watchStop = true;
    }
    m_watchWake.notify_all();
    // The thread uses members of this object, so it must end before they are destroyed. An attempt
    // to reopen that is under way is waited for.
    m_watch.join();
}

void JackBackend::watchForServer()
{
    std::unique_lock watchLock(m_watchMutex);
    while (!m_watchStop) {
        // An early or spurious wake does no harm: the stop flag is tested again, and client()
        // limits the attempts itself.
        m_watchWake.wait_for(watchLock, kReopenInterval);
        if (m_watchStop)
            break;
        // m_watchMutex is not held during the attempt, so the destructor can set its flag
        // meanwhile.
        watchLock.unlock();
        bool back = false;
        {
            std::lock_guard lock(m_mutex);
            // Without a listener nobody would hear the notice, so reopening is left to the next
            // call that needs the client.
            if (m_listening && (!m_client || m_client->dead())) {
                // client() tries once a second at most, as listing does.
                std::lock_guard calls(JackClient::callMutex());
                back = client() != nullptr;
            }
        }
        // Announced after m_mutex is released: it is not recursive, and a listener that lists
        // devices from within the notice would lock it again.
        if (back)
            JackClient::announceChange();
        watchLock.lock();
    }
}

std::string JackBackend::fault() const
{
    return JackClient::fault();
}

void JackBackend::setListener(IBackendListener* listener)
{
    // The listener is in place before m_listening lets the watcher act for it.
    JackClient::setListener(listener);
    std::lock_guard lock(m_mutex);
    m_listening = listener != nullptr;
}

QString JackBackend::fullDeviceName(const QString& prettyName, const QStringList& aliases,
                                    const QString& fullName)
{
    QString name = prettyName;
    // Takes the first alias that is not empty: with no pretty name and the aliases "" and "synth",
    // the result is "synth".
    for (int i = 0; name.isEmpty() && i < aliases.size(); ++i)
        name = aliases.at(i);
    if (name.isEmpty())
        name = fullName;
    return name;
}

QString JackBackend::deviceName(const QString& prettyName, const QStringList& aliases,
                                const QString& fullName)
{
    return tq3::cutDeviceName(fullDeviceName(prettyName, aliases, fullName));
}

std::shared_ptr<JackClient> JackBackend::client()
{
    if (m_client && !m_client->dead())
        return m_client;
    // Each failed attempt costs a few milliseconds and libjack's complaints on stderr.
    const auto now = std::chrono::steady_clock::now();
    // m_lastReopen starts at the clock's epoch, which could itself be under a second ago, so
    // m_reopened lets the first attempt through. After a failure at 10.0 s, a call at 10.4 s gets
    // null and one at 11.0 s tries again.
    if (m_reopened && now - m_lastReopen < kReopenInterval)
        return nullptr;
    m_reopened = true;
    // Noted before the attempt, so that a failed one counts as well.
    m_lastReopen = now;
    // Ports still open on the old client keep it (dead) until they close.
    m_client = JackClient::acquire(m_settings, JackClient::Role::Outputs, nullptr);
    return m_client;
}

// Asking for names makes a new listing, so the indices of later opens refer to the names returned
// here.
QStringList JackBackend::inputNames()
{
    return namesOf(devices(false));
}

QStringList JackBackend::outputNames()
{
    return namesOf(devices(true));
}

QStringList JackBackend::namesOf(const QList<DeviceInfo>& devices)
{
    QStringList names;
    for (const DeviceInfo& device : devices)
        names << tq3::cutDeviceName(device.name);
    return names;
}

QList<DeviceInfo> JackBackend::devices(bool output)
{
    std::lock_guard lock(m_mutex);
    return list(!output);
}

QList<DeviceInfo> JackBackend::list(bool inputs)
{
    Listing& listing = inputs ? m_inputs : m_outputs;
    // Set even if no client is found. The listing is then empty, and an open after the server's
    // return gets MMSYSERR_BADDEVICEID until the devices are listed again.
    listing.made = true;
    listing.ports.clear();
    listing.own.clear();
    // Held to the end, over all the libjack calls below. It is recursive, so acquire() can take it
    // again inside client().
    std::lock_guard calls(JackClient::callMutex());
    std::shared_ptr<JackClient> live = client();
    if (!live)
        return {};
    jack_client_t* handle = live->handle();
    // Our inputs read from the ports other clients write to, and the other way round.
    const char** found = jack_get_ports(handle, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                        inputs ? JackPortIsOutput : JackPortIsInput);
    // The array ends with a null pointer, and is itself null when no port matches.
    for (const char** name = found; name && *name; ++name) {
        // Null if the port has gone since jack_get_ports() returned.
        jack_port_t* port = jack_port_by_name(handle, *name);
        // Not our own, of the inputs' client either.
        if (port && !jack_port_is_mine(handle, port) && !live->isOurs(port))
            listing.ports.emplace_back(*name);
    }
    if (found)
        jack_free(found);
    std::sort(listing.ports.begin(), listing.ports.end());
    // ports and own run in parallel: -1 marks another client's port.
    listing.own.assign(listing.ports.size(), -1);

    // The full port name is unique in the server; an alias (a bridge's name for the hardware
    // port behind it) names the device whatever the port is called.
    QList<DeviceInfo> devices;
    // A port that has vanished by now still gets an entry, under its full name, because devices
    // must match listing.ports index for index.
    for (const std::string& full : listing.ports) {
        jack_port_t* port = jack_port_by_name(handle, full.c_str());
        const QString fullName = QString::fromStdString(full);
        const QStringList alias = port ? aliases(port) : QStringList();
        devices.append({fullDeviceName(port ? prettyName(port) : QString(), alias, fullName),
                        fullName, alias.isEmpty() ? QString() : alias.first()});
    }
    // Our own, by the name others see (a pretty name of theirs is not ours to take).
    for (const Own& own : m_own) {
        // Input devices are ports we read from: our own inputs are those.
        if (own.port->output() == inputs || own.port->client()->dead())
            continue;
        // Added after the sort, so our own ports do not shift the others. With three foreign ports
        // and our port 7, own is {-1, -1, -1, 7} and ours has index 3.
        listing.ports.push_back(own.port->fullName());
        listing.own.push_back(own.id);
        const QString fullName = QString::fromStdString(own.port->fullName());
        devices.append({fullName, fullName, QString()});
    }
    return devices;
}

// Null when the client cannot be opened; portAt() and createPort() then return MMSYSERR_NODRIVER.
std::shared_ptr<JackClient> JackBackend::inputClient()
{
    // Inputs live on a client of their own, opened with the first of them and kept, so that it
    // does not come and go in the server's graph with every open.
    if (!m_inputClient || m_inputClient->dead())
        m_inputClient = JackClient::acquire(m_settings, JackClient::Role::Inputs, nullptr);
    return m_inputClient;
}

// Resolves an index against the last listing without refreshing it. On success either own is set,
// for a port of ours, or live and name tell which client opens which port.
unsigned JackBackend::portAt(bool inputs, int index, std::shared_ptr<JackClient>* live,
                             std::string* name, std::shared_ptr<JackOwnPort>* own)
{
    std::lock_guard lock(m_mutex);
    Listing& listing = inputs ? m_inputs : m_outputs;
    if (!listing.made)
        list(inputs);
    *live = client();
    if (!*live)
        return MMSYSERR_NODRIVER;
    if (index < 0 || static_cast<std::size_t>(index) >= listing.ports.size())
        return MMSYSERR_BADDEVICEID;
    *name = listing.ports[static_cast<std::size_t>(index)];
    // The listing keeps an id rather than the port, so a port removed since is noticed here
    // instead of being kept alive by the listing.
    if (const int id = listing.own[static_cast<std::size_t>(index)]; id >= 0) {
        const auto it = std::find_if(m_own.begin(), m_own.end(),
                                     [id](const Own& o) { return o.id == id; });
        if (it == m_own.end())
            return MIDIERR_NODEVICE; // taken away since the listing
        *own = it->port;
        return MMSYSERR_NOERROR;
    }
    // The listing came from the outputs' client, but a foreign source is read through the inputs'
    // client. Our own port has returned above, as it brings its client with it.
    if (inputs) {
        *live = inputClient();
        if (!*live)
            return MMSYSERR_NODRIVER;
    }
    return MMSYSERR_NOERROR;
}

unsigned JackBackend::openInput(int index, IInputSink* sink, std::unique_ptr<IInputPort>* port)
{
    std::shared_ptr<JackClient> live;
    std::string source;
    std::shared_ptr<JackOwnPort> own;
    if (const unsigned result = portAt(true, index, &live, &source, &own);
        result != MMSYSERR_NOERROR)
        return result;
    // m_mutex is free again here; own and live hold the port and the client even if removePort()
    // or a reopening comes in between.
    if (own)
        return JackInputPort::openOwn(own, sink, port);
    return JackInputPort::open(live, source, sink, port);
}

unsigned JackBackend::openOutput(int index, std::unique_ptr<IOutputPort>* port)
{
    std::shared_ptr<JackClient> live;
    std::string sink;
    std::shared_ptr<JackOwnPort> own;
    if (const unsigned result = portAt(false, index, &live, &sink, &own);
        result != MMSYSERR_NOERROR)
        return result;
    if (own)
        return JackOutputPort::openOwn(own, port);
    return JackOutputPort::open(live, sink, port);
}

unsigned JackBackend::createPort(const QString& name, bool output, int* id, QString* fullName)
{
    if (name.isEmpty() || !id)
        return MMSYSERR_INVALPARAM;
    const QByteArray utf8 = name.toUtf8();
    std::lock_guard lock(m_mutex);
    std::lock_guard calls(JackClient::callMutex());
    const std::shared_ptr<JackClient> live = output ? client() : inputClient();
    if (!live)
        return MMSYSERR_NODRIVER;
    // JACK takes jack_port_name_size() - 1 bytes for "client:port".
    const std::string full = jack_get_client_name(live->handle()) + std::string(":") +
                             utf8.toStdString();
    // The limit is in bytes and counts the terminating null: with a size of 320 and a client
    // called "tq3midi", 311 bytes remain for the name. A colon is refused because it separates
    // client from port.
    if (full.size() >= static_cast<std::size_t>(jack_port_name_size()) || name.contains(':'))
        return MMSYSERR_INVALPARAM;
    // Looked up beforehand so that a taken name gets a result of its own, apart from other
    // failures to register.
    if (jack_port_by_name(live->handle(), full.c_str()))
        return MMSYSERR_ALLOCATED;
    std::shared_ptr<JackOwnPort> made = JackOwnPort::make(
        live, utf8.toStdString(), output ? JackPortIsOutput : JackPortIsInput);
    // The server may have been lost during the call, which dead() tells from a plain refusal.
    if (!made)
        return live->dead() ? MMSYSERR_NODRIVER : MMSYSERR_ERROR;
    *id = m_nextOwnId++;
    // Ids count up from 1 and are not reused, so an old listing cannot take a new port for a
    // removed one. The port itself appears with the next listing.
    m_own.push_back(Own{*id, made});
    if (fullName)
        *fullName = QString::fromStdString(made->fullName());
    return MMSYSERR_NOERROR;
}

unsigned JackBackend::removePort(int id)
{
    std::shared_ptr<JackOwnPort> gone;
    {
        std::lock_guard lock(m_mutex);
        const auto it =
            std::find_if(m_own.begin(), m_own.end(), [id](const Own& o) { return o.id == id; });
        if (it == m_own.end())
            return MMSYSERR_INVALPARAM;
        // This hold keeps the port beyond the erase, so it is not destroyed under m_mutex and can
        // still be used below.
        gone = it->port;
        m_own.erase(it);
    }
    // An open port of it is lost; the port itself goes with the last hold (here, or its close).
    std::lock_guard calls(JackClient::callMutex());
    // A client that died has already told its attached ports that they are lost.
    if (!gone->client()->dead())
        gone->client()->loseOwn(gone->port());
    return MMSYSERR_NOERROR;
}

unsigned JackBackend::portConnections(int id, unsigned* count)
{
    std::lock_guard lock(m_mutex);
    const auto it =
        std::find_if(m_own.begin(), m_own.end(), [id](const Own& o) { return o.id == id; });
    if (it == m_own.end())
        return MMSYSERR_INVALPARAM;
    std::lock_guard calls(JackClient::callMutex());
    // The port remains in m_own after its client dies, but its handle must not be used any more.
    if (it->port->client()->dead())
        return MMSYSERR_NODRIVER;
    const int n = jack_port_connected(it->port->port());
    *count = n > 0 ? unsigned(n) : 0;
    return MMSYSERR_NOERROR;
}

// Reads the last listing and does not make one. The result is -1 for a foreign port as well as for
// an index out of range, and fullName is written only for a port of ours.
int JackBackend::ownPortAt(bool output, int index, QString* fullName)
{
    std::lock_guard lock(m_mutex);
    const Listing& listing = output ? m_outputs : m_inputs;
    if (index < 0 || static_cast<std::size_t>(index) >= listing.own.size())
        return -1;
    const int id = listing.own[static_cast<std::size_t>(index)];
    if (id >= 0 && fullName)
        *fullName = QString::fromStdString(listing.ports[static_cast<std::size_t>(index)]);
    return id;
}

} // namespace tq3::backend
