// The Qt-facing view of a transport: messages, losses and lifetimes as an application on a Qt
// event loop sees them.

#include "WinMIDITestSupport.h"
#include "ports/MIDIPortAccessor.h"
#include "qt/TMIDINotifier.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <thread>

class tst_Notifier : public QObject
{
    Q_OBJECT

private slots:
    void init() { QVERIFY(vm::reset()); }
    void messagesArriveOnTheNotifiersThread();
    void optionsLikeAnyObserver_data();
    void optionsLikeAnyObserver();
    void lossesAreReportedWithoutAMessageAfterThem();
    void notifierKeepsTheTransportAndEndsCleanly();
    void portsComeAndGo();
    void sendsAreReportedOnTheNotifiersThread();
    void deletedInItsOwnSlot_data();
    void deletedInItsOwnSlot();
    void queueIsBoundedWhileItsThreadIsBusy();
};

namespace {

// Waits, without running the event loop, until `observer` has had `count` deliveries.
bool delivered(const RecordingObserver& observer, int count)
{
    for (int i = 0; i < 2000 && observer.count() < count; ++i)
        QThread::msleep(5);
    return observer.count() >= count;
}

constexpr qint64 kNoteCharge = 3 + 128; // a note's bytes and its bookkeeping in the queue

} // namespace

void tst_Notifier::messagesArriveOnTheNotifiersThread()
{
    TransportPtr transport = makeTransport();
    TMIDINotifier notifier(*transport);
    QSignalSpy spy(&notifier, &TMIDINotifier::messageReceived);

    // Emitted on the notifier's thread, not the push thread: a slot of an object of this
    // thread runs here. (Qt itself queues on to receivers that live in other threads.)
    QObject here;
    // Null until the slot has run, so the comparison at the end also fails if it never does.
    std::atomic<QThread*> hereThread{nullptr};
    connect(&notifier, &TMIDINotifier::messageReceived, &here,
            [&] { hereThread = QThread::currentThread(); });

    QVERIFY(transport->openInput(kLoopbackPort));
    // Taken from the transport's clock before the injection and again after the last arrival,
    // these two readings bound every time stamp.
    const qint64 before = TMIDITransport::clockMicroseconds();
    const QByteArray dump = sysexMessage(5000);
    // Three messages in one run of bytes: a note of three bytes, a program change of two and the
    // dump. They must come out as three signals.
    QVERIFY(vm::inject(kLoopbackId, bytes({0x90, 0x3C, 0x64, 0xC0, 0x05}) + dump));
    QTRY_COMPARE(spy.count(), 3);
    const qint64 after = TMIDITransport::clockMicroseconds();

    // The bytes as they came over the wire, without the device's padding.
    QCOMPARE(spy.at(0).at(0).toByteArray(), bytes({0x90, 0x3C, 0x64}));
    QCOMPARE(spy.at(1).at(0).toByteArray(), bytes({0xC0, 0x05}));
    QCOMPARE(spy.at(2).at(0).toByteArray(), dump);
    // Each time may equal the one before but not fall behind it; the first is held against the
    // reading taken before the injection.
    qint64 last = before;
    for (const QList<QVariant>& signal : spy) {
        const qint64 time = signal.at(1).toLongLong();
        QVERIFY(time >= last && time <= after);
        last = time;
    }
    QCOMPARE(hereThread.load(), QThread::currentThread());
}

void tst_Notifier::optionsLikeAnyObserver_data()
{
    QTest::addColumn<unsigned>("options");
    QTest::addColumn<QList<QByteArray>>("expected");
    const QByteArray note = bytes({0x80, 0x3C, 0x00});
    // With no options, both the real-time and the system common message are left out.
    QTest::newRow("none") << 0u << QList<QByteArray>{note};
    QTest::newRow("real-time") << unsigned(TMIDITransport::observeRealTime)
                               << QList<QByteArray>{bytes({0xF8}), note};
    QTest::newRow("system common") << unsigned(TMIDITransport::observeSystemCommon)
                                   << QList<QByteArray>{bytes({0xF2, 0x01, 0x02}), note};
}

void tst_Notifier::optionsLikeAnyObserver()
{
    QFETCH(unsigned, options);
    QFETCH(QList<QByteArray>, expected);
    TransportPtr transport = makeTransport();
    TMIDINotifier notifier(*transport, options);
    QSignalSpy spy(&notifier, &TMIDINotifier::messageReceived);
    QVERIFY(transport->openInput(kLoopbackPort));
    // One clock byte, a three-byte song position and a note-off, the same for each row. The note
    // passes under all the options and comes last, so whatever else is let through arrives ahead
    // of it.
    QVERIFY(vm::inject(kLoopbackId, bytes({0xF8, 0xF2, 0x01, 0x02, 0x80, 0x3C, 0x00})));
    QTRY_COMPARE(spy.count(), int(expected.size()));
    QList<QByteArray> got;
    for (const QList<QVariant>& signal : spy)
        got.append(signal.at(0).toByteArray());
    // Needed besides the count: if F8 slipped through in the first row, the count of 1 could be
    // met by it alone, but the contents would differ.
    QCOMPARE(got, expected);
}

