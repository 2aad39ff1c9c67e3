/*
 * Serves MIDI ports that exist only inside the process, as pairs kept in one shared world. A
 * listing turns the world's pairs into positions and remembers them weakly; opening by index goes
 * through that memory, then checks under the world's lock that the pair is still there. Ports the
 * application makes are added to the same world and show up in the next listing. Locks are taken
 * in the order world, then pair or listing; the index lookup lets go of the listing lock before it
 * makes a new listing.
 */
#include "platform/backends/virtual/VirtualBackend_p.h"

#include "platform/backends/BackendTable_p.h"
#include "platform/backends/Results_p.h"
#include "platform/backends/virtual/VirtualInputPort_p.h"
#include "platform/backends/virtual/VirtualOutputPort_p.h"

#include <algorithm>
#include <system_error>

using namespace tq3::win;

namespace tq3::virtualmidi::detail {

// The listener is stored in the world, not in this object, so a later call through another backend
// object replaces it.
void VirtualBackend::setListener(tq3::backend::IBackendListener* listener)
{
    world().listener.store(listener);
}

unsigned VirtualBackend::openInput(int index, tq3::backend::IInputSink* sink,
                                   std::unique_ptr<tq3::backend::IInputPort>* port)
{
    // Stays false for an index outside the listing, which yields MMSYSERR_BADDEVICEID; a pair that
    // was listed but has since gone yields MIDIERR_NODEVICE.
    bool gone = false;
    const std::shared_ptr<PairState> pair = listed(false, index, &gone);
    if (!pair)
        return gone ? MIDIERR_NODEVICE : MMSYSERR_BADDEVICEID;
    World& w = world();
    // Held until the return: removePort() erases under this lock, so a port cannot leave between
    // the check below and the moment the pair is marked as open.
    std::lock_guard worldLock(w.mutex);
    // Taken away since it was listed (it leaves the world before it is marked removed).
    if (!w.holds(pair))
        return MIDIERR_NODEVICE;
    std::lock_guard lock(pair->mutex);
    if (pair->input)
        return MMSYSERR_ALLOCATED;
    auto core = std::make_shared<InputCore>(sink, pair.get());
    // Made before the input starts: out of memory afterwards, a started input that no port
    // owns would keep the pair taken and its thread running for good.
    auto made = std::make_unique<VirtualInputPort>(pair, core);
    try {
        core->start();
    } catch (const std::system_error&) {
        // The pair's input is still unset at this point, so a failed start leaves the pair free
        // for another try.
        return MMSYSERR_NOMEM;
    }
    pair->input = core;
    made->takeOver();
    *port = std::move(made);
    return MMSYSERR_NOERROR;
}

unsigned VirtualBackend::openOutput(int index, std::unique_ptr<tq3::backend::IOutputPort>* port)
{
    bool gone = false;
    const std::shared_ptr<PairState> pair = listed(true, index, &gone);
    if (!pair)
        return gone ? MIDIERR_NODEVICE : MMSYSERR_BADDEVICEID;
    World& w = world();
    std::lock_guard worldLock(w.mutex);
    // Taken away since it was listed (it leaves the world before it is marked removed).
    if (!w.holds(pair))
        return MIDIERR_NODEVICE;
    std::lock_guard lock(pair->mutex);
    // Independent of the input side: one pair can have its input and its output open together, but
    // each only once.
    if (pair->outputOpen)
        return MMSYSERR_ALLOCATED;
    // Made first: out of memory, the pair must not stay taken by a port that is not there.
    auto made = std::make_unique<VirtualOutputPort>(pair);
    pair->outputOpen = true;
    *port = std::move(made);
    return MMSYSERR_NOERROR;
}

QList<tq3::backend::DeviceInfo> VirtualBackend::devices(bool output)
{
    World& w = world();
    std::lock_guard worldLock(w.mutex);
    std::lock_guard lock(m_mutex);
    QList<tq3::backend::DeviceInfo> list;
    // `output` serves as the array index: 0 for inputs, 1 for outputs. Entries are weak, so a
    // listing does not keep a removed pair alive.
    std::vector<std::weak_ptr<PairState>>& listing = m_listing[output];
    listing.clear();
    for (const auto& p : w.pairs) {
        if (output ? p->config.hasOutput : p->config.hasInput) {
            list.append({p->config.name, p->config.name, p->identity});
            // Appended in step with `list`, so a position means the same in both. With A (both
            // directions) and B (output only) in the world and an own input C, inputs are A=0, C=1
            // and outputs A=0, B=1.
            listing.push_back(p);
        }
    }
    // The application's own after them, each known by its full name.
    for (const auto& [id, p] : w.ownPorts) {
        if (output ? p->config.hasOutput : p->config.hasInput) {
            list.append({p->config.name, p->config.name, QString()});
            listing.push_back(p);
        }
    }
    // Set even when nothing was found, so an empty listing counts as made.
    m_haveListing[output] = true;
    return list;
}

// Asking for names also replaces the remembered listing, so indexes from an earlier one may now
// open another pair.
QStringList VirtualBackend::inputNames()
{
    QStringList names;
    for (const tq3::backend::DeviceInfo& d : devices(false))
        names << d.name;
    return names;
}

QStringList VirtualBackend::outputNames()
{
    QStringList names;
    for (const tq3::backend::DeviceInfo& d : devices(true))
        names << d.name;
    return names;
}

std::shared_ptr<PairState> VirtualBackend::listed(bool output, int index, bool* gone)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_haveListing[output]) {
            // Not under our lock: listing takes it.
        } else {
            const std::vector<std::weak_ptr<PairState>>& listing = m_listing[output];
            if (index < 0 || static_cast<std::size_t>(index) >= listing.size())
                return nullptr;
            std::shared_ptr<PairState> pair = listing[static_cast<std::size_t>(index)].lock();
            *gone = !pair || pair->removed.load();
            return *gone ? nullptr : pair;
        }
    }
    // Runs at most once per lookup: devices() sets the flag, so the repeated call takes the other
    // branch.
    devices(output);
    return listed(output, index, gone);
}

