// Devices that come and go while the application runs: the port observers of a transport, the
// accessor's refresh, and a port whose device leaves while it is open.

#include "WinMIDITestSupport.h"

#include "ports/MIDIPortAccessor.h"
#include "transport/IMIDIPortObserver.h"
#include "transport/TMIDIPortInfo.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

namespace {

// What the observer heard, and on which thread.
class PortEvents : public IMIDIPortObserver
{
public:
    struct Event
    {
        bool changed; // portsChanged, else portLost
        bool direction;
        QUuid port;
        std::thread::id thread;
    };

    void portsChanged() override { add({true, false, QUuid(), std::this_thread::get_id()}); }
    void portLost(bool direction, const QUuid& port) override
    {
        add({false, direction, port, std::this_thread::get_id()});
    }

    QList<Event> events() const
    {
        std::lock_guard lock(m_mutex);
        // A copy of its own: a shared one would be detached outside the lock.
        return QList<Event>(m_events.begin(), m_events.end());
    }
    int changes() const
    {
        int n = 0;
        for (const Event& e : events())
            n += e.changed ? 1 : 0;
        return n;
    }
    QList<Event> losses() const
    {
        QList<Event> out;
        for (const Event& e : events())
            if (!e.changed)
                out.append(e);
        return out;
    }

    std::function<void()> hook; // runs inside every call, after it is recorded

private:
    void add(const Event& e)
    {
        {
            std::lock_guard lock(m_mutex);
            m_events.append(e);
        }
        if (hook)
            hook();
    }

    mutable std::mutex m_mutex;
    QList<Event> m_events;
};

struct ReleaseAccessor
{
    void operator()(IMIDIPortAccessor* a) const { a->Release(); }
};
using AccessorPtr = std::unique_ptr<IMIDIPortAccessor, ReleaseAccessor>;

vm::PortPair loopback(const QString& name)
{
    return vm::PortPair{name, vm::PortKind::Loopback, true, true};
}

} // namespace

class tst_PortChanges : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void changesReachObserversOnTheTransportsThread();
    void refreshShowsNewPortsWithIdentities();
    void deviceLeavesWhileOpen();
    void leavingFoundByLookingWhereNothingTells();
    void comesBackUnderAnotherNumber();
    void refusedSendSaysTheOutputIsGone_data();
    void refusedSendSaysTheOutputIsGone();
    void unregisteredObserverHearsNothing();
    void observerUnregistersItselfAndClosesPorts();

private:
    AccessorPtr openAccessor()
    {
        return AccessorPtr(MIDIPortAccessor(QStringLiteral("tq3-tests"), m_product));
    }

    QTemporaryDir m_home;
    QString m_product;
};

