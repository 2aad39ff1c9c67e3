// What observers receive from a device by the options they registered with, and the times and
// progress they can ask for.

#include "WinMIDITestSupport.h"

#include <QTest>

#include <chrono>
#include <thread>

namespace {

// Keeps each delivery with the time the transport gives for it.
class TimedCollector : public RecordingObserver
{
public:
    explicit TimedCollector(TMIDITransport& transport) : m_transport(transport)
    {
        hook = [this](const QByteArray&) {
            std::lock_guard lock(m_timesMutex);
            m_times.append(m_transport.messageTime());
        };
    }
    QList<qint64> times() const
    {
        std::lock_guard lock(m_timesMutex);
        return m_times;
    }

private:
    TMIDITransport& m_transport;
    mutable std::mutex m_timesMutex;
    QList<qint64> m_times;
};

} // namespace

class tst_ObserverOptions : public QObject
{
    Q_OBJECT

private slots:
    void init() { QVERIFY(vm::reset()); }
    void systemMessagesByOption_data();
    void systemMessagesByOption();
    void realTimeInsideALongDump();
    void timesOfArrival();
    void timesFromTheBackend();
    void timesFromMillisecondsOnly_data();
    void timesFromMillisecondsOnly();
};

void tst_ObserverOptions::systemMessagesByOption_data()
{
    QTest::addColumn<unsigned>("options");
    QTest::addColumn<QList<QByteArray>>("expected");
    const QByteArray note = bytes({0x90, 0x3C, 0x64, 0x00}); // the device's word
    const QByteArray dump = bytes({0xF0, 0x7D, 0x01, 0xF7});
    const QList<QByteArray> common{bytes({0xF2, 0x10, 0x20}), bytes({0xF3, 0x05}), bytes({0xF6}),
                                   bytes({0xF1, 0x31})};
    const QList<QByteArray> realTime{bytes({0xF8}), bytes({0xFE}), bytes({0xFA}), bytes({0xFF})};

    QTest::newRow("none: as always") << 0u << QList<QByteArray>{note, dump};
    QTest::newRow("system common") << unsigned(TMIDITransport::observeSystemCommon)
                                   << QList<QByteArray>{note} + common + QList<QByteArray>{dump};
    QTest::newRow("real-time") << unsigned(TMIDITransport::observeRealTime)
                               << QList<QByteArray>{note} + realTime + QList<QByteArray>{dump};
    QList<QByteArray> both{note};
    for (int i = 0; i < 4; ++i)
        both << realTime[i] << common[i];
    both << dump;
    QTest::newRow("both") << unsigned(TMIDITransport::observeSystemCommon |
                                      TMIDITransport::observeRealTime)
                          << both;
}

void tst_ObserverOptions::systemMessagesByOption()
{
    QFETCH(unsigned, options);
    QFETCH(QList<QByteArray>, expected);

    TransportPtr transport = makeTransport();
    RecordingObserver plain, asked;
    transport->registerMIDIobserver(&plain);
    transport->registerMIDIobserver(&asked, options);
    QVERIFY(transport->openInput(kLoopbackPort));
    QVERIFY(
        vm::inject(kLoopbackId, bytes({0x90, 0x3C, 0x64, 0xF8, 0xF2, 0x10, 0x20, 0xFE, 0xF3, 0x05,
                                       0xFA, 0xF6, 0xFF, 0xF1, 0x31, 0xF0, 0x7D, 0x01, 0xF7})));
    QTRY_COMPARE(asked.count(), int(expected.size()));
    QCOMPARE(asked.messages(), expected);
    // Observers that did not ask see what they always saw.
    QTRY_COMPARE(plain.count(), 2);
    QCOMPARE(plain.messages(), expected.first(1) + expected.last(1));
    QVERIFY(transport->closeInput() == 0);
}

