// Ports of the application's own, which other programs connect to, on the virtual backend: a
// test control plays the other program (what it sends arrives on our input; what we send is
// captured where it would receive it).

#include "WinMIDITestSupport.h"

#include "ports/MIDIPortAccessor.h"
#include "ports/UniIMIDIPortAccessor.h"
#include "win32api/Extensions_p.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct ReleaseAccessor
{
    void operator()(IMIDIPortAccessor* a) const { a->Release(); }
};
using AccessorPtr = std::unique_ptr<IMIDIPortAccessor, ReleaseAccessor>;

const QString kProduct = QStringLiteral("OwnPortsApp");

QString fullName(const QString& port)
{
    return kProduct + QLatin1Char(':') + port;
}

} // namespace

class tst_OwnPorts : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(m_home.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope,
                           m_home.filePath("shared"));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_home.filePath("own"));
        QVERIFY(vm::reset());
    }
    void cleanup() { QVERIFY(vm::reset()); }

    // Another program sends to our input and receives from our output, byte for byte, System
    // Exclusive of 1 MiB included, through the transport's usual calls.
    void otherProgramTalksToOurPorts_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("inbound"); // sent to us as well as by us
        QTest::newRow("note on") << bytes({0x90, 0x3C, 0x64}) << true;
        QTest::newRow("identity request") << vm::synth::identityRequest() << true;
        // Injected at once, more than the 64 input buffers hold (256 KiB) would outrun them, as
        // a device faster than any cable would.
        QTest::newRow("200 KB System Exclusive") << sysexOfSize(200000, 3) << true;
        QTest::newRow("1 MiB System Exclusive") << sysexOfSize(1 << 20, 7) << false;
    }
    void otherProgramTalksToOurPorts()
    {
        QFETCH(QByteArray, message);
        QFETCH(bool, inbound);
        AccessorPtr accessor = openAccessor();
        QString error;
        const QUuid in = accessor->createPort(QStringLiteral("editor in"), false, &error);
        QVERIFY2(!in.isNull(), qPrintable(error));
        const QUuid out = accessor->createPort(QStringLiteral("editor out"), true, &error);
        QVERIFY2(!out.isNull(), qPrintable(error));
        QVERIFY(in != out);
        // Listed with the other ports of its direction, under its full name.
        QCOMPARE(accessor->portIdentity(fullName("editor in") + "<[Inp]>", false), in);
        QCOMPARE(accessor->portIdentity(fullName("editor out") + "<[Out]>", true), out);
        QCOMPARE(accessor->numberOfPlugs(false), 3);
        QCOMPARE(accessor->numberOfPlugs(true), 3);

        RecordingObserver collector;
        TransportPtr transport = makeTransport(accessor.get());
        transport->registerMIDIobserver(&collector);
        const int inPort = transport->getInpDescriptorPort(in);
        const int outPort = transport->getOutDescriptorPort(out);
        QCOMPARE(inPort, 3);
        QCOMPARE(outPort, 3);
        QVERIFY(transport->openInput(inPort));
        QVERIFY(transport->openOutput(outPort));

        const int ourInput = vm::ownInput(fullName("editor in"));
        const int ourOutput = vm::ownOutput(fullName("editor out"));
        QCOMPARE(ourInput, inPort - 1);
        QCOMPARE(ourOutput, outPort - 1);
        // The test is the program that connects.
        QCOMPARE(accessor->portConnections(out), 0);
        QVERIFY(vm::setCapture(ourOutput, true));
        QCOMPARE(accessor->portConnections(out), 1);

        const QByteArray inject = inbound ? message : bytes({0xB0, 0x07, 0x40});
        QVERIFY(vm::inject(ourInput, inject));
        QTRY_COMPARE_WITH_TIMEOUT(collector.count(), 1, 60000);
        const QByteArray expected =
            inject.size() == 3 ? inject + QByteArray(1, '\0') : inject; // a packed word
        QVERIFY(collector.at(0) == expected);
        QCOMPARE(transport->lostInputRecords(), 0ul);

        QVERIFY(transport->outputData(int(message.size()), message.constData()));
        QTRY_VERIFY_WITH_TIMEOUT(outputIdle(stateOf(transport)), 60000);
        QVERIFY(vm::captured(ourOutput) == message);
        // Nothing we send comes back on our own input.
        QCOMPARE(collector.count(), 1);
    }

    // The same client name, port name and direction give the same identity in every run,
    // whatever number the port has then; nothing else gives it.
    void identityStableAcrossRuns()
    {
        QUuid first;
        {
            AccessorPtr accessor = openAccessor();
            first = accessor->createPort(QStringLiteral("track"), false);
            QVERIFY(!first.isNull());
            QVERIFY(!accessor->createPort(QStringLiteral("other"), false).isNull());
        }
        QCOMPARE(vm::ownInput(fullName("track")), -1); // gone with the accessor

        // The next run: another device has come, so the port gets another number.
        QVERIFY(vm::addPorts(vm::PortPair{QStringLiteral("New"), vm::PortKind::Loopback}, 0));
        AccessorPtr accessor = openAccessor();
        QVERIFY(!accessor->createPort(QStringLiteral("before"), false).isNull());
        const QUuid again = accessor->createPort(QStringLiteral("track"), false);
        QCOMPARE(again, first);
        QCOMPARE(accessor->portName(again), QString("5;" + fullName("track") + "<[Inp]>"));
        QCOMPARE(again, UniIMIDIPortAccessor::ownPortIdentity(fullName("track"), false));
        const QUuid output = accessor->createPort(QStringLiteral("track"), true);
        QVERIFY(!output.isNull());
        QVERIFY(output != first);
        // Nothing of them is stored: they need no store.
        accessor.reset();
        QSettings shared(QSettings::NativeFormat, QSettings::SystemScope, "tq3-tests", kProduct);
        QVERIFY(!shared.value("/preferences/SystemPorts/Input/portNames")
                     .toStringList()
                     .join('|')
                     .contains(kProduct + ':'));
    }

    // Several at once; one taken away while open is lost to the transport and its list; the
    // others stay.
    void severalAndRemoval()
    {
        AccessorPtr accessor = openAccessor();
        const QUuid a = accessor->createPort(QStringLiteral("a"), false);
        const QUuid b = accessor->createPort(QStringLiteral("b"), false);
        const QUuid c = accessor->createPort(QStringLiteral("c"), false);
        QVERIFY(!a.isNull() && !b.isNull() && !c.isNull());
        QCOMPARE(accessor->numberOfPlugs(false), 5);

        RecordingObserver collector;
        TransportPtr transport = makeTransport(accessor.get());
        transport->registerMIDIobserver(&collector);
        QVERIFY(transport->openInput(transport->getInpDescriptorPort(b)));
        QVERIFY(vm::inject(vm::ownInput(fullName("b")), bytes({0x80, 0x40, 0x00})));
        QTRY_COMPARE(collector.count(), 1);

        QVERIFY(accessor->removePort(b));
        QVERIFY(!accessor->removePort(b));
        QVERIFY(!accessor->removePort(QUuid::createUuid()));
        QCOMPARE(vm::ownInput(fullName("b")), -1);
        QCOMPARE(transport->getInpDescriptorPort(b), 0);
        QCOMPARE(accessor->numberOfPlugs(false), 4);
        BOOL lost = FALSE;
        QTRY_VERIFY((tq3midiInGetLost(stateOf(transport)->inputHandle.load(), &lost), lost));
        QCOMPARE(transport->closeInput(), 0);

        // The one after it moved down a number and still carries its bytes.
        QCOMPARE(transport->getInpDescriptorPort(c), 4);
        QVERIFY(transport->openInput(transport->getInpDescriptorPort(c)));
        QVERIFY(vm::inject(vm::ownInput(fullName("c")), bytes({0x90, 0x41, 0x01})));
        QTRY_COMPARE(collector.count(), 2);
        QCOMPARE(collector.at(1), bytes({0x90, 0x41, 0x01, 0x00}));
    }

    void refusedWithReason_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no name") << QString() << "needs a name";
        QTest::newRow("taken") << "twice" << "has an input port called \"twice\" already";
    }
    void refusedWithReason()
    {
        QFETCH(QString, name);
        QFETCH(QString, reason);
        AccessorPtr accessor = openAccessor();
        QVERIFY(!accessor->createPort(QStringLiteral("twice"), false).isNull());
        const int before = accessor->numberOfPlugs(false);
        QString error;
        QVERIFY(accessor->createPort(name, false, &error).isNull());
        QVERIFY2(error.contains(reason), qPrintable(error));
        QCOMPARE(accessor->numberOfPlugs(false), before);
        // The other direction may have the name.
        QVERIFY(!accessor->createPort(QStringLiteral("twice"), true).isNull());
    }

private:
    AccessorPtr openAccessor()
    {
        return AccessorPtr(MIDIPortAccessor(QStringLiteral("tq3-tests"), kProduct));
    }

    QTemporaryDir m_home;
};

QTEST_GUILESS_MAIN(tst_OwnPorts)
#include "tst_ownports.moc"