void tst_PortChanges::init()
{
    QVERIFY(m_home.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, m_home.filePath("shared"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_home.filePath("own"));
    m_product = QString::fromLatin1(QTest::currentTestFunction());
    QVERIFY(vm::setPorts({loopback("A"), loopback("B")}));
}

void tst_PortChanges::cleanup()
{
    QVERIFY(vm::reset());
}

void tst_PortChanges::changesReachObserversOnTheTransportsThread()
{
    PortEvents events;
    TransportPtr transport = makeTransport();
    transport->registerPortObserver(&events);
    transport->registerPortObserver(&events); // once is enough

    QVERIFY(vm::addPorts(loopback("C")));
    QTRY_COMPARE(events.changes(), 1);
    QVERIFY(vm::removePorts("C"));
    QTRY_COMPARE(events.changes(), 2);
    QVERIFY(!vm::removePorts("C")); // nothing of that name any more

    const QList<PortEvents::Event> seen = events.events();
    QVERIFY(seen.first().thread != std::this_thread::get_id());
    for (const PortEvents::Event& e : seen) {
        QVERIFY(e.changed);
        QCOMPARE(e.thread, seen.first().thread);
    }
    // Nothing was open, so nothing was lost.
    QVERIFY(events.losses().isEmpty());
}

void tst_PortChanges::refreshShowsNewPortsWithIdentities()
{
    AccessorPtr accessor = openAccessor();
    TransportPtr transport = makeTransport(accessor.get());
    const QUuid a = accessor->portIdentity("A<[Inp]>", false);
    const QUuid b = accessor->portIdentity("B<[Inp]>", false);
    QVERIFY(!a.isNull() && !b.isNull());

    QVERIFY(vm::addPorts(loopback("N"), 0));
    QCOMPARE(accessor->numberOfPlugs(false), 2); // until the application reads again
    QVERIFY(accessor->refresh());
    QCOMPARE(accessor->numberOfPlugs(false), 3);
    QCOMPARE(transport->numberOfInputs(), 3);

    // A and B moved up by one and kept their identities; N has its own.
    QCOMPARE(transport->getInpDescriptorPort(a), 2);
    QCOMPARE(transport->getInpDescriptorPort(b), 3);
    const QUuid n = accessor->portIdentity("N<[Inp]>", false);
    QVERIFY(!n.isNull() && n != a && n != b);
    QCOMPARE(transport->getInpPortDescriptor(1), n);
    QCOMPARE(transport->friendlyName(n), QStringLiteral("N"));

    TMIDIPortInfoList list{};
    TMIDITransport::MIDIPorts(accessor.get(), false, &list);
    QCOMPARE(list.count, 3);
    for (int i = 0; i < list.count; ++i)
        CoTaskMemFree(list.ports[i].name);
    CoTaskMemFree(list.ports);

    // Stored at Release, so the next run finds the same identities.
    transport.reset();
    accessor.reset();
    AccessorPtr next = openAccessor();
    QCOMPARE(next->portIdentity("N<[Inp]>", false), n);
    QCOMPARE(next->portIdentity("A<[Inp]>", false), a);
}

void tst_PortChanges::deviceLeavesWhileOpen()
{
    AccessorPtr accessor = openAccessor();
    const QUuid in = accessor->portIdentity("B<[Inp]>", false);
    const QUuid out = accessor->portIdentity("B<[Out]>", true);
    PortEvents events;
    RecordingObserver collector;
    TransportPtr transport = makeTransport(accessor.get());
    transport->registerMIDIobserver(&collector);
    transport->registerPortObserver(&events);
    QVERIFY(transport->openInput(transport->getInpDescriptorPort(in)));
    QVERIFY(transport->openOutput(transport->getOutDescriptorPort(out)));
    const QByteArray note = bytes({0x90, 0x40, 0x7F});
    QVERIFY(transport->outputData(note.size(), note.constData()));
    QTRY_COMPARE(collector.count(), 1);

    QVERIFY(vm::removePorts("B"));
    QTRY_COMPARE(events.losses().size(), 2);
    QList<PortEvents::Event> lost = events.losses();
    std::sort(lost.begin(), lost.end(),
              [](const auto& x, const auto& y) { return x.direction < y.direction; });
    QCOMPARE(lost.at(0).direction, false);
    QCOMPARE(lost.at(0).port, in);
    QCOMPARE(lost.at(1).direction, true);
    QCOMPARE(lost.at(1).port, out);
    QTRY_VERIFY(events.changes() >= 1);

    // Sends fail, short or long; nothing more arrives; closing is safe and said once.
    QVERIFY(!transport->outputData(note.size(), note.constData()));
    const QByteArray dump = sysexMessage(5000);
    QVERIFY(!transport->outputData(int(dump.size()), dump.constData()));
    QCOMPARE(collector.count(), 1);
    QCOMPARE(transport->closeInput(), 0);
    QCOMPARE(transport->closeOutput(), 0);
    QCOMPARE(events.losses().size(), 2);
    QVERIFY(accessor->refresh());
    QCOMPARE(transport->getInpDescriptorPort(in), 0);

    // The device comes back: the application reads the list again and opens it by its UUID.
    QVERIFY(vm::addPorts(loopback("B")));
    QTRY_VERIFY(events.changes() >= 2);
    QVERIFY(accessor->refresh());
    const int port = transport->getInpDescriptorPort(in);
    QCOMPARE(port, 2);
    QVERIFY(transport->openInput(port));
    QVERIFY(transport->openOutput(transport->getOutDescriptorPort(out)));
    QVERIFY(transport->outputData(note.size(), note.constData()));
    QTRY_COMPARE(collector.count(), 2);
    QCOMPARE(collector.at(1).left(3), note); // a short message comes as its word
}

// As WinMM, which tells nothing of a device that leaves: the transport looks whether the open
// devices are still listed by their names. One that moved to another index (a device before it
// left) is still there.
void tst_PortChanges::leavingFoundByLookingWhereNothingTells()
{
    AccessorPtr accessor = openAccessor();
    const QUuid in = accessor->portIdentity("B<[Inp]>", false);
    const QUuid out = accessor->portIdentity("B<[Out]>", true);
    PortEvents events;
    TransportPtr transport = makeTransport(accessor.get());
    stateOf(transport)->presencePollMs = 10;
    transport->registerPortObserver(&events);
    QVERIFY(transport->openInput(transport->getInpDescriptorPort(in)));
    QVERIFY(transport->openOutput(transport->getOutDescriptorPort(out)));

    QVERIFY(vm::removePorts("A")); // B is device 0 now
    QTRY_VERIFY(events.changes() >= 1);
    QTest::qWait(100); // several rounds of the poll
    QVERIFY(events.losses().isEmpty());

    QVERIFY(vm::removePorts("B"));
    QTRY_COMPARE(events.losses().size(), 2);
    QList<PortEvents::Event> lost = events.losses();
    std::sort(lost.begin(), lost.end(),
              [](const auto& x, const auto& y) { return x.direction < y.direction; });
    QCOMPARE(lost.at(0).port, in);
    QCOMPARE(lost.at(1).port, out);
    QCOMPARE(transport->closeInput(), 0);
    QCOMPARE(transport->closeOutput(), 0);
    QTest::qWait(50);
    QCOMPARE(events.losses().size(), 2); // told once

    // Opened by a number that went stale (the list not read again since A left): the device
    // is looked for where it was opened.
    QVERIFY(vm::addPorts(loopback("A")));
    QVERIFY(vm::addPorts(loopback("B")));
    accessor->refresh(); // as at the start: A, B
    const int port = transport->getInpDescriptorPort(in);
    QCOMPARE(port, 2);
    QVERIFY(vm::removePorts("A"));
    QVERIFY(transport->openInput(port));
    QVERIFY(vm::removePorts("B"));
    QTRY_COMPARE(events.losses().size(), 3);
}

void tst_PortChanges::comesBackUnderAnotherNumber()
{
    // Another device takes B's number while B is away; B comes back last.
    AccessorPtr accessor = openAccessor();
    const QUuid b = accessor->portIdentity("B<[Out]>", true);
    QVERIFY(vm::removePorts("B"));
    QVERIFY(vm::addPorts(loopback("X")));
    QVERIFY(vm::addPorts(loopback("B")));
    QVERIFY(accessor->refresh());
    QCOMPARE(accessor->portIdentity("B<[Out]>", true), b);
    QCOMPARE(accessor->portName(b), QStringLiteral("3;B<[Out]>"));
    const QUuid x = accessor->portIdentity("X<[Out]>", true);
    QVERIFY(!x.isNull() && x != b);

    // Both texts of B are stored with its identity: a later run finds it under either.
    accessor.reset();
    QVERIFY(vm::setPorts({loopback("A"), loopback("B")}));
    QCOMPARE(openAccessor()->portIdentity("B<[Out]>", true), b);
    QVERIFY(vm::setPorts({loopback("A"), loopback("X"), loopback("B")}));
    QCOMPARE(openAccessor()->portIdentity("B<[Out]>", true), b);
}

void tst_PortChanges::refusedSendSaysTheOutputIsGone_data()
{
    // Where no notice comes (WinMM itself has none), the answer to a send is what tells.
    QTest::addColumn<QString>("function");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<uint>("code");
    QTest::newRow("short, no device") << "midiOutShortMsg" << bytes({0x90, 0x40, 0x7F})
                                      << uint(MIDIERR_NODEVICE);
    QTest::newRow("long, no driver") << "midiOutLongMsg" << sysexMessage(100) << uint(MMSYSERR_NODRIVER);
}

void tst_PortChanges::refusedSendSaysTheOutputIsGone()
{
    QFETCH(QString, function);
    QFETCH(QByteArray, message);
    QFETCH(uint, code);
    AccessorPtr accessor = openAccessor();
    const QUuid out = accessor->portIdentity("A<[Out]>", true);
    PortEvents events;
    TransportPtr transport = makeTransport(accessor.get());
    transport->registerPortObserver(&events);
    QVERIFY(transport->openOutput(transport->getOutDescriptorPort(out)));
    vm::failNth(function.toLatin1().constData(), 1, code);
    QVERIFY(!transport->outputData(int(message.size()), message.constData()));
    QTRY_COMPARE(events.losses().size(), 1);
    QCOMPARE(events.losses().first().direction, true);
    QCOMPARE(events.losses().first().port, out);
    // Told once, whatever follows.
    vm::failNth(function.toLatin1().constData(), 1, code);
    QVERIFY(!transport->outputData(int(message.size()), message.constData()));
    QCOMPARE(transport->closeOutput(), 0);
    QCOMPARE(events.losses().size(), 1);
}

void tst_PortChanges::unregisteredObserverHearsNothing()
{
    PortEvents kept;
    PortEvents dropped;
    TransportPtr transport = makeTransport();
    transport->registerPortObserver(&dropped);
    transport->registerPortObserver(&kept);
    transport->unregisterPortObserver(&dropped);
    QVERIFY(vm::addPorts(loopback("C")));
    QTRY_COMPARE(kept.changes(), 1);
    QCOMPARE(dropped.events().size(), 0);
}

void tst_PortChanges::observerUnregistersItselfAndClosesPorts()
{
    // An application that reacts to a loss from inside the call: it closes the port and stops
    // listening. Nothing hangs.
    AccessorPtr accessor = openAccessor();
    PortEvents events;
    PortEvents witness;
    TransportPtr transport = makeTransport(accessor.get());
    TWinMIDI* t = transport.get();
    events.hook = [&events, t] {
        if (!events.losses().isEmpty()) {
            t->closeInput();
            t->unregisterPortObserver(&events);
        }
    };
    transport->registerPortObserver(&events);
    transport->registerPortObserver(&witness);
    QVERIFY(transport->openInput(1));
    QVERIFY(vm::removePorts("A"));
    QTRY_COMPARE(events.losses().size(), 1);
    QTRY_VERIFY(!transport->openInput(0));
    const int before = witness.changes();
    QVERIFY(vm::addPorts(loopback("A")));
    // Any round after the one that told the loss reaches the witness, not the observer that
    // left (a removal may be told in two rounds, so this need not be the addition's).
    QTRY_VERIFY(witness.changes() > before);
    // The loss was the last thing it heard.
    QCOMPARE(events.losses().size(), 1);
    QVERIFY(!events.events().last().changed);
}

QTEST_GUILESS_MAIN(tst_PortChanges)
#include "tst_portchanges.moc"
