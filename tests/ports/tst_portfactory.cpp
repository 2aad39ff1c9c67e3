// The accessor over the system's MIDI devices, here the virtual backend's, as the factory hands
// it out: enumeration, names, and identities that survive a restart of the process.

#include "PortStore.h"
#include "win32api/Win32Api_p.h"

#include "VirtualMidi.h"
#include "ports/MIDIPortAccessor.h"
#include "ports/WinIMIDIPortAccessor_p.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTextStream>
#include <QtTest>

#include <algorithm>

#include <cstring>

namespace vm = tq3::virtualmidi;

namespace {

// Checks the port lists the factory's accessor builds over the virtual devices: entry texts,
// lookup by name, the name hook and a failing name query. The program has two roles: started with
// this switch and two settings paths it prints its ports and ends, otherwise it runs the tests.
// The last test starts the program twice in the first role and compares what the runs print with
// its own list. The virtual backend is reset around each test, and a test that changes the devices
// does so before it makes an accessor.
const char kListPorts[] = "--list-ports";

// Opens the hooks, which the accessor keeps for init.
class HookedAccessor : public WinIMIDIPortAccessor
{
public:
    HookedAccessor() : WinIMIDIPortAccessor(kDomain, kProduct) {}
    using WinIMIDIPortAccessor::numberOfSystemPorts;
    using WinIMIDIPortAccessor::systemPortName;
};

// Each port as "<direction> <uuid> <entry text>", inputs first, each map in key order.
QStringList describe(const IMIDIPortAccessor& accessor)
{
    // Equal lists mean equal identities as well as equal texts, because each line holds both. The
    // order follows the identities, not the device numbers.
    QStringList lines;
    for (const bool direction : {false, true}) {
        const TSystemMIDIMap& map = accessor.plugs(direction);
        for (auto it = map.begin(); it != map.end(); ++it)
            lines.append(QStringLiteral("%1 %2 %3")
                             .arg(direction ? "out" : "in", it.key().toString(), it.value()));
    }
    return lines;
}

QStringList sortedEntries(const TSystemMIDIMap& map)
{
    // The map is ordered by identity, so its values come in no useful order. The sort is by text,
    // which would put "10;" before "2;", so expected lists need the same sort.
    QStringList entries = map.values();
    entries.sort();
    return entries;
}

vm::PortPair pair(const QString& name, bool input = true, bool output = true)
{
    vm::PortPair p;
    p.name = name;
    p.hasInput = input;
    p.hasOutput = output;
    return p;
}

// The child's part: one run of an application that lists its ports and ends.
int listPorts(const QString& sharedPath, const QString& ownPath)
{
    // QSettings paths affect only objects created afterwards, so both are set before the accessor
    // is made.
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, sharedPath);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, ownPath);
    IMIDIPortAccessor* accessor = MIDIPortAccessor(kDomain, kProduct);
    // The parent takes each line of standard output for a port, so nothing else may be printed
    // there.
    QTextStream out(stdout);
    for (const QString& line : describe(*accessor))
        out << line << '\n';
    accessor->Release();
    return 0;
}

} // namespace

class tst_PortFactory : public QObject
{
    Q_OBJECT

private slots:
    void init() { QVERIFY(vm::reset()); }
    void cleanup()
    {
        // Runs after a failed test too, so a fault that was armed but never reached cannot hit the
        // next test.
        vm::clearFaults();
        QVERIFY(vm::reset());
    }

    void defaultPorts();
    void enumeration_data();
    void enumeration();
    void portNameHook();
    void failingListing();
    void stableAcrossProcesses();
    void secondProcessTakesTheIdentitiesOfARunningOne();
};

