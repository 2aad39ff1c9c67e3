/*
 * Presents the MIDI ports of other JACK clients as indexed devices and opens them by index. A
 * listing stores the sorted full port names next to the display names it returns, and a later open
 * looks its index up in that stored list, so an index means what the last listing showed. Both
 * paths get their connection from client(), which replaces a dead one. Locks are taken in one
 * order: mutex_ first, then the client's call mutex.
 */
#include "platform/backends/jack/TJackBackend_p.h"

#include "platform/backends/Backends_p.h"
#include "platform/backends/jack/TJackClient_p.h"
#include "platform/backends/jack/TJackInputPort_p.h"
#include "platform/backends/jack/TJackOutputPort_p.h"
#include "platform/winmm/winmm.h"

#include <jack/metadata.h>

#include <algorithm>

namespace tq3::backend {

namespace {

constexpr int kNameUnits = 31; // what a WinMM capabilities record holds, without its NUL
constexpr auto kReopenInterval = std::chrono::seconds(1);

QString prettyName(jack_port_t* port)
{
    char* value = nullptr;
    char* type = nullptr;
    QString name;
    // Only a successful lookup hands over strings to free, and the type may be null even then.
    // Without the property the name stays empty, which sends deviceName() on to its next choice.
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
    // The size includes the terminating NUL; JACK keeps at most two aliases per port.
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

std::unique_ptr<IBackend> createJackBackend(QString* error)
{
    std::shared_ptr<TJackClient> client = TJackClient::acquire(error);
    if (!client)
        return nullptr;
    return std::make_unique<TJackBackend>(std::move(client));
}

TJackBackend::TJackBackend(std::shared_ptr<TJackClient> client) : client_(std::move(client)) {}

TJackBackend::~TJackBackend() = default;

QString TJackBackend::deviceName(const QString& prettyName, const QStringList& aliases,
                                 const QString& fullName)
{
    QString name = prettyName;
    for (int i = 0; name.isEmpty() && i < aliases.size(); ++i)
        name = aliases.at(i);
    if (name.isEmpty())
        name = fullName;
    // The limit counts UTF-16 units. A 40-unit name is cut to 31, or to 30 when unit 31 is the
    // first half of a surrogate pair, which would otherwise be left without its second half.
    if (name.size() > kNameUnits)
        name.truncate(name.at(kNameUnits - 1).isHighSurrogate() ? kNameUnits - 1 : kNameUnits);
    return name;
}

// Called with mutex_ held. Returns null while there is no live client.
std::shared_ptr<TJackClient> TJackBackend::client()
{
    if (client_ && !client_->dead())
        return client_;
    // Each failed attempt costs a few milliseconds and libjack's complaints on stderr.
    const auto now = std::chrono::steady_clock::now();
    // The first replacement is tried at once. After an attempt at 0 s, a call at 0.4 s gets null
    // and one at 1 s tries again.
    if (reopened_ && now - lastReopen_ < kReopenInterval)
        return nullptr;
    reopened_ = true;
    lastReopen_ = now;
    // Ports still open on the old client keep it (dead) until they close.
    client_ = TJackClient::acquire(nullptr);
    return client_;
}

QStringList TJackBackend::inputNames()
{
    std::lock_guard lock(mutex_);
    return list(true);
}

QStringList TJackBackend::outputNames()
{
    std::lock_guard lock(mutex_);
    return list(false);
}

QStringList TJackBackend::list(bool inputs)
{
    Listing& listing = inputs ? inputs_ : outputs_;
    // Set before the server is asked, so a listing that found no server counts too and portAt()
    // does not repeat it.
    listing.made = true;
    listing.ports.clear();
    // Held across all the lookups below; client() may lock it again through acquire(), which works
    // because it is recursive.
    std::lock_guard calls(TJackClient::callMutex());
    std::shared_ptr<TJackClient> live = client();
    if (!live)
        return {};
    jack_client_t* handle = live->handle();
    // Our inputs read from the ports other clients write to, and the other way round.
    const char** found = jack_get_ports(handle, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                        inputs ? JackPortIsOutput : JackPortIsInput);
    for (const char** name = found; name && *name; ++name) {
        jack_port_t* port = jack_port_by_name(handle, *name);
        // A port can vanish after the names were fetched, which makes the lookup null.
        if (port && !jack_port_is_mine(handle, port))
            listing.ports.emplace_back(*name);
    }
    if (found)
        jack_free(found);
    std::sort(listing.ports.begin(), listing.ports.end());

    QStringList names;
    for (const std::string& full : listing.ports) {
        jack_port_t* port = jack_port_by_name(handle, full.c_str());
        const QString fullName = QString::fromStdString(full);
        // A port that has gone since still gets an entry, under its full name, so that positions
        // in both lists stay equal.
        names << (port ? deviceName(prettyName(port), aliases(port), fullName)
                       : deviceName({}, {}, fullName));
    }
    return names;
}

unsigned TJackBackend::portAt(bool inputs, int index, std::shared_ptr<TJackClient>* live,
                              std::string* name)
{
    std::lock_guard lock(mutex_);
    Listing& listing = inputs ? inputs_ : outputs_;
    if (!listing.made)
        list(inputs);
    *live = client();
    // Checked before the index, so with no server even a bad index reports the missing driver.
    if (!*live)
        return MMSYSERR_NODRIVER;
    if (index < 0 || static_cast<std::size_t>(index) >= listing.ports.size())
        return MMSYSERR_BADDEVICEID;
    *name = listing.ports[static_cast<std::size_t>(index)];
    return MMSYSERR_NOERROR;
}

unsigned TJackBackend::openInput(int index, IInputSink* sink, std::unique_ptr<IInputPort>* port)
{
    std::shared_ptr<TJackClient> live;
    std::string source;
    if (const unsigned result = portAt(true, index, &live, &source); result != MMSYSERR_NOERROR)
        return result;
    // portAt() has released mutex_ by now; the copied name and the shared client stay valid
    // whatever a concurrent listing changes.
    return TJackInputPort::open(live, source, sink, port);
}

unsigned TJackBackend::openOutput(int index, std::unique_ptr<IOutputPort>* port)
{
    std::shared_ptr<TJackClient> live;
    std::string sink;
    if (const unsigned result = portAt(false, index, &live, &sink); result != MMSYSERR_NOERROR)
        return result;
    return TJackOutputPort::open(live, sink, port);
}

} // namespace tq3::backend
