// Ports that come and go on a real JACK server: other clients registering and unregistering
// ports, a client closing while we have its port open, and another client's port taking a
// port's number. Through the transport and the accessor, as an application sees them.

#include "JackPeer.h"
#include "JackTestData.h"
#include "JackTestServer.h"
#include "RecordingObserver.h"
#include "win32api/Win32Api_p.h"

#include "platform/winmm/WinMMLayer_p.h"
#include "ports/MIDIPortAccessor.h"
#include "transport/IMIDIPortObserver.h"
#include "winmidi/TWinMIDI.h"

#include <jack/metadata.h>

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace {

const QString kDomain = QStringLiteral("tq3-tests");

class PortEvents : public IMIDIPortObserver
{
public:
    void portsChanged() override
    {
        std::lock_guard lock(m_mutex);
        ++m_changes;
    }
    void portLost(bool direction, const QUuid& port) override
    {
        std::lock_guard lock(m_mutex);
        m_lost[direction] = port;
    }
    int changes() const
    {
        std::lock_guard lock(m_mutex);
        return m_changes;
    }
    QUuid lost(bool direction) const
    {
        std::lock_guard lock(m_mutex);
        return m_lost[direction];
    }

private:
    mutable std::mutex m_mutex;
    int m_changes = 0;
    QUuid m_lost[2];
};

// Short messages come as the four bytes of their word; the notes here have three.
QList<QByteArray> firstThree(const QList<QByteArray>& messages)
{
    QList<QByteArray> out;
    for (const QByteArray& m : messages)
        out << m.left(3);
    return out;
}

struct ReleaseTransport
{
    void operator()(TMIDITransport* t) const { t->Release(); }
};
struct ReleaseAccessor
{
    void operator()(IMIDIPortAccessor* a) const { a->Release(); }
};
using TransportPtr = std::unique_ptr<TMIDITransport, ReleaseTransport>;
using AccessorPtr = std::unique_ptr<IMIDIPortAccessor, ReleaseAccessor>;

QString inputName(const JackPeer& peer, int source)
{
    return peer.sourceName(source) + QStringLiteral("<[Inp]>");
}

// JACK keeps properties in one database for all its clients and servers: a call can fail while
// another process uses it, so each is tried a few times.
bool tryAFewTimes(const std::function<int()>& call)
{
    for (int i = 0; i < 20; ++i) {
        if (call() == 0)
            return true;
        QThread::msleep(10);
    }
    return false;
}

// Shows the peer's first source under a name of its own (JACK's pretty name), as a desktop may,
// while it lives. The property is taken away again: the next port of any server may get this
// port's number, and with it the name.
class PrettyName
{
public:
    PrettyName(const JackPeer& peer, const char* name)
        : m_client(peer.client()), m_subject(jack_port_uuid(peer.sourcePort(0))),
          m_set(tryAFewTimes([&] {
              return jack_set_property(m_client, m_subject, JACK_METADATA_PRETTY_NAME, name,
                                       "text/plain");
          }))
    {
    }
    ~PrettyName()
    {
        if (m_set && !tryAFewTimes([&] {
                return jack_remove_property(m_client, m_subject, JACK_METADATA_PRETTY_NAME);
            }))
            qWarning("JACK kept a pretty name");
    }
    bool isSet() const { return m_set; }

private:
    jack_client_t* m_client;
    jack_uuid_t m_subject;
    bool m_set;
};

QString outputName(const JackPeer& peer, int sink)
{
    return peer.sinkName(sink) + QStringLiteral("<[Out]>");
}

} // namespace

class tst_JackPortChanges : public QObject
{
    Q_OBJECT

    JackTestServer m_server{QStringLiteral("portchanges")};
    QTemporaryDir m_store;