void tst_PortFactory::defaultPorts()
{
    // Declared before the accessor and so destroyed after it.
    PortStore store;
    AccessorPtr accessor(MIDIPortAccessor(kDomain, kProduct));
    QVERIFY(accessor);
    QCOMPARE(sortedEntries(accessor->plugs(false)),
             QStringList({"1;Virtual Loopback<[Inp]>", "2;Virtual Synth<[Inp]>"}));
    QCOMPARE(sortedEntries(accessor->plugs(true)),
             QStringList({"1;Virtual Loopback<[Out]>", "2;Virtual Synth<[Out]>"}));
    // The lookup takes the name with its marker but without the number. The output is found
    // although false is passed, so that argument does not choose the direction as it does in
    // plugs().
    const QUuid synthOut = accessor->portIdentity("Virtual Synth<[Out]>", false);
    QVERIFY(!synthOut.isNull());
    QCOMPARE(accessor->portName(synthOut), QStringLiteral("2;Virtual Synth<[Out]>"));
}

void tst_PortFactory::enumeration_data()
{
    // The virtual ports; the entry texts of the input and output maps.
    QTest::addColumn<QList<vm::PortPair>>("ports");
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<QStringList>("outputs");

    const QString w31(31, QChar(u'W'));
    QTest::newRow("no devices") << QList<vm::PortPair>{} << QStringList{} << QStringList{};
    // A device without a name gets no identity and no entry; the others keep their numbers,
    // and an unnamed one must not hide a later named one.
    QTest::newRow("one without name")
        << QList<vm::PortPair>{pair("")} << QStringList{} << QStringList{};
    QTest::newRow("middle without name") << QList<vm::PortPair>{pair("A"), pair(""), pair("C")}
                                         << QStringList{"1;A<[Inp]>", "3;C<[Inp]>"}
                                         << QStringList{"1;A<[Out]>", "3;C<[Out]>"};
    QTest::newRow("last without name") << QList<vm::PortPair>{pair("A"), pair("B"), pair("")}
                                       << QStringList{"1;A<[Inp]>", "2;B<[Inp]>"}
                                       << QStringList{"1;A<[Out]>", "2;B<[Out]>"};
    QTest::newRow("first without name")
        << QList<vm::PortPair>{pair(""), pair("B")} << QStringList{"2;B<[Inp]>"}
        << QStringList{"2;B<[Out]>"};
    QTest::newRow("31 units") << QList<vm::PortPair>{pair(w31)}
                              << QStringList{"1;" + w31 + "<[Inp]>"}
                              << QStringList{"1;" + w31 + "<[Out]>"};
    // The entry carries the whole name; only WinMM's capability structure cuts it.
    QTest::newRow("longer than the device field")
        << QList<vm::PortPair>{pair(w31 + "XYZ")} << QStringList{"1;" + w31 + "XYZ<[Inp]>"}
        << QStringList{"1;" + w31 + "XYZ<[Out]>"};
    QTest::newRow("blanks and signs kept") << QList<vm::PortPair>{pair(" My  Synth, 2; \"x\" ")}
                                           << QStringList{"1; My  Synth, 2; \"x\" <[Inp]>"}
                                           << QStringList{"1; My  Synth, 2; \"x\" <[Out]>"};
    QTest::newRow("non-ASCII") << QList<vm::PortPair>{pair(QString::fromUtf8("Größe ♫"))}
                               << QStringList{QString::fromUtf8("1;Größe ♫<[Inp]>")}
                               << QStringList{QString::fromUtf8("1;Größe ♫<[Out]>")};
    QTest::newRow("ends of one direction only")
        << QList<vm::PortPair>{pair("In", true, false), pair("Out", false, true), pair("Both")}
        << QStringList{"1;In<[Inp]>", "2;Both<[Inp]>"}
        << QStringList{"1;Out<[Out]>", "2;Both<[Out]>"};
}

void tst_PortFactory::enumeration()
{
    QFETCH(QList<vm::PortPair>, ports);
    QFETCH(QStringList, inputs);
    QFETCH(QStringList, outputs);

    QVERIFY(vm::setPorts(ports));
    PortStore store;
    {
        HookedAccessor hooks;
        const auto ends = [&](bool output) {
            return int(std::count_if(ports.begin(), ports.end(), [output](const vm::PortPair& p) {
                return output ? p.hasOutput : p.hasInput;
            }));
        };
        QCOMPARE(hooks.numberOfSystemPorts(false), ends(false));
        QCOMPARE(hooks.numberOfSystemPorts(true), ends(true));
    }
    AccessorPtr accessor(MIDIPortAccessor(kDomain, kProduct));
    inputs.sort();
    outputs.sort();
    QCOMPARE(sortedEntries(accessor->plugs(false)), inputs);
    QCOMPARE(sortedEntries(accessor->plugs(true)), outputs);
}