void tst_Notifier::lossesAreReportedWithoutAMessageAfterThem()
{
    TransportPtr transport = makeTransport();
    HoldingObserver gate;
    // This observer blocks the push thread until release(), so the ring fills and later input is
    // lost.
    transport->registerMIDIobserver(&gate);
    TMIDINotifier notifier(*transport);
    QSignalSpy lost(&notifier, &TMIDINotifier::inputLost);
    QSignalSpy received(&notifier, &TMIDINotifier::messageReceived);
    QVERIFY(transport->openInput(kLoopbackPort));
    const QByteArray notes = notesBeyondTheRing(500);
    // A note is three bytes long, and a lost note counts as one record.
    const int kNotes = int(notes.size() / 3);
    QVERIFY(vm::inject(kLoopbackId, notes));
    // Reported while the push thread is still held: no delivery tells of it.
    QTRY_VERIFY(!lost.isEmpty());
    QTRY_VERIFY(transport->lostInputRecords() >= 499);
    gate.release();
    // Every note is either delivered or counted.
    QTRY_COMPARE(received.count() + int(transport->lostInputRecords()), kNotes);
    QTest::qWait(300); // one more poll: it must not report anything twice
    // Each signal must carry only what was lost since the one before. Losses of 300 and then 200
    // add up to 500; running totals would give 800.
    quint64 records = 0, bytesLost = 0;
    for (const QList<QVariant>& signal : lost) {
        records += signal.at(0).toULongLong();
        bytesLost += signal.at(1).toULongLong();
    }
    QCOMPARE(records, quint64(transport->lostInputRecords()));
    QCOMPARE(bytesLost, quint64(transport->lostInputBytes()));
    // The gate is destroyed before the transport, which must not be left with a pointer to it.
    transport->unregisterMIDIobserver(&gate);
}

void tst_Notifier::notifierKeepsTheTransportAndEndsCleanly()
{
    // Taken out of its smart pointer, so that the test gives up its reference by hand below.
    TWinMIDI* transport = makeTransport().release();
    auto notifier = std::make_unique<TMIDINotifier>(*transport);
    QVERIFY(transport->openInput(kLoopbackPort));
    // Release returns the references that remain. From here the pointer is valid only as long as
    // the notifier lives.
    QCOMPARE(transport->Release(), 1u); // the application lets go; the notifier holds on
    QSignalSpy spy(notifier.get(), &TMIDINotifier::messageReceived);
    QVERIFY(vm::inject(kLoopbackId, bytes({0x90, 0x3C, 0x64})));
    QTRY_COMPARE(spy.count(), 1);

    // Destroyed while input streams in: nothing is emitted after, and the transport ends
    // with it, closing its input.
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop)
            vm::inject(kLoopbackId, bytes({0x90, 0x3C, 0x64}));
    });
    QObject receiver;
    std::atomic<int> heard{0};
    connect(notifier.get(), &TMIDINotifier::messageReceived, &receiver, [&] { ++heard; });
    // Makes sure that messages are really flowing when the notifier is destroyed.
    QTRY_VERIFY(heard > 10);
    notifier.reset();
    // An emission still queued for the destroyed notifier would run in processEvents and raise the
    // count.
    const int atEnd = heard;
    QCoreApplication::processEvents();
    QCOMPARE(heard.load(), atEnd);
    // Asked of the virtual device, since the transport went with its last reference.
    QVERIFY(!vm::isInputOpen(kLoopbackId));
    stop = true;
    // The thread uses the local flag by reference, so it has to end before the flag goes out of
    // scope.
    sender.join();
}

