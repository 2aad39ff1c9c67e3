/*
 * Keeps the MIDI accessor, transport and notifier together, caches the port lists of both
 * directions and tracks at most one open port in each. A port is remembered by its identity and
 * looked up as a number only at the moment of opening; a null identity means that nothing is open.
 * The notifier's signals drive the updates: a change rereads the lists, a loss closes the port,
 * and each is then passed on to listeners.
 */
#include "MidiSession.h"

#include <qt/TMIDINotifier.h>
#include <tq3/Transport.h>

namespace librarian {

namespace {

QList<Port> listPorts(IMIDIPortAccessor* accessor, const TMIDITransport& transport, bool output)
{
    TMIDIPortInfoList list{0, nullptr};
    TMIDITransport::MIDIPorts(accessor, output, &list);
    QList<Port> ports;
    for (int i = 0; i < list.count; ++i) {
        const TMIDIPortInfo& info = list.ports[i];
        const QUuid id = tq3::win::uuidFromGUID(info.uuid);
        // The list's names carry the direction marker; people know the device's name.
        ports.append({id, transport.friendlyName(id), info.portNumber});
        // Each name is a separate allocation and is freed before the array that holds the pointer
        // to it.
        tq3::win::CoTaskMemFree(info.name);
    }
    tq3::win::CoTaskMemFree(list.ports);
    return ports;
}

} // namespace

MidiSession::MidiSession(const QString& domain, const QString& product, QObject* parent)
    : QObject(parent)
{
    m_accessor = MIDIPortAccessor(domain, product);
    m_transport = &MIDITransportInstance(m_accessor);
    // System Common and real-time too: a monitor shows everything.
    m_notifier = new TMIDINotifier(
        *m_transport, TMIDITransport::observeSystemCommon | TMIDITransport::observeRealTime, this);
    // The notifier holds its own reference; the transport ends with it.
    m_transport->Release();
    connect(m_notifier, &TMIDINotifier::portsChanged, this, &MidiSession::onPortsChanged);
    connect(m_notifier, &TMIDINotifier::portLost, this, &MidiSession::onPortLost);
    // This first read emits no signal, so whoever creates the session has to fetch the lists
    // itself.
    readPorts();
}

MidiSession::~MidiSession()
{
    // The order matters: ports close while the transport still exists, and the notifier goes
    // before the accessor is released. Left to QObject's parent cleanup, the notifier would be
    // deleted only after this body, too late for that.
    m_transport->closeInput();
    m_transport->closeOutput();
    delete m_notifier; // the transport's last reference
    m_accessor->Release();
}

QString MidiSession::nameOf(const QUuid& id) const
{
    for (const QList<Port>* list : {&m_inputs, &m_outputs})
        for (const Port& port : *list)
            if (port.id == id)
                return port.name;
    // Reached for a device in neither list, such as one that has been unplugged.
    return m_transport->friendlyName(id);
}

bool MidiSession::open(bool output, const QUuid& id, QString* why)
{
    // The old port closes before the new one is looked up, so a failed open leaves this direction
    // with nothing open.
    close(output);
    const int number =
        output ? m_transport->getOutDescriptorPort(id) : m_transport->getInpDescriptorPort(id);
    if (number <= 0) {
        *why = QStringLiteral("%1 is not connected").arg(nameOf(id));
        return false;
    }
    void* handle = output ? m_transport->openOutput(number) : m_transport->openInput(number);
    if (!handle) {
        *why =
            QStringLiteral("%1 could not be opened (another program may have it)").arg(nameOf(id));
        return false;
    }
    (output ? m_openOutput : m_openInput) = id;
    return true;
}

void MidiSession::close(bool output)
{
    QUuid& open = output ? m_openOutput : m_openInput;
    // Makes a repeated close do nothing.
    if (open.isNull())
        return;
    if (output)
        m_transport->closeOutput();
    else
        m_transport->closeInput();
    open = QUuid();
}

void MidiSession::readPorts()
{
    m_inputs = listPorts(m_accessor, *m_transport, false);
    m_outputs = listPorts(m_accessor, *m_transport, true);
}

void MidiSession::onPortsChanged()
{
    // Refresh, reread, then signal: listeners that call ports() from their slot get the new lists.
    m_accessor->refresh();
    readPorts();
    Q_EMIT portsChanged();
}

void MidiSession::onPortLost(bool output, const QUuid& id)
{
    // Said once: the port is closed, so its device cannot be lost again.
    if (id != openPort(output))
        return;
    // Closing comes before the signal, so a listener already sees this direction as free and may
    // open another port.
    const QString name = nameOf(id);
    close(output);
    Q_EMIT portLost(output, id, name);
}

} // namespace librarian
