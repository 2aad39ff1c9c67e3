// The transport's port directory: port lists handed to the caller, friendly names and port
// numbers of UUIDs.

#include "platform/win32/Win32Faults_p.h"
#include "ports/IMIDIPortAccessor.h"
#include "transport/TMIDIPortInfo.h"
#include "transport/TMIDITransport.h"
#include "utilities/CreateOLEString.h"
#include "utilities/GuidConversion.h"
#include "win32api/Win32Api_p.h"

#include <QtTest>

#include <cstddef>

// Fills accessor maps by hand, runs TMIDITransport's directory functions over them and compares
// the results with values worked out in the tests. An entry runs from a map (UUID to text such as
// "1;Synth<[Inp]>") through MIDIPorts into caller-owned records, or through friendlyName and the
// descriptor lookups of a minimal transport. The fault layer's counters of CoTaskMem calls and
// live blocks show what was allocated and given back. Where a test builds a transport on an
// accessor, the transport must go first and the accessor be released after it.
static_assert(offsetof(TMIDIPortInfo, portNumber) < offsetof(TMIDIPortInfo, uuid));
// Together the assertions fix the member order: number, UUID, name in a record, and count before
// array in a list. The aggregate initialisers of TMIDIPortInfoList below rely on the latter.
static_assert(offsetof(TMIDIPortInfo, uuid) < offsetof(TMIDIPortInfo, name));
static_assert(offsetof(TMIDIPortInfoList, count) < offsetof(TMIDIPortInfoList, ports));

namespace {

// An accessor whose maps the test writes directly, so that they can hold what enumeration
// never produces (one UUID in both directions, texts of any form).
class MapAccessor : public IMIDIPortAccessor
{
public:
    // Indexed by direction: false (0) holds the inputs, true (1) the outputs.
    TSystemMIDIMap maps[2];

    // Deletes the object, so it may be called only on an accessor made with new. Tests that keep
    // theirs on the stack pass it to the static MIDIPorts and never call Release.
    void Release() override { delete this; }
    QUuid portIdentity(const QString&, bool) const override { return QUuid(); }
    QString portName(const QUuid&) const override { return QString(); }
    int numberOfPlugs(bool direction) const override { return int(maps[direction].size()); }
    const TSystemMIDIMap& plugs(bool direction) const override { return maps[direction]; }

protected:
    // The hooks report no system ports, so the maps hold nothing but what a test writes.
    QString systemPortName(int, bool) override { return QString(); }
    int numberOfSystemPorts(bool) override { return 0; }
};

// Gives the device functions inert results, so that the base class can be tested without opening a
// port.
class DirectoryTransport : public TMIDITransport
{
public:
    explicit DirectoryTransport(IMIDIPortAccessor* accessor) : TMIDITransport(accessor) {}

    int numberOfInputs() const override { return 0; }
    int numberOfOutputs() const override { return 0; }
    QUuid getInpPortDescriptor(int) const override { return QUuid(); }
    QUuid getOutPortDescriptor(int) const override { return QUuid(); }
    void* openInput(int) override { return nullptr; }
    int closeInput() override { return -1; }
    void* openOutput(int) override { return nullptr; }
    int closeOutput() override { return -1; }
    bool outputData(int, const void*) override { return false; }
};

// Lets the unique_ptr end a transport through Release() instead of a plain delete.
struct ReleaseTransport
{
    void operator()(TMIDITransport* transport) const { transport->Release(); }
};
using TransportPtr = std::unique_ptr<DirectoryTransport, ReleaseTransport>;

struct OwnedList
{
    // The array pointer must start out null: MIDIPorts leaves a list alone whose array is already
    // set.
    TMIDIPortInfoList list{0, nullptr};

    // Frees the names before the array, because the array holds the only pointers to them. It also
    // runs when a failing QCOMPARE returns early, so a failed check leaks nothing into later block
    // counts.
    ~OwnedList()
    {
        for (int i = 0; list.ports && i < list.count; ++i)
            CoTaskMemFree(list.ports[i].name);
        CoTaskMemFree(list.ports);
    }
    QString nameAt(int i) const { return fromOLEString(list.ports[i].name); }
};

// Records carry a Win32 GUID while the maps are keyed by QUuid, so the two are compared after
// conversion.
bool sameGuid(const GUID& a, const QUuid& b)
{
    return uuidFromGUID(a) == b;
}

} // namespace