void tst_Notifier::portsComeAndGo()
{
    const vm::PortPair pair{QStringLiteral("Gone"), vm::PortKind::Loopback, true, true};
    QVERIFY(vm::addPorts(pair));
    IMIDIPortAccessor* accessor =
        MIDIPortAccessor(QStringLiteral("tq3-tests"), QStringLiteral("notifier"));
    QVERIFY(accessor);
    {
        // The inner block ends the transport and notifier before the test releases its own
        // accessor reference.
        TransportPtr transport = makeTransport(accessor);
        TMIDINotifier notifier(*transport);
        QSignalSpy changed(&notifier, &TMIDINotifier::portsChanged);
        QSignalSpy lost(&notifier, &TMIDINotifier::portLost);
        const QUuid in = accessor->portIdentity(QStringLiteral("Gone<[Inp]>"), false);
        QVERIFY(!in.isNull());
        // The identity is turned into the port number that openInput takes.
        QVERIFY(transport->openInput(transport->getInpDescriptorPort(in)));

        // Removed while its input is open, which is what makes the loss reportable as well as the
        // change.
        QVERIFY(vm::removePorts(QStringLiteral("Gone")));
        QTRY_COMPARE(lost.count(), 1);
        QCOMPARE(lost.at(0).at(0).toBool(), false); // the input
        QCOMPARE(lost.at(0).at(1).toUuid(), in);
        // The number of change signals is left open, unlike the loss, which is expected once.
        QTRY_VERIFY(changed.count() >= 1);
        // Closing must still succeed, with 0, although the device has gone.
        QCOMPARE(transport->closeInput(), 0);
    }
    accessor->Release();
}

// A bank sent without a thread of the application's: its progress, its end and a cancelled send
// behind it come as signals on the notifier's thread.
void tst_Notifier::sendsAreReportedOnTheNotifiersThread()
{
    QVERIFY(vm::setRate(kLoopbackId, 50000));
    TransportPtr transport = makeTransport();
    TMIDINotifier notifier(*transport);
    QSignalSpy progress(&notifier, &TMIDINotifier::sendProgress);
    QSignalSpy sent(&notifier, &TMIDINotifier::sent);
    QSignalSpy failed(&notifier, &TMIDINotifier::sendFailed);
    QObject here;
    std::atomic<int> elsewhere{0};
    const auto onThisThread = [&] {
        if (QThread::currentThread() != here.thread())
            ++elsewhere;
    };
    connect(&notifier, &TMIDINotifier::sendProgress, &here, onThisThread);
    connect(&notifier, &TMIDINotifier::sent, &here, onThisThread);
    connect(&notifier, &TMIDINotifier::sendFailed, &here, onThisThread);

    QVERIFY(transport->openOutput(kLoopbackPort));
    QByteArray bank;
    for (int i = 0; i < 10; ++i)
        bank += sysexOfSize(1000, i);
    const quint64 id = transport->sendAsync(bank);
    const quint64 behind = transport->sendAsync(sysexOfSize(500));
    QVERIFY(id && behind);
    QVERIFY(transport->cancelSend(behind));
    QTRY_COMPARE(sent.count(), 1);
    QTRY_COMPARE(failed.count(), 1);

    QCOMPARE(sent.at(0).at(0).toULongLong(), id);
    QCOMPARE(failed.at(0).at(0).toULongLong(), behind);
    QVERIFY(failed.at(0).at(2).toBool()); // cancelled
    QVERIFY(!failed.at(0).at(1).toString().isEmpty());
    QVERIFY(progress.count() > 0);
    qint64 last = 0;
    for (const QList<QVariant>& signal : progress) {
        QCOMPARE(signal.at(0).toULongLong(), id);
        QCOMPARE(signal.at(2).toLongLong(), bank.size());
        QVERIFY(signal.at(1).toLongLong() >= last);
        last = signal.at(1).toLongLong();
    }
    QCOMPARE(last, bank.size());
    QCOMPARE(progress.last().at(3).toInt(), 10);
    QCOMPARE(elsewhere.load(), 0);
}

void tst_Notifier::deletedInItsOwnSlot_data()
{
    QTest::addColumn<QString>("signal");
    QTest::newRow("messageReceived") << QStringLiteral("messageReceived");
    QTest::newRow("inputLost") << QStringLiteral("inputLost");
    QTest::newRow("portLost") << QStringLiteral("portLost");
}

