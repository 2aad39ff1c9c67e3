// Port counts and the UUID of a port number, from the accessor's maps.

#include "WinMIDITestSupport.h"

#include "ports/MIDIPortAccessor.h"

#include <QTest>

namespace {

// An accessor whose maps the test fills directly.
class MapAccessor : public IMIDIPortAccessor
{
public:
    // There is no reference count: the object must come from new, and a single Release ends it.
    void Release() override { delete this; }
    QUuid portIdentity(const QString&, bool) const override { return {}; }
    QString portName(const QUuid&) const override { return {}; }
    // The bool serves as the array index: false (0) selects the inputs, true (1) the outputs.
    int numberOfPlugs(bool direction) const override { return int(maps[direction].size()); }
    const TSystemMIDIMap& plugs(bool direction) const override { return maps[direction]; }

    TSystemMIDIMap maps[2];

protected:
    QString systemPortName(int, bool) override { return {}; }
    int numberOfSystemPorts(bool) override { return 0; }
};

QUuid id(int n)
{
    // Ascending in n, so the map order is the order of n.
    return QUuid(uint(n), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

} // namespace

// One test fills the maps by hand, which allows entry texts that no real port would have; the
// other runs over the accessor for the system's ports.
class tst_Descriptors : public QObject
{
    Q_OBJECT

private slots:
    void byPortNumber_data()
    {
        // An entry text is a list of fields separated by semicolons, and the first field that is
        // not empty is the port number: "2;Beta<[Inp]>" is port 2. The place in the list decides
        // the key.
        QTest::addColumn<QStringList>("inputs");  // entry texts, keys id(0), id(1), ...
        QTest::addColumn<QStringList>("outputs"); // keys id(100), id(101), ...
        QTest::addColumn<bool>("direction");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("expected"); // key number, -1 for the null UUID

        const QStringList two = {"1;Alpha<[Inp]>", "2;Beta<[Inp]>"};
        QTest::newRow("second of two") << two << QStringList() << false << 2 << 1;
        QTest::newRow("first of two") << two << QStringList() << false << 1 << 0;
        QTest::newRow("no such number") << two << QStringList() << false << 3 << -1;
        QTest::newRow("outputs never look at inputs")
            << two << QStringList{"7;Gamma<[Out]>"} << true << 1 << -1;
        QTest::newRow("inputs never look at outputs")
            << QStringList{"7;Alpha<[Inp]>"} << QStringList{"1;Gamma<[Out]>"} << false << 1 << -1;
        // Both maps hold a port 1. Direction true has to lead to the output's key, 100, and not to
        // the input's.
        QTest::newRow("same number, own direction")
            << QStringList{"1;Alpha<[Inp]>"} << QStringList{"1;Gamma<[Out]>"} << true << 1 << 100;
        QTest::newRow("0 matches a field that reads 0")
            << QStringList{"1;Alpha<[Inp]>", "0;Zero<[Inp]>"} << QStringList() << false << 0 << 1;
        // A field that does not parse counts as 0. Port 0 therefore passes over the entry that
        // reads 1 and ends at "x", key 1.
        QTest::newRow("0 matches a field that is no number")
            << QStringList{"1;Alpha<[Inp]>", "x;Odd<[Inp]>"} << QStringList() << false << 0 << 1;
        // With no field that has any text, the number is 0 as well.
        QTest::newRow("0 matches an empty text")
            << QStringList{"1;Alpha<[Inp]>", ";;"} << QStringList() << false << 0 << 1;
        QTest::newRow("empty fields are skipped")
            << QStringList{";;2;Beta<[Inp]>"} << QStringList() << false << 2 << 0;
        QTest::newRow("first in UUID order wins")
            << QStringList{"3;A<[Inp]>", "3;B<[Inp]>"} << QStringList() << false << 3 << 0;
        QTest::newRow("the name plays no part")
            << QStringList{"4;5<[Inp]>"} << QStringList() << false << 5 << -1;
    }

    void byPortNumber()
    {
        QFETCH(QStringList, inputs);
        QFETCH(QStringList, outputs);
        QFETCH(bool, direction);
        QFETCH(int, port);
        QFETCH(int, expected);

        // Allocated with new because Release deletes it. The transport only borrows the accessor:
        // the test releases it itself, after the inner block has ended the transport that uses it.
        auto* accessor = new MapAccessor;
        for (int i = 0; i < inputs.size(); ++i)
            accessor->maps[false].insert(id(i), inputs[i]);
        // Output keys start at 100, well apart from the input keys, so an output's UUID cannot
        // pass for an input's.
        for (int i = 0; i < outputs.size(); ++i)
            accessor->maps[true].insert(id(100 + i), outputs[i]);
        {
            TransportPtr transport = makeTransport(accessor);
            const QUuid got = direction ? transport->getOutPortDescriptor(port)
                                        : transport->getInpPortDescriptor(port);
            QCOMPARE(got, expected < 0 ? QUuid() : id(expected));
            // The counts are map sizes. Entries whose text gives no usable number, such as ";;",
            // are counted too.
            QCOMPARE(transport->numberOfInputs(), int(inputs.size()));
            QCOMPARE(transport->numberOfOutputs(), int(outputs.size()));
        }
        accessor->Release();
    }

    // Over the system's ports: each number leads to a UUID that leads back to the number.
    void systemPortsRoundTrip()
    {
        // This accessor is also the test's to release, once the transport is gone.
        IMIDIPortAccessor* accessor = MIDIPortAccessor("tq3-tests", "winmidi-descriptors");
        QVERIFY(accessor);
        {
            TransportPtr transport = makeTransport(accessor);
            // The loopback and the synthesizer give at least two ports in each direction. Without
            // this check, empty maps would let the loops below pass without testing anything.
            QVERIFY(transport->numberOfInputs() >= 2);
            QVERIFY(transport->numberOfOutputs() >= 2);
            QCOMPARE(transport->numberOfInputs(), accessor->numberOfPlugs(false));
            QCOMPARE(transport->numberOfOutputs(), accessor->numberOfPlugs(true));
            // Port numbers must run from 1 to the count without a gap, since a number that leads
            // to no UUID fails here.
            for (int port = 1; port <= transport->numberOfInputs(); ++port) {
                const QUuid uuid = transport->getInpPortDescriptor(port);
                QVERIFY(!uuid.isNull());
                QCOMPARE(transport->getInpDescriptorPort(uuid), port);
            }
            // Outputs are numbered on their own, again from 1.
            for (int port = 1; port <= transport->numberOfOutputs(); ++port) {
                const QUuid uuid = transport->getOutPortDescriptor(port);
                QVERIFY(!uuid.isNull());
                QCOMPARE(transport->getOutDescriptorPort(uuid), port);
            }
            // One past the last number finds nothing. Nor does 0 below: unlike some of the
            // hand-made entries, no system port's text reads as 0.
            QVERIFY(transport->getInpPortDescriptor(transport->numberOfInputs() + 1).isNull());
            QVERIFY(transport->getOutPortDescriptor(0).isNull());
        }
        accessor->Release();
    }
};

QTEST_GUILESS_MAIN(tst_Descriptors)
#include "tst_descriptors.moc"