void tst_ObserverOptions::realTimeInsideALongDump()
{
    TransportPtr transport = makeTransport();
    RecordingObserver plain, clocks;
    transport->registerMIDIobserver(&plain);
    transport->registerMIDIobserver(&clocks, TMIDITransport::observeRealTime);
    QVERIFY(transport->openInput(kLoopbackPort));
    const QByteArray dump = sysexMessage(3 * 4096);
    QByteArray wire = dump;
    wire.insert(5000, char(0xF8)); // in the second buffer: the first has gone up already
    QVERIFY(vm::inject(kLoopbackId, wire));
    QTRY_COMPARE(clocks.count(), 2);
    QCOMPARE(clocks.messages(), (QList<QByteArray>{bytes({0xF8}), dump}));
    QTRY_COMPARE(plain.count(), 1);
    QCOMPARE(plain.at(0), dump);
}

void tst_ObserverOptions::timesOfArrival()
{
    TransportPtr transport = makeTransport();
    TimedCollector collector(*transport);
    transport->registerMIDIobserver(&collector, TMIDITransport::observeRealTime);
    QVERIFY(transport->openInput(kLoopbackPort));
    QCOMPARE(transport->lastInputTime(), qint64(-1));

    const qint64 beforeNote = TMIDITransport::clockMicroseconds();
    QVERIFY(vm::inject(kLoopbackId, bytes({0x90, 0x3C, 0x64, 0xF8})));
    QTRY_COMPARE(collector.count(), 2);
    const qint64 afterNote = TMIDITransport::clockMicroseconds();

    // A dump in two parts: its time is that of its last byte, and while it is under way the
    // transport tells how much of it is in.
    const QByteArray dump = sysexMessage(6000);
    QVERIFY(vm::inject(kLoopbackId, dump.first(5000)));
    QTRY_COMPARE(transport->incomingBytes(), qsizetype(4096)); // one full buffer so far
    QCOMPARE(transport->bufferedInputBytes(),
             qsizetype(5000 - 4096)); // the rest is with the device
    const qint64 firstPart = transport->lastInputTime();
    QVERIFY(firstPart >= afterNote);
    const qint64 beforeEnd = TMIDITransport::clockMicroseconds();
    QVERIFY(vm::inject(kLoopbackId, dump.sliced(5000)));
    QTRY_COMPARE(collector.count(), 3);
    QCOMPARE(collector.at(2), dump);
    QCOMPARE(transport->incomingBytes(), qsizetype(0));
    QCOMPARE(transport->bufferedInputBytes(), qsizetype(0));

    const QList<qint64> times = collector.times();
    QVERIFY(times[0] >= beforeNote && times[0] <= afterNote);
    QVERIFY(times[1] >= times[0] && times[1] <= afterNote);
    QVERIFY(times[2] >= beforeEnd);
    QVERIFY(times[2] <= TMIDITransport::clockMicroseconds());
    QCOMPARE(transport->lastInputTime(), times[2]);
    QCOMPARE(transport->messageTime(), qint64(-1)); // not inside a delivery
}

// The time a message gets is the backend's, not the moment the library saw it: here, the time
// the virtual cable says its bytes were put on it.
void tst_ObserverOptions::timesFromTheBackend()
{
    TransportPtr transport = makeTransport();
    TimedCollector collector(*transport);
    transport->registerMIDIobserver(&collector);
    QVERIFY(transport->openInput(kLoopbackPort));
    QVERIFY(transport->openOutput(kLoopbackPort));

    // Stamps well before the calls, as a backend that reads late gives them.
    const qint64 base = TMIDITransport::clockMicroseconds() - 10'000'000;
    const QByteArray dump = sysexMessage(6000);
    QVERIFY(vm::injectAt(kLoopbackId, bytes({0x90, 0x3C, 0x64}), base + 1));
    QVERIFY(vm::injectAt(kLoopbackId, dump.first(5000), base + 20));
    QVERIFY(vm::injectAt(kLoopbackId, dump.sliced(5000), base + 300));
    // Stamped earlier than what came before it: times do not go back.
    QVERIFY(vm::injectAt(kLoopbackId, bytes({0x80, 0x3C, 0x00}), base + 299));
    QTRY_COMPARE(collector.count(), 3);
    QCOMPARE(collector.at(1), dump);
    QCOMPARE(collector.times(), (QList<qint64>{base + 1, base + 300, base + 300}));

    // Looped back: the time the send put the bytes on the cable.
    vm::clearSendRecords(kLoopbackId);
    const QByteArray note = bytes({0x91, 0x40, 0x7F});
    QVERIFY(transport->outputData(int(note.size()), note.constData()));
    QTRY_COMPARE(collector.count(), 4);
    const QList<vm::SendRecord> sent = vm::sendRecords(kLoopbackId);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(collector.times().last(), sent.first().startNs / 1000);
    QCOMPARE(transport->closeInput(), 0);
}