class tst_PortDirectory : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each data row too. The tests compare absolute call counts, so a
    // row must not inherit calls or an armed failure from the one before.
    void init() { tq3::faults::reset(); }
    void cleanup() { tq3::faults::reset(); }

    void listsPortsInTextOrder();
    void records_data();
    void records();
    void equalEntryTextsFollowUuidText();
    void listsLeftAlone_data();
    void listsLeftAlone();
    void allocationFailure_data();
    void allocationFailure();
    void friendlyNameAcrossMaps();
    void descriptorPorts();
    void transportWithoutAccessor();
};

void tst_PortDirectory::listsPortsInTextOrder()
{
    MapAccessor accessor;
    // Thirteen slots, so that a port number is its own index; slot 0 stays unused.
    QUuid ids[13];
    for (int port = 1; port <= 12; ++port) {
        ids[port] = QUuid::createUuid();
        accessor.maps[0][ids[port]] = QStringLiteral("%1;Port %1<[Inp]>").arg(port);
    }
    // An output entry that must not turn up in the list of inputs.
    accessor.maps[1][QUuid::createUuid()] = QStringLiteral("1;Elsewhere<[Out]>");
    const long live = tq3::faults::taskMemBlocksLive();
    {
        OwnedList out;
        TMIDITransport::MIDIPorts(&accessor, false, &out.list);
        QCOMPARE(out.list.count, 12);
        QVERIFY(out.list.ports);
        // Entries sort as text, not by number: "10;" comes before "1;" because the character 0
        // sorts before the semicolon.
        const int order[] = {10, 11, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        for (int i = 0; i < 12; ++i) {
            const int port = order[i];
            QCOMPARE(out.list.ports[i].portNumber, port);
            QVERIFY(sameGuid(out.list.ports[i].uuid, ids[port]));
            QCOMPARE(out.nameAt(i), QStringLiteral("Port %1<[Inp]>").arg(port));
        }
        // One array and one name per record, all the caller's.
        QCOMPARE(tq3::faults::taskMemBlocksLive(), live + 13);
    }
    // The inner scope has ended, so OwnedList has freed its 13 blocks and the count is back at the
    // baseline.
    QCOMPARE(tq3::faults::taskMemBlocksLive(), live);
}

void tst_PortDirectory::records_data()
{
    // One port: its direction and entry text; the record's number and name; its friendly name
    // (empty: the UUID's text).
    QTest::addColumn<bool>("direction");
    QTest::addColumn<QString>("entryText");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("listed");
    QTest::addColumn<QString>("friendly");

    QTest::newRow("input") << false << "1;Synth<[Inp]>" << 1 << "Synth<[Inp]>"
                           << "Synth";
    QTest::newRow("output") << true << "12;Keys<[Out]>" << 12 << "Keys<[Out]>"
                            << "Keys";
    // The name is the field between the first and second semicolon. What follows, here "B<[Inp]>",
    // is lost together with the marker.
    QTest::newRow("semicolon in name") << false << "1;A;B<[Inp]>" << 1 << "A"
                                       << "A";
    QTest::newRow("empty name") << true << "3;" << 3 << ""
                                << "";
    // The record keeps the marker, but the friendly name drops it. Nothing is left then, so the
    // UUID's text takes its place.
    QTest::newRow("name of the marker alone") << false << "2;<[Inp]>" << 2 << "<[Inp]>"
                                              << "";
    QTest::newRow("both markers") << true << "4;X<[Inp]><[Out]>" << 4 << "X<[Inp]><[Out]>"
                                  << "X";
    // A first field that is no number gives port 0, and the name is still read.
    QTest::newRow("not a number") << false << "Synth;N<[Inp]>" << 0 << "N<[Inp]>"
                                  << "N";
    QTest::newRow("non-ASCII") << false << QString::fromUtf8("5;Größe ♫<[Inp]>") << 5
                               << QString::fromUtf8("Größe ♫<[Inp]>")
                               << QString::fromUtf8("Größe ♫");
}

void tst_PortDirectory::records()
{
    QFETCH(bool, direction);
    QFETCH(QString, entryText);
    QFETCH(int, number);
    QFETCH(QString, listed);
    QFETCH(QString, friendly);

    auto* accessor = new MapAccessor;
    const QUuid id = QUuid::createUuid();
    accessor->maps[direction][id] = entryText;
    TransportPtr transport(new DirectoryTransport(accessor));

    {
        OwnedList out;
        TMIDITransport::MIDIPorts(accessor, direction, &out.list);
        QCOMPARE(out.list.count, 1);
        QCOMPARE(out.list.ports[0].portNumber, number);
        QVERIFY(sameGuid(out.list.ports[0].uuid, id));
        // An empty name is still an allocated string, never a null pointer; the row "empty name"
        // depends on this check.
        QVERIFY(out.list.ports[0].name);
        QCOMPARE(out.nameAt(0), listed);
    }
    // The UUID is random for each row, so the table leaves the column empty and the expected text
    // is formed here.
    QCOMPARE(transport->friendlyName(id), friendly.isEmpty() ? id.toString() : friendly);
    QCOMPARE(direction ? transport->getOutDescriptorPort(id) : transport->getInpDescriptorPort(id),
             number);

    transport.reset();
    accessor->Release();
}

void tst_PortDirectory::equalEntryTextsFollowUuidText()
{
    MapAccessor accessor;
    const QUuid high(QStringLiteral("{f0000000-0000-4000-8000-000000000000}"));
    const QUuid low(QStringLiteral("{0f000000-0000-4000-8000-000000000000}"));
    // The higher UUID is inserted first, so insertion order cannot produce the expected result.
    accessor.maps[1][high] = QStringLiteral("1;Twin<[Out]>");
    accessor.maps[1][low] = QStringLiteral("1;Twin<[Out]>");
    // Its UUID is random, yet its place is fixed: the longer text sorts after the two equal ones,
    // and UUIDs matter only between equal texts.
    accessor.maps[1][QUuid::createUuid()] = QStringLiteral("1;Twin<[Out]>x");
    OwnedList out;
    TMIDITransport::MIDIPorts(&accessor, true, &out.list);
    QCOMPARE(out.list.count, 3);
    QVERIFY(sameGuid(out.list.ports[0].uuid, low));
    QVERIFY(sameGuid(out.list.ports[1].uuid, high));
    QCOMPARE(out.nameAt(2), QStringLiteral("Twin<[Out]>x"));
}

void tst_PortDirectory::listsLeftAlone_data()
{
    QTest::addColumn<bool>("withAccessor");
    QTest::addColumn<bool>("arraySet");

    QTest::newRow("array already set") << true << true;
    QTest::newRow("no accessor") << false << false;
}

void tst_PortDirectory::listsLeftAlone()
{
    QFETCH(bool, withAccessor);
    QFETCH(bool, arraySet);

    MapAccessor accessor;
    accessor.maps[0][QUuid::createUuid()] = QStringLiteral("1;In<[Inp]>");
    TMIDIPortInfo mine{};
    // A starting count other than 0 reveals any write, even one that merely clears the list.
    TMIDIPortInfoList list{77, arraySet ? &mine : nullptr};
    TMIDITransport::MIDIPorts(withAccessor ? &accessor : nullptr, false, &list);
    QCOMPARE(list.count, 77);
    QCOMPARE(list.ports, arraySet ? &mine : nullptr);
    QCOMPARE(tq3::faults::callCount(tq3::faults::Call::CoTaskMemAlloc), 0);

    // Without a list there is nothing to fill.
    TMIDITransport::MIDIPorts(&accessor, false, nullptr);

    // A direction without ports: an empty list and nothing allocated.
    TMIDIPortInfoList empty{77, nullptr};
    // Only the input map has an entry, so asking for outputs must turn 77 into 0 and keep the
    // array null.
    TMIDITransport::MIDIPorts(&accessor, true, &empty);
    QCOMPARE(empty.count, 0);
    QCOMPARE(empty.ports, nullptr);
    QCOMPARE(tq3::faults::callCount(tq3::faults::Call::CoTaskMemAlloc), 0);
}

void tst_PortDirectory::allocationFailure_data()
{
    // Which allocation of MIDIPorts fails: 1 is the array, then one name per record.
    QTest::addColumn<int>("nth");

    QTest::newRow("array") << 1;
    QTest::newRow("first name") << 2;
    // Three ports take four allocations: the array is the first and the third name the fourth.
    QTest::newRow("last name") << 4;
}

void tst_PortDirectory::allocationFailure()
{
    QFETCH(int, nth);

    MapAccessor accessor;
    for (int port = 1; port <= 3; ++port)
        accessor.maps[0][QUuid::createUuid()] = QStringLiteral("%1;P<[Inp]>").arg(port);
    const long live = tq3::faults::taskMemBlocksLive();
    tq3::faults::failNth(tq3::faults::Call::CoTaskMemAlloc, nth);
    TMIDIPortInfoList list{0, nullptr};
    TMIDITransport::MIDIPorts(&accessor, false, &list);
    // A count equal to nth shows that MIDIPorts stops at the failed allocation and tries no
    // further names.
    QCOMPARE(tq3::faults::callCount(tq3::faults::Call::CoTaskMemAlloc), nth);
    QCOMPARE(list.count, 0);
    QCOMPARE(list.ports, nullptr);
    // Nothing partial remains: with nth 4, the array and two finished names have been freed again.
    QCOMPARE(tq3::faults::taskMemBlocksLive(), live);
}

void tst_PortDirectory::friendlyNameAcrossMaps()
{
    auto* accessor = new MapAccessor;
    const QUuid both = QUuid::createUuid();
    const QUuid quietOutput = QUuid::createUuid();
    accessor->maps[0][both] = QStringLiteral("2;In<[Inp]>");
    accessor->maps[1][both] = QStringLiteral("1;Out<[Out]>");
    // The output map decides even when its entry has no name.
    accessor->maps[0][quietOutput] = QStringLiteral("3;Named<[Inp]>");
    // The entry exists but its name is empty. The result must be the UUID's text, not "Named" from
    // the input map.
    accessor->maps[1][quietOutput] = QStringLiteral("3;");
    TransportPtr transport(new DirectoryTransport(accessor));

    QCOMPARE(transport->friendlyName(both), QStringLiteral("Out"));
    QCOMPARE(transport->friendlyName(quietOutput), quietOutput.toString());
    const QUuid unknown = QUuid::createUuid();
    QCOMPARE(transport->friendlyName(unknown), unknown.toString());
    QCOMPARE(transport->friendlyName(QUuid()), QUuid().toString());

    // The transport was built on this accessor, so it is ended before the accessor is deleted.
    transport.reset();
    accessor->Release();
}

void tst_PortDirectory::descriptorPorts()
{
    auto* accessor = new MapAccessor;
    const QUuid input = QUuid::createUuid();
    const QUuid output = QUuid::createUuid();
    const QUuid both = QUuid::createUuid();
    accessor->maps[0][input] = QStringLiteral("4;In<[Inp]>");
    accessor->maps[1][output] = QStringLiteral("7;Out<[Out]>");
    // One UUID with a different number in each direction, 2 and 9, shows which map a lookup has
    // read.
    accessor->maps[0][both] = QStringLiteral("2;Io<[Inp]>");
    accessor->maps[1][both] = QStringLiteral("9;Io<[Out]>");
    TransportPtr transport(new DirectoryTransport(accessor));

    QCOMPARE(transport->getInpDescriptorPort(input), 4);
    // Unlike friendlyName, a descriptor lookup stays within its own direction; a UUID known only
    // to the other map gives 0.
    QCOMPARE(transport->getOutDescriptorPort(input), 0);
    QCOMPARE(transport->getOutDescriptorPort(output), 7);
    QCOMPARE(transport->getInpDescriptorPort(output), 0);
    QCOMPARE(transport->getInpDescriptorPort(both), 2);
    QCOMPARE(transport->getOutDescriptorPort(both), 9);
    QCOMPARE(transport->getInpDescriptorPort(QUuid::createUuid()), 0);
    QCOMPARE(transport->getOutDescriptorPort(QUuid()), 0);

    transport.reset();
    accessor->Release();
}

void tst_PortDirectory::transportWithoutAccessor()
{
    // With a null accessor the lookups must act as if the UUID were unknown: its text as the name,
    // 0 as the port.
    TransportPtr transport(new DirectoryTransport(nullptr));
    const QUuid id = QUuid::createUuid();
    QCOMPARE(transport->friendlyName(id), id.toString());
    QCOMPARE(transport->getInpDescriptorPort(id), 0);
    QCOMPARE(transport->getOutDescriptorPort(id), 0);
}

QTEST_GUILESS_MAIN(tst_PortDirectory)
#include "tst_portdirectory.moc"
