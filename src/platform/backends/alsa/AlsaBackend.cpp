/*
 * Maps the device indexes of the backend interface to ALSA sequencer ports. A listing puts our own
 * ports after the other devices and stores ports and names per direction; opening and ownPortAt()
 * resolve an index against that stored listing, not against the ports present at that moment. The
 * shared AlsaSequencer does the opening, and its client id tells our own ports from the rest.
 * m_mutex guards the stored listings and is not held while ports are enumerated or opened.
 */
#include "platform/backends/alsa/AlsaBackend_p.h"

#include "platform/backends/BackendTable_p.h"
#include "platform/backends/Results_p.h"
#include "platform/backends/alsa/AlsaSequencer_p.h"

using namespace tq3::win;

namespace tq3::backend {

std::unique_ptr<IBackend> createAlsaBackend(const platform::Settings& settings, QString* error)
{
    // The name and the pool size are static settings, stored before instance() so that they are in
    // place if that call creates the sequencer.
    AlsaSequencer::setDefaultClientName(settings.alsaClientName.isEmpty() ? settings.clientName
                                                                           : settings.alsaClientName);
    AlsaSequencer::setInputPool(settings.alsaInputPool);
    std::shared_ptr<AlsaSequencer> sequencer = AlsaSequencer::instance(error);
    if (!sequencer)
        return nullptr;
    return std::make_unique<AlsaBackend>(std::move(sequencer));
}

AlsaBackend::AlsaBackend(std::shared_ptr<AlsaSequencer> sequencer)
    : m_sequencer(std::move(sequencer))
{
}

AlsaBackend::~AlsaBackend() = default;

void AlsaBackend::setListener(IBackendListener* listener)
{
    // Registered with the AlsaSequencer class, not with the instance this backend holds.
    AlsaSequencer::setListener(listener);
}

QList<DeviceInfo> AlsaBackend::list(bool output)
{
    QList<AlsaPort> devices =
        AlsaPortList::devices(m_sequencer->ports(), m_sequencer->clientId(), output);
    QList<DeviceInfo> infos = AlsaPortList::describe(devices, QStringLiteral("/sys"));
    QStringList names = AlsaPortList::names(devices);
    const QString client = m_sequencer->shownName();
    // Devices, names and infos must grow in step, since one index addresses all three. After two
    // other devices, our first port has index 2.
    for (const auto& [local, name] : m_sequencer->ownPorts(output)) {
        AlsaPort own;
        own.client = m_sequencer->clientId();
        own.port = local;
        own.clientName = client;
        own.portName = name;
        devices.append(own);
        names.append(client + QLatin1Char(':') + name);
        infos.append({names.last(), names.last(), QString()});
    }
    // Locked only now, after the sequencer has been queried. Ports and names are replaced under
    // one lock, so a reader never pairs an index with a name from another listing.
    std::lock_guard lock(m_mutex);
    m_listed[output] = true;
    m_devices[output] = std::move(devices);
    m_names[output] = names;
    return infos;
}

QList<DeviceInfo> AlsaBackend::devices(bool output)
{
    return list(output);
}

QStringList AlsaBackend::inputNames()
{
    list(false);
    // list() has released the lock by now. If another thread lists in between, its newer names are
    // returned, and they match the stored devices.
    std::lock_guard lock(m_mutex);
    return m_names[false];
}

QStringList AlsaBackend::outputNames()
{
    list(true);
    std::lock_guard lock(m_mutex);
    return m_names[true];
}

bool AlsaBackend::device(bool output, int index, AlsaPort* port, QString* name)
{
    // The flag is read in a scope of its own because list() takes m_mutex itself. Two threads may
    // both find it unset and both list; the later result stands.
    bool listed;
    {
        std::lock_guard lock(m_mutex);
        listed = m_listed[output];
    }
    if (!listed)
        list(output);
    std::lock_guard lock(m_mutex);
    // Checking the device list covers the names too, as list() stores both with the same length.
    // On false, the outputs are left untouched.
    if (index < 0 || index >= m_devices[output].size())
        return false;
    *port = m_devices[output].at(index);
    *name = m_names[output].at(index);
    return true;
}

unsigned AlsaBackend::openInput(int index, IInputSink* sink, std::unique_ptr<IInputPort>* port)
{
    AlsaPort source;
    QString name;
    if (!device(false, index, &source, &name))
        return MMSYSERR_BADDEVICEID;
    // A port of ours is opened by its local number alone; another client's port needs its full
    // address and name.
    if (source.client == m_sequencer->clientId())
        return m_sequencer->openOwnInput(source.port, sink, port);
    return m_sequencer->openInput(source, name, sink, port);
}

unsigned AlsaBackend::openOutput(int index, std::unique_ptr<IOutputPort>* port)
{
    AlsaPort dest;
    QString name;
    if (!device(true, index, &dest, &name))
        return MMSYSERR_BADDEVICEID;
    if (dest.client == m_sequencer->clientId())
        return m_sequencer->openOwnOutput(dest.port, port);
    return m_sequencer->openOutput(dest, name, port);
}

unsigned AlsaBackend::createPort(const QString& name, bool output, int* id, QString* fullName)
{
    const unsigned result = m_sequencer->createPort(name, output, id);
    // Composed as list() composes the names of our ports, so the caller can recognise the port in
    // a later listing.
    if (result == MMSYSERR_NOERROR && fullName)
        *fullName = m_sequencer->shownName() + QLatin1Char(':') + name;
    return result;
}

unsigned AlsaBackend::portConnections(int id, unsigned* count)
{
    return m_sequencer->subscribers(id, count);
}

unsigned AlsaBackend::removePort(int id)
{
    return m_sequencer->removePort(id);
}

int AlsaBackend::ownPortAt(bool output, int index, QString* fullName)
{
    // Unlike device(), this never makes a listing: before the first one in that direction the list
    // is empty and the answer is -1.
    std::lock_guard lock(m_mutex);
    if (index < 0 || index >= m_devices[output].size())
        return -1;
    const AlsaPort& port = m_devices[output].at(index);
    if (port.client != m_sequencer->clientId())
        return -1;
    if (fullName)
        *fullName = port.clientName + QLatin1Char(':') + port.portName;
    return port.port;
}

} // namespace tq3::backend