void tst_ObserverOptions::timesFromMillisecondsOnly_data()
{
    QTest::addColumn<bool>("told");
    QTest::addColumn<QByteArray>("message");
    const QByteArray note = bytes({0x90, 0x3C, 0x64});
    const QByteArray dump = bytes({0xF0, 0x7D, 0x01, 0xF7});
    // The rows that are told come after ones that are not: reset() must have turned it back on.
    QTest::newRow("short, milliseconds only") << false << note;
    QTest::newRow("short, told") << true << note;
    QTest::newRow("System Exclusive, milliseconds only") << false << dump;
    QTest::newRow("System Exclusive, told") << true << dump;
}

// As on the system's WinMM, which tells no time but dwParam2: whole milliseconds since
// midiInStart. A short message's time comes from that, a buffer's (whose dwParam2 is that of its
// first byte) from the callback's clock.
void tst_ObserverOptions::timesFromMillisecondsOnly()
{
    QFETCH(bool, told);
    QFETCH(QByteArray, message);
    if (!told)
        vm::setMessageTimeSupported(false);

    TransportPtr transport = makeTransport();
    TimedCollector collector(*transport);
    transport->registerMIDIobserver(&collector);
    QVERIFY(transport->openInput(kLoopbackPort));
    TWinMIDIDeviceState* s = stateOf(transport);
    const qint64 ownStart = s->inputStartTime.load();
    std::int64_t layerStart = 0;
    QVERIFY(vm::inputStartTime(s->inputHandle.load(), &layerStart));
    QVERIFY(ownStart <= layerStart); // read just before midiInStart

    // Well after the start and before the injection; half-way between two of the milliseconds
    // the fallback counts from its own reading, so that the exact time cannot pass for its.
    const qint64 time = ownStart + 30'500;
    while (TMIDITransport::clockMicroseconds() < time + 20'000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const qint64 beforeInject = TMIDITransport::clockMicroseconds();
    QVERIFY(vm::injectAt(kLoopbackId, message, time));
    QTRY_COMPARE(collector.count(), 1);
    const qint64 afterDelivery = TMIDITransport::clockMicroseconds();
    const qint64 got = collector.times().first();
    const QByteArray why = QStringLiteral("time %1 for %2, starts %3 and %4")
                               .arg(got)
                               .arg(time)
                               .arg(ownStart)
                               .arg(layerStart)
                               .toLatin1();

    if (told) {
        QCOMPARE(got, time); // for a buffer, that of its last byte
    } else if (quint8(message.at(0)) != 0xF0) {
        // Truncated to the millisecond, and early by however long midiInStart took to start.
        QVERIFY2(got > time - 1000 - (layerStart - ownStart) && got <= time, why.constData());
        QVERIFY2((got - ownStart) % 1000 == 0, why.constData());
    } else {
        QVERIFY2(got >= beforeInject && got <= afterDelivery, why.constData());
    }
    QCOMPARE(transport->closeInput(), 0);
}

QTEST_GUILESS_MAIN(tst_ObserverOptions)
#include "tst_observeroptions.moc"
