#pragma once
// The librarian's MIDI: one port accessor, one transport and its notifier, the ports of both
// directions as a person sees them, and the ports open now, all on the GUI thread.

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

class IMIDIPortAccessor;
class TMIDINotifier;
class TMIDITransport;

namespace librarian {

struct Port
{
    QUuid id;     // stays the same from run to run: what the settings remember
    QString name; // the device's name, as users know it
    int number = 0;
};

class MidiSession : public QObject
{
    Q_OBJECT

public:
    // The identities live in the settings of `domain`/`product`.
    MidiSession(const QString& domain, const QString& product, QObject* parent = nullptr);
    ~MidiSession() override;

    QList<Port> ports(bool output) const { return output ? m_outputs : m_inputs; }
    // Opens the port with that identity in place of the one open in that direction; false,
    // with the reason, when it is not there or cannot be opened.
    bool open(bool output, const QUuid& id, QString* why);
    void close(bool output);
    QUuid openPort(bool output) const { return output ? m_openOutput : m_openInput; }
    QString nameOf(const QUuid& id) const;

    TMIDITransport& transport() const { return *m_transport; }
    TMIDINotifier& notifier() const { return *m_notifier; }

Q_SIGNALS:
    // The lists changed: read ports() again.
    void portsChanged();
    // The device of an open port went away; the port is closed.
    void portLost(bool output, const QUuid& id, const QString& name);

private:
    void readPorts();
    void onPortsChanged();
    void onPortLost(bool output, const QUuid& id);

    IMIDIPortAccessor* m_accessor = nullptr;
    TMIDITransport* m_transport = nullptr;
    TMIDINotifier* m_notifier = nullptr;
    QList<Port> m_inputs, m_outputs;
    QUuid m_openInput, m_openOutput;
};

} // namespace librarian