unsigned VirtualBackend::createPort(const QString& name, bool output, int* id, QString* fullName)
{
    if (name.isEmpty() || !id)
        return MMSYSERR_INVALPARAM;
    QString client = platform::Settings::fromEnvironment().clientName;
    if (client.isEmpty())
        client = QStringLiteral("tq3midi");
    const QString full = client + QLatin1Char(':') + name;
    World& w = world();
    {
        std::lock_guard lock(w.mutex);
        // As a sequencer refuses a second port of one name in a client.
        for (const auto& [ownId, p] : w.ownPorts)
            if (p->config.name == full && p->config.hasOutput == output)
                return MMSYSERR_ALLOCATED;
        // The last two flags are opposites, so an own port has one direction. The check above
        // compares direction too: "tq3midi:a" may exist once as an input and once as an output.
        auto pair = std::make_shared<PairState>(
            PortPair{full, tq3::virtualmidi::PortKind::Application, !output, output});
        *id = w.nextOwnId++;
        w.ownPorts.emplace_back(*id, std::move(pair));
    }
    if (fullName)
        *fullName = full;
    return MMSYSERR_NOERROR;
}

unsigned VirtualBackend::removePort(int id)
{
    World& w = world();
    std::shared_ptr<PairState> gone;
    {
        std::lock_guard lock(w.mutex);
        const auto it = std::find_if(w.ownPorts.begin(), w.ownPorts.end(),
                                     [id](const auto& own) { return own.first == id; });
        if (it == w.ownPorts.end())
            return MMSYSERR_INVALPARAM;
        gone = it->second;
        w.ownPorts.erase(it);
    }
    // Called after the world's lock is released; `gone` keeps the pair alive meanwhile, as the
    // world no longer holds it.
    World::retire(*gone);
    return MMSYSERR_NOERROR;
}

unsigned VirtualBackend::portConnections(int id, unsigned* count)
{
    World& w = world();
    std::shared_ptr<PairState> pair;
    {
        std::lock_guard lock(w.mutex);
        for (const auto& [ownId, p] : w.ownPorts)
            if (ownId == id)
                pair = p;
    }
    if (!pair)
        return MMSYSERR_INVALPARAM;
    // The world's lock is already released here; the shared pointer keeps the pair valid even if
    // the port is removed meanwhile.
    std::lock_guard lock(pair->mutex);
    *count = pair->config.hasOutput && pair->capture ? 1 : 0;
    return MMSYSERR_NOERROR;
}

int VirtualBackend::ownPortAt(bool output, int index, QString* fullName)
{
    bool gone = false;
    const std::shared_ptr<PairState> pair = listed(output, index, &gone);
    if (!pair || pair->config.kind != tq3::virtualmidi::PortKind::Application)
        return -1;
    World& w = world();
    std::lock_guard lock(w.mutex);
    // Matched by pair, not by index, since the world may have changed after the listing. A port
    // removed in between gives -1, like one that is not the application's.
    for (const auto& [id, p] : w.ownPorts) {
        if (p == pair) {
            if (fullName)
                *fullName = p->config.name;
            return id;
        }
    }
    return -1;
}

} // namespace tq3::virtualmidi::detail

namespace tq3::backend {

std::unique_ptr<IBackend> createVirtualBackend(const platform::Settings&, QString* error)
{
    auto& w = tq3::virtualmidi::detail::world();
    {
        std::lock_guard lock(w.mutex);
        // A bad configuration makes creation fail with the world's own message, before any backend
        // object exists.
        if (!w.configError.isEmpty()) {
            if (error)
                *error = w.configError;
            return nullptr;
        }
    }
    return std::make_unique<tq3::virtualmidi::detail::VirtualBackend>();
}

} // namespace tq3::backend
