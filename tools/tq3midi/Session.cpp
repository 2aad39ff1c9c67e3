/*
 * Holds the port accessor and one transport, and passes the transport's reports to the main
 * thread. start() has to succeed first, since ports are listed through the accessor and the
 * transport is made from it. The transport is made at the first call that needs it, with the inbox
 * attached; queries read m_transport directly and give a neutral value without one. Input loss is
 * worked out as differences between the transport's running counts. close() releases the transport
 * before the accessor.
 */
#include "Session.h"

#include "MidiText.h"

#include <ports/MIDIPortAccessor.h>
#include <transport/TMIDIPortInfo.h>
#include <transport/TMIDITransport.h>
#include <utilities/CreateOLEString.h>
#include <utilities/GuidConversion.h>
#include <win32api/Win32Names.h>
#include <winmidi/MIDIBackend.h>
#include <winmidi/TWinMIDI.h>

#include <algorithm>

namespace tq3midi {

// Changes are not counted: several between two calls of takeChange() are seen as one.
void PortWatch::portsChanged()
{
    {
        std::lock_guard lock(m_mutex);
        m_change = true;
    }
    m_changed.notify_one();
}

// The flag is never cleared, so a loss stays visible however late lost() asks. Index 1 is the
// output, 0 the input.
void PortWatch::portLost(bool direction, const QUuid&)
{
    {
        std::lock_guard lock(m_mutex);
        m_lost[direction] = true;
    }
    m_changed.notify_one();
}

bool PortWatch::takeChange(std::chrono::milliseconds wait)
{
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, wait, [this] { return m_change; });
    // Read and cleared under one lock, so a change that comes just afterwards is kept for the next
    // call. After a time-out this gives false.
    return std::exchange(m_change, false);
}

bool PortWatch::lost(bool output) const
{
    std::lock_guard lock(m_mutex);
    return m_lost[output];
}

void Session::watchPorts()
{
    transport().registerPortObserver(&m_portWatch);
}

void Session::refreshPorts()
{
    if (m_accessor)
        m_accessor->refresh();
}

Session::~Session()
{
    close();
}

QString Session::backendName()
{
    return tq3::midiBackendName();
}

QString Session::backendFault()
{
    return printable(tq3::midiBackendError());
}

bool Session::start(QString* error, const QString& domain, const QString& product)
{
    // The backend is chosen at the first call into the MIDI layer; a backend that was asked
    // for and cannot start must be an error, not an empty port list.
    const QString name = backendName();
    const QString why = tq3::midiBackendError();
    if (!why.isEmpty()) {
        *error = printable(why); // it names the backend and the reason
        return false;
    }
    m_accessor = MIDIPortAccessor(domain, product);
    if (!m_accessor) {
        *error = QStringLiteral("cannot read the MIDI ports");
        return false;
    }
    return true;
}

QList<PortEntry> Session::ports(bool output) const
{
    QList<PortEntry> entries;
    if (!m_accessor)
        return entries;
    // Starts empty: if the call fills in nothing, the loop does not run and the last
    // CoTaskMemFree() gets null, which it ignores.
    TMIDIPortInfoList list{0, nullptr};
    TMIDITransport::MIDIPorts(m_accessor, output, &list);
    for (int i = 0; i < list.count && list.ports; ++i) {
        const TMIDIPortInfo& info = list.ports[i];
        entries.append({info.portNumber, tq3::win::uuidFromGUID(info.uuid),
                        displayName(fromOLEString(info.name))});
        // Each name is an allocation of its own, freed once its text is in the entry; the array
        // itself follows after the loop.
        CoTaskMemFree(info.name);
    }
    CoTaskMemFree(list.ports);
    // The list comes in the order of its entry texts, where 10 sorts before 2.
    std::sort(entries.begin(), entries.end(), [](const PortEntry& a, const PortEntry& b) {
        return a.number != b.number ? a.number < b.number : a.uuid < b.uuid;
    });
    return entries;
}

bool Session::choose(const QString& given, bool output, PortEntry* port, QString* error) const
{
    const QList<PortEntry> list = ports(output);
    const PortChoice choice =
        choosePort(list, given, output ? QStringLiteral("output") : QStringLiteral("input"));
    if (!choice.port) {
        *error = choice.error;
        return false;
    }
    *port = *choice.port;
    return true;
}

// Makes the transport once and returns the same one until close(). The accessor is passed on
// unchecked, so start() must have succeeded.
TMIDITransport& Session::transport()
{
    if (!m_transport) {
        m_transport = &MIDITransportInstance(m_accessor);
        // The inbox is given its transport before it is registered, since messages may be
        // delivered from then on.
        m_inbox.setTransport(m_transport);
        // Everything, as amidi reads it; the receive filter drops clock and active sensing
        // unless asked to keep them.
        m_transport->registerMIDIobserver(&m_inbox, TMIDITransport::observeSystemCommon |
                                                        TMIDITransport::observeRealTime);
    }
    return *m_transport;
}

bool Session::createPort(const QString& name, bool output, PortEntry* port, QString* error)
{
    if (!m_accessor) {
        *error = QStringLiteral("cannot read the MIDI ports");
        return false;
    }
    const QString kind = output ? QStringLiteral("output") : QStringLiteral("input");
    QString why;
    const QUuid id = m_accessor->createPort(name, output, &why);
    if (id.isNull()) {
        *error = QStringLiteral("cannot make the %1 port \"%2\": %3")
                     .arg(kind, printable(name), printable(why));
        return false;
    }
    // createPort() gives only an identity; the port's number and shown name come from a fresh
    // listing.
    for (const PortEntry& entry : ports(output)) {
        if (entry.uuid == id) {
            *port = entry;
            return true;
        }
    }
    *error = QStringLiteral("the %1 port \"%2\" was made but is not listed")
                 .arg(kind, printable(name));
    return false;
}