void tst_PortFactory::portNameHook()
{
    // The hook counts devices from 0, while entry texts count from 1. Here 0 and 1 exist, and 2 is
    // the first index past the end.
    QVERIFY(vm::setPorts({pair("Synth"), pair("")}));
    HookedAccessor hooks;
    // The marker follows the direction asked for.
    QCOMPARE(hooks.systemPortName(0, false), QStringLiteral("Synth<[Inp]>"));
    QCOMPARE(hooks.systemPortName(0, true), QStringLiteral("Synth<[Out]>"));
    QCOMPARE(hooks.systemPortName(1, false), QString());
    // No such device.
    QCOMPARE(hooks.systemPortName(2, false), QString());
    QCOMPARE(hooks.systemPortName(2, true), QString());
    // For WinMM outputs, -1 is the id of the MIDI Mapper, which has a name of its own; the hook
    // must not return it.
    QCOMPARE(hooks.systemPortName(-1, true), QString());
}

void tst_PortFactory::failingListing()
{
    // A listing that fails gives that direction no ports; the other is read as usual.
    PortStore store;
    vm::failNth(vm::Function::midiInGetNumDevs, 1, MMSYSERR_NODRIVER);
    AccessorPtr accessor(MIDIPortAccessor(kDomain, kProduct));
    QCOMPARE(sortedEntries(accessor->plugs(false)), QStringList());
    QCOMPARE(sortedEntries(accessor->plugs(true)),
             QStringList({"1;Virtual Loopback<[Out]>", "2;Virtual Synth<[Out]>"}));
}

void tst_PortFactory::stableAcrossProcesses()
{
    PortStore store;
    const QString sharedPath = store.sharedPath();
    const QString ownPath = store.ownPath();

    // Any failure gives an empty list, which the size check below catches. A child still running
    // after a minute is killed when the QProcess is destroyed.
    auto runChild = [&]() -> QStringList {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QString::fromLatin1(kListPorts), sharedPath, ownPath});
        if (!child.waitForFinished(60000) || child.exitStatus() != QProcess::NormalExit ||
            child.exitCode() != 0) {
            qWarning() << child.readAllStandardError();
            return {};
        }
        return QString::fromUtf8(child.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    };

    const QStringList first = runChild();
    // Two default devices with both ends make four lines. Checked first, so that two failed runs
    // cannot pass as equal.
    QCOMPARE(first.size(), 4);
    const QStringList second = runChild();
    QCOMPARE(second, first);

    // And this process, reading what the children stored, sees the same identities.
    store.reopen();
    AccessorPtr accessor(MIDIPortAccessor(kDomain, kProduct));
    QCOMPARE(describe(*accessor), first);
    // Still four after three listings: no run stored a second identity for a port it already knew.
    QCOMPARE(store.ids(false).size() + store.ids(true).size(), 4);
}

void tst_PortFactory::secondProcessTakesTheIdentitiesOfARunningOne()
{
    // This process runs on (its accessor is not released) while another lists the same ports
    // on the same, fresh store: both see one identity for each port.
    PortStore store;
    AccessorPtr running(MIDIPortAccessor(kDomain, kProduct));
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {QString::fromLatin1(kListPorts), store.sharedPath(), store.ownPath()});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitCode(), 0);
    const QStringList listed =
        QString::fromUtf8(child.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(listed, describe(*running));
    running.reset();
    QCOMPARE(store.ids(false).size() + store.ids(true).size(), 4);
}

int main(int argc, char** argv)
{
    // Program name, switch and two paths make four arguments. This is tested before Qt Test gets
    // to parse them.
    if (argc == 4 && std::strcmp(argv[1], kListPorts) == 0) {
        QCoreApplication app(argc, argv);
        return listPorts(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    }
    QCoreApplication app(argc, argv);
    tst_PortFactory test;
    // qExec returns the number of failed tests, so the exit code is zero only when all pass.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_portfactory.moc"