    AccessorPtr openAccessor(const char* product)
    {
        return AccessorPtr(MIDIPortAccessor(kDomain, QString::fromLatin1(product)));
    }

private slots:
    void initTestCase()
    {
        TQ3_REQUIRE_JACKD("the JACK backend cannot be tested");
        QVERIFY(m_store.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope,
                           m_store.filePath("shared"));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_store.filePath("own"));
        nameOurClient();
        QString why;
        QVERIFY2(m_server.start(&why), qPrintable(why));
    }

    void cleanupTestCase() { QCOMPARE(tq3::winmm::selectBackend(nullptr), MMSYSERR_NOERROR); }

    void peerRegistersAndUnregistersPorts()
    {
        AccessorPtr accessor = openAccessor("registers");
        PortEvents events; // outlives the transport, which calls it
        TransportPtr transport(&MIDITransportInstance(accessor.get()));
        transport->registerPortObserver(&events);

        std::optional<JackPeer> peer(std::in_place, clientName("tq3pc_reg"),
                                     QStringList{QStringLiteral("src")},
                                     QStringList{QStringLiteral("dst")});
        QVERIFY(peer->isOpen());
        // Notices that come close together may be told as one.
        QTRY_VERIFY(events.changes() >= 1);
        QTRY_VERIFY(accessor->refresh() || accessor->numberOfPlugs(true) == 1);
        QTRY_VERIFY(accessor->refresh() || accessor->numberOfPlugs(false) == 1);
        const QUuid in = accessor->portIdentity(inputName(*peer, 0), false);
        const QUuid out = accessor->portIdentity(outputName(*peer, 0), true);
        QVERIFY(!in.isNull() && !out.isNull());
        QVERIFY(transport->getInpDescriptorPort(in) > 0);
        QVERIFY(transport->openOutput(transport->getOutDescriptorPort(out)));
        QCOMPARE(transport->closeOutput(), 0);

        const int before = events.changes();
        peer.reset();
        QTRY_VERIFY(events.changes() > before);
        QTRY_VERIFY(accessor->refresh() || accessor->numberOfPlugs(false) == 0);
        QTRY_VERIFY(accessor->refresh() || accessor->numberOfPlugs(true) == 0);
        QCOMPARE(transport->getInpDescriptorPort(in), 0);
        QCOMPARE(transport->getOutDescriptorPort(out), 0);
        QVERIFY(events.lost(false).isNull() && events.lost(true).isNull());
    }

    void peerClosesWhilePortsAreOpen()
    {
        AccessorPtr accessor = openAccessor("closes");
        PortEvents events;
        RecordingObserver received;
        TransportPtr transport(&MIDITransportInstance(accessor.get()));
        transport->registerPortObserver(&events);
        transport->registerMIDIobserver(&received);

        std::optional<JackPeer> peer(std::in_place, clientName("tq3pc_close"),
                                     QStringList{QStringLiteral("src")},
                                     QStringList{QStringLiteral("dst")});
        QVERIFY(peer->isOpen());
        QTRY_VERIFY(accessor->refresh() || accessor->numberOfPlugs(false) > 0);
        const QUuid in = accessor->portIdentity(inputName(*peer, 0), false);
        const QUuid out = accessor->portIdentity(outputName(*peer, 0), true);
        QVERIFY(!in.isNull() && !out.isNull());
        QVERIFY(transport->openInput(transport->getInpDescriptorPort(in)));
        QVERIFY(transport->openOutput(transport->getOutDescriptorPort(out)));
        peer->send(0, {note(1)});
        QTRY_COMPARE(firstThree(received.messages()), QList<QByteArray>{note(1)});

        peer.reset(); // the peer's client closes
        QTRY_COMPARE(events.lost(false), in);
        QTRY_COMPARE(events.lost(true), out);
        const QByteArray n = note(2);
        QVERIFY(!transport->outputData(int(n.size()), n.constData()));
        const QByteArray dump = sysexOfSize(10000, 1);
        QVERIFY(!transport->outputData(int(dump.size()), dump.constData()));
        QCOMPARE(transport->closeInput(), 0);
        QCOMPARE(transport->closeOutput(), 0);

        // It comes back: found again by its identities, and both ways work.
        peer.emplace(clientName("tq3pc_close"), QStringList{QStringLiteral("src")},
                     QStringList{QStringLiteral("dst")});
        QVERIFY(peer->isOpen());
        QTRY_VERIFY(accessor->refresh() || transport->getInpDescriptorPort(in) > 0);
        QVERIFY(transport->openInput(transport->getInpDescriptorPort(in)));
        QVERIFY(transport->openOutput(transport->getOutDescriptorPort(out)));
        peer->send(0, {note(3)});
        QTRY_COMPARE(firstThree(received.messages()), (QList<QByteArray>{note(1), note(3)}));
        QVERIFY(transport->outputData(int(n.size()), n.constData()));
        QTRY_COMPARE(peer->receivedBytes(0), n);
        QCOMPARE(transport->closeInput(), 0);
        QCOMPARE(transport->closeOutput(), 0);
    }

    void anotherClientTakesThePortNumber()
    {
        // Full names sort the devices: a client named "..._a" comes before "..._b".
        QUuid first;
        {
            JackPeer b(clientName("tq3pc_num_b"), {QStringLiteral("in")}, {});
            QVERIFY(b.isOpen());
            AccessorPtr accessor = openAccessor("number");
            first = accessor->portIdentity(inputName(b, 0), false);
            QVERIFY(!first.isNull());
            QCOMPARE(accessor->portName(first).section(';', 0, 0), QStringLiteral("1"));
        }
        JackPeer a(clientName("tq3pc_num_a"), {QStringLiteral("in")}, {});
        JackPeer b(clientName("tq3pc_num_b"), {QStringLiteral("in")}, {});
        QVERIFY(a.isOpen() && b.isOpen());
        AccessorPtr accessor = openAccessor("number");
        QCOMPARE(accessor->portIdentity(inputName(b, 0), false), first);
        QCOMPARE(accessor->portName(first).section(';', 0, 0), QStringLiteral("2"));
        const QUuid other = accessor->portIdentity(inputName(a, 0), false);
        QVERIFY(!other.isNull() && other != first);
    }

    void longNamesKeepTheirOwnIdentities()
    {
        // Named as a bridge of ALSA ports names them: alike in their first 31 units.
        const QString port0 = QStringLiteral("Midi Through [14] (capture): Midi Through Port-0");
        const QString port1 = QStringLiteral("Midi Through [14] (capture): Midi Through Port-1");
        QUuid id0, id1;
        {
            JackPeer bridge(clientName("tq3pc_a2j"), {port0, port1}, {});
            QVERIFY(bridge.isOpen());
            AccessorPtr accessor = openAccessor("long");
            id0 = accessor->portIdentity(inputName(bridge, 0), false);
            id1 = accessor->portIdentity(inputName(bridge, 1), false);
            QVERIFY(!id0.isNull() && !id1.isNull() && id0 != id1);
            // The entries carry the whole names, so that either can be told and found.
            QVERIFY(accessor->portName(id1).endsWith(port1 + QStringLiteral("<[Inp]>")));
        }
        // Port-0 gone, Port-1 takes its number: it keeps its own identity, never Port-0's.
        JackPeer bridge(clientName("tq3pc_a2j"), {port1}, {});
        QVERIFY(bridge.isOpen());
        AccessorPtr accessor = openAccessor("long");
        // Read again until the server no longer shows the closed client's ports.
        QTRY_VERIFY(!(accessor->refresh(), accessor->plugs(false).contains(id0)));
        QCOMPARE(accessor->portIdentity(inputName(bridge, 0), false), id1);
        QCOMPARE(accessor->portName(id1).section(';', 0, 0), QStringLiteral("1"));
    }

    void aliasKeepsTheIdentityUnderAnotherPortName()
    {
        // A bridge names the hardware port behind its own by an alias: the same device under
        // another port name and shown under another name keeps its identity.
        const QString alias = QStringLiteral("alsa_pcm:UM-ONE/midi_capture_1");
        QUuid id;
        {
            JackPeer first(clientName("tq3pc_alias_1"), {QStringLiteral("capture_1")}, {});
            QVERIFY(first.isOpen());
            QCOMPARE(jack_port_set_alias(first.sourcePort(0), alias.toUtf8().constData()), 0);
            const PrettyName pretty(first, "UM-ONE");
            QVERIFY(pretty.isSet());
            AccessorPtr accessor = openAccessor("alias");
            QTRY_VERIFY(!(accessor->refresh(),
                          accessor->portIdentity("UM-ONE<[Inp]>", false).isNull()));
            id = accessor->portIdentity(QStringLiteral("UM-ONE<[Inp]>"), false);
            QVERIFY(!id.isNull());
        }
        JackPeer second(clientName("tq3pc_alias_2"), {QStringLiteral("capture_7")}, {});
        QVERIFY(second.isOpen());
        QCOMPARE(jack_port_set_alias(second.sourcePort(0), alias.toUtf8().constData()), 0);
        const PrettyName pretty(second, "UM-ONE MIDI 1");
        QVERIFY(pretty.isSet());
        AccessorPtr accessor = openAccessor("alias");
        QTRY_VERIFY(!(accessor->refresh(),
                      accessor->portIdentity("UM-ONE MIDI 1<[Inp]>", false).isNull()));
        QCOMPARE(accessor->portIdentity(QStringLiteral("UM-ONE MIDI 1<[Inp]>"), false), id);
    }

    void openReachesTheListedPort()
    {
        // Listed alone at number 1; another client's port sorts in front of it before the
        // application reads the ports again.
        JackPeer b(clientName("tq3pc_open_b"), {}, {QStringLiteral("in")});
        QVERIFY(b.isOpen());
        AccessorPtr accessor = openAccessor("open");
        TransportPtr transport(&MIDITransportInstance(accessor.get()));
        const QUuid listed = accessor->portIdentity(outputName(b, 0), true);
        QCOMPARE(transport->getOutDescriptorPort(listed), 1);
        JackPeer a(clientName("tq3pc_open_a"), {}, {QStringLiteral("in")});
        QVERIFY(a.isOpen());
        QTRY_COMPARE(a.deviceIndex(a.sinkName(0), false), 0);

        // Number 1 is now the newcomer's; the open finds the listed port where it went.
        QVERIFY(transport->openOutput(1));
        const QByteArray n = note(5);
        QVERIFY(transport->outputData(int(n.size()), n.constData()));
        QTRY_COMPARE(b.receivedBytes(0), n);
        QCOMPARE(a.receivedBytes(0), QByteArray());
        QCOMPARE(transport->closeOutput(), 0);
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    tst_JackPortChanges test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_jackportchanges.moc"