int Session::connections(const PortEntry& port) const
{
    // Without an accessor the answer is -1, not 0, on which runTransfer() would wait for a program
    // to connect.
    return m_accessor ? m_accessor->portConnections(port.uuid) : -1;
}

QString Session::fullName(const PortEntry& port) const
{
    // Keeps what follows the first semicolon, later ones included: "a;b;c" gives "b;c". A name
    // without one gives an empty text.
    return m_accessor ? displayName(m_accessor->portName(port.uuid).section(u';', 1)) : port.name;
}

bool Session::openInput(const PortEntry& port, QString* error)
{
    m_input = transport().openInput(port.number);
    // A device that was already sending may have lost bytes before the input started: that
    // is no loss of ours.
    m_lostBefore = lostSoFar();
    if (m_input)
        return true;
    *error = QStringLiteral("cannot open input port %1 \"%2\"")
                 .arg(QString::number(port.number), printable(port.name));
    return false;
}

bool Session::openOutput(const PortEntry& port, QString* error)
{
    m_outputPort = port.number;
    if (transport().openOutput(port.number))
        return true;
    *error = QStringLiteral("cannot open output port %1 \"%2\"")
                 .arg(QString::number(port.number), printable(port.name));
    return false;
}

bool Session::send(const QByteArray& message)
{
    return transport().outputData(int(message.size()), message.constData());
}

quint64 Session::sendAsync(const QByteArray& messages, const TMIDISendOptions& options,
                           IMIDISendObserver* watch, QString* error)
{
    // Registered before the send is queued, or a short send could end before `watch` was
    // listening.
    transport().registerSendObserver(watch);
    return transport().sendAsync(messages, options, error);
}

void Session::cancelSend(quint64 send)
{
    if (m_transport)
        m_transport->cancelSend(send);
}

qint64 Session::queuedOutputBytes() const
{
    // The cast gives null both for no transport and for one of another kind, so 0 can also mean
    // that the amount is unknown.
    const auto* win = dynamic_cast<const TWinMIDI*>(m_transport);
    return win ? win->queuedOutputBytes() : 0;
}

double Session::outputDrainSeconds() const
{
    const qint64 queued = queuedOutputBytes();
    if (queued <= 0)
        return 0;
    // The library knows how fast its output goes; without one, assume a DIN cable.
    const auto* win = dynamic_cast<const TWinMIDI*>(m_transport);
    double bytesPerSecond = win ? win->outputBytesPerSecond() : 0;
    // Also keeps the division from meeting a zero rate. With 5600 bytes queued and no known rate,
    // the result is 2 seconds.
    if (bytesPerSecond <= 0)
        bytesPerSecond = 2800;
    return double(queued) / bytesPerSecond;
}

qint64 Session::lastInputTime() const
{
    return m_transport ? m_transport->lastInputTime() : -1;
}

qsizetype Session::incomingBytes() const
{
    if (!m_transport)
        return 0;
    // What the transport has put together, and what the device holds of it in a buffer that
    // has not come back yet (where the MIDI system tells).
    const auto* win = dynamic_cast<const TWinMIDI*>(m_transport);
    return m_transport->incomingBytes() + (win ? win->bufferedInputBytes() : 0);
}

unsigned long Session::inputBuffersQueued() const
{
    const auto* win = dynamic_cast<const TWinMIDI*>(m_transport);
    return win ? win->inputBuffersQueued() : 0;
}

Session::Loss Session::inputLoss() const
{
    // The running counts less those taken by openInput(): 300 bytes lost at opening and 420 now
    // give 120. The reason is not compared, so it may be set while both counts are 0.
    Loss loss = lostSoFar();
    loss.messages -= m_lostBefore.messages;
    loss.bytes -= m_lostBefore.bytes;
    return loss;
}

unsigned long long Session::closeInput()
{
    if (!m_input)
        return 0;
    // The cut-off bytes show only as growth of the count across the close: 100 before and 140
    // after give 40. Ask inputLoss() before this, or it includes them too.
    const unsigned long long before = transportLost();
    transport().closeInput();
    m_input = nullptr;
    return transportLost() - before;
}

unsigned long long Session::transportLost() const
{
    if (auto* win = dynamic_cast<TWinMIDI*>(m_transport))
        return win->lostInputBytes();
    return 0;
}

Session::Loss Session::lostSoFar() const
{
    Loss loss;
    if (auto* win = dynamic_cast<TWinMIDI*>(m_transport)) {
        // The transport's count holds what the device lost while started.
        loss.messages = win->lostInputRecords();
        loss.bytes = win->lostInputBytes();
        loss.reason = win->lostInputReason();
    }
    return loss;
}

void Session::close()
{
    // The transport was made from the accessor, so it goes first. Clearing the pointers lets the
    // destructor call this again after an explicit close() without releasing anything twice.
    if (m_transport) {
        m_input = nullptr;
        m_transport->Release();
        m_transport = nullptr;
    }
    if (m_accessor) {
        m_accessor->Release();
        m_accessor = nullptr;
    }
}

} // namespace tq3midi