// "Tell the user, close it": a slot deletes the notifier while more is queued behind the
// signal it handles. Nothing more comes from it, and the transport lives on.
void tst_Notifier::deletedInItsOwnSlot()
{
    QFETCH(QString, signal);
    const vm::PortPair pair{QStringLiteral("Gone"), vm::PortKind::Loopback, true, true};
    QVERIFY(vm::addPorts(pair));
    IMIDIPortAccessor* accessor =
        MIDIPortAccessor(QStringLiteral("tq3-tests"), QStringLiteral("notifier"));
    QVERIFY(accessor);
    {
        TransportPtr transport = makeTransport(accessor);
        const QUuid in = accessor->portIdentity(QStringLiteral("Gone<[Inp]>"), false);
        QVERIFY(transport->openInput(transport->getInpDescriptorPort(in)));
        auto* notifier = new TMIDINotifier(*transport);
        // Room for one note: the rest of a burst is dropped and told of.
        notifier->setQueueLimit(kNoteCharge);
        QPointer<TMIDINotifier> watch(notifier);
        RecordingObserver after; // hears each message once the notifier has queued it
        transport->registerMIDIobserver(&after);
        int heard = 0; // any signal at all, from the first on
        QObject receiver;
        connect(notifier, &TMIDINotifier::messageReceived, &receiver, [&] { ++heard; });
        connect(notifier, &TMIDINotifier::inputLost, &receiver, [&] { ++heard; });
        connect(notifier, &TMIDINotifier::portLost, &receiver, [&] { ++heard; });
        connect(notifier, &TMIDINotifier::portsChanged, &receiver, [&] { ++heard; });
        const auto closeIt = [&] { delete notifier; };
        if (signal == QLatin1String("messageReceived"))
            connect(notifier, &TMIDINotifier::messageReceived, &receiver, closeIt);
        else if (signal == QLatin1String("inputLost"))
            connect(notifier, &TMIDINotifier::inputLost, &receiver, closeIt);
        else
            connect(notifier, &TMIDINotifier::portLost, &receiver, closeIt);

        // Hears the port's notices once the notifier has queued them.
        struct PortsAfter : IMIDIPortObserver
        {
            std::atomic<bool> lost{false};
            void portsChanged() override {}
            void portLost(bool, const QUuid&) override { lost = true; }
        } portsAfter;
        transport->registerPortObserver(&portsAfter);

        const int vmId = int(vm::ports().size()) - 1; // added last
        QVERIFY(vm::inject(vmId, bytes({0x90, 0x3C, 0x64, 0x90, 0x3D, 0x64, 0x90, 0x3E, 0x64})));
        QVERIFY(delivered(after, 3));
        QVERIFY(vm::removePorts(QStringLiteral("Gone")));
        for (int i = 0; i < 2000 && !portsAfter.lost; ++i)
            QThread::msleep(5);
        QVERIFY(portsAfter.lost);
        // Queued while this thread did not look: a note, the report of the two dropped, the
        // port's loss and the change of the ports.
        QTRY_VERIFY(!watch);
        const int atDelete = heard;
        QTest::qWait(50);
        QCOMPARE(heard, atDelete);
        // Up to and with the signal that deleted it, and nothing after.
        const int expected = signal == QLatin1String("messageReceived") ? 1
                             : signal == QLatin1String("inputLost")     ? 2
                                                                        : 3;
        QCOMPARE(heard, expected);
        transport->unregisterMIDIobserver(&after);
        transport->unregisterPortObserver(&portsAfter);
        QCOMPARE(transport->closeInput(), 0);
    }
    accessor->Release();
}

// A thread that does not get to its event loop (a GUI thread busy for a while) while a
// stream comes in: the queue keeps to its limit, and whatever did not fit is told of in
// inputLost, in order, so that every message is either emitted or counted.
void tst_Notifier::queueIsBoundedWhileItsThreadIsBusy()
{
    TransportPtr transport = makeTransport();
    TMIDINotifier notifier(*transport);
    QCOMPARE(notifier.queueLimit(), TMIDINotifier::kDefaultQueueLimit);
    constexpr int kFit = 100;
    notifier.setQueueLimit(kFit * kNoteCharge);
    RecordingObserver after;
    transport->registerMIDIobserver(&after);
    QSignalSpy received(&notifier, &TMIDINotifier::messageReceived);
    QSignalSpy lost(&notifier, &TMIDINotifier::inputLost);
    QVERIFY(transport->openInput(kLoopbackPort));

    constexpr int kNotes = 2000;
    QByteArray notes;
    for (int i = 0; i < kNotes; ++i)
        notes += bytes({0x90, i & 0x7F, 0x40});
    QVERIFY(vm::inject(kLoopbackId, notes));
    QVERIFY(delivered(after, kNotes));
    QTRY_COMPARE(received.count(), kFit);
    QTRY_COMPARE(lost.count(), 1);
    QCOMPARE(lost.at(0).at(0).toULongLong(), quint64(kNotes - kFit));
    QCOMPARE(lost.at(0).at(1).toULongLong(), quint64(3 * (kNotes - kFit)));
    for (int i = 0; i < kFit; ++i)
        QCOMPARE(received.at(i).at(0).toByteArray(), notes.mid(3 * i, 3));

    // Once its thread has caught up, the queue takes messages again.
    QVERIFY(vm::inject(kLoopbackId, bytes({0x80, 0x3C, 0x00})));
    QTRY_COMPARE(received.count(), kFit + 1);
    QCOMPARE(received.last().at(0).toByteArray(), bytes({0x80, 0x3C, 0x00}));
    QCOMPARE(lost.count(), 1);
    transport->unregisterMIDIobserver(&after);
}

// Provides a QCoreApplication without a GUI, enough for the event loop the signals depend on.
QTEST_GUILESS_MAIN(tst_Notifier)
#include "tst_notifier.moc"
