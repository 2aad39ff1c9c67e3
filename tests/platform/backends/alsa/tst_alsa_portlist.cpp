// Which sequencer ports become devices, in which order, and their names.

#include "platform/backends/alsa/AlsaPortList_p.h"

#include <alsa/asoundlib.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tq3::backend;

namespace {

// Runs the static functions of AlsaPortList on hand-made ports and a fake sysfs tree, so no
// sequencer or sound card is needed. Selection takes one mixed list through devices() and compares
// the addresses left, in order. Naming starts from lists already selected, and identity starts
// from a card folder built on disk; describe() then joins names, keys and identities. The tests
// share no state: each builds its own ports or its own temporary tree.
constexpr unsigned kReadable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
constexpr unsigned kWritable = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
constexpr unsigned kBoth = kReadable | kWritable;
constexpr unsigned kMidiHardware =
    SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE | SND_SEQ_PORT_TYPE_PORT;
constexpr unsigned kApplication = SND_SEQ_PORT_TYPE_APPLICATION;

// Passed to devices() as our own client number. Port 130:1 is readable, writable and subscribable,
// and its application type is also that of the listed keyboard app, so only this number keeps it
// out.
constexpr int kOwnClient = 130;

using Addresses = QList<QPair<int, int>>;

// Leaves the card member as AlsaPort sets it; a test that needs a sound card assigns it
// afterwards.
AlsaPort port(int client, int number, const QString& clientName, const QString& portName,
              unsigned capability = kBoth, unsigned type = kMidiHardware)
{
    // The values are matched by position, so this depends on the order of the members in AlsaPort.
    return AlsaPort{client, number, clientName, portName, capability, type};
}

// What a desktop with a USB interface, a software synth and ourselves might list, out of order.
QList<AlsaPort> desktop()
{
    // Client 129 stands first and 24:1 before 24:0, so a result in gathering order fails. The
    // sampler has every capability needed and drops out by its type alone, the router by its
    // NO_EXPORT flag.
    return {
        port(129, 0, "FLUID Synth (1234)", "Synth input port (1234:0)", kWritable,
             SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SYNTHESIZER | kApplication),
        port(24, 1, "UM-2", "UM-2 MIDI 2"),
        port(24, 0, "UM-2", "UM-2 MIDI 1"),
        port(0, 0, "System", "Timer", kReadable | SND_SEQ_PORT_CAP_WRITE, 0),
        port(0, 1, "System", "Announce", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ, 0),
        port(14, 0, "Midi Through", "Midi Through Port-0", kBoth,
             SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SOFTWARE | SND_SEQ_PORT_TYPE_PORT),
        port(kOwnClient, 0, "tq3midi", "in: UM-2 MIDI 1", SND_SEQ_PORT_CAP_WRITE, kApplication),
        port(kOwnClient, 1, "tq3midi", "out: UM-2 MIDI 1", kBoth, kApplication),
        port(131, 0, "Sampler", "Samples", kBoth, SND_SEQ_PORT_TYPE_SAMPLE),
        port(132, 0, "Router", "private", kBoth | SND_SEQ_PORT_CAP_NO_EXPORT, kApplication),
        port(133, 0, "Keyboard app", "Keys", kReadable, kApplication),
    };
}

// Keeps the order of the list, so that comparing the pairs checks order as well as membership.
Addresses addresses(const QList<AlsaPort>& ports)
{
    Addresses result;
    for (const AlsaPort& p : ports)
        result.append({p.client, p.port});
    return result;
}

} // namespace

class tst_AlsaPortList : public QObject
{
    Q_OBJECT

private slots:
    void selection_data();
    void selection();
    void names_data();
    void names();
    void cardIdentity_data();
    void cardIdentity();
    void describe();
};

void tst_AlsaPortList::selection_data()
{
    QTest::addColumn<bool>("output");
    QTest::addColumn<Addresses>("expected");
    // Inputs: readable by subscription; the system client, our own, a port that forbids
    // routing and a sample port are left out; client order, then port order.
    QTest::newRow("inputs") << false << Addresses{{14, 0}, {24, 0}, {24, 1}, {133, 0}};
    // The synth at 129 can only be written to and the keyboard app at 133 only read, so each shows
    // up in one direction. Midi Through and the UM-2 ports allow both and stand in both rows.
    QTest::newRow("outputs") << true << Addresses{{14, 0}, {24, 0}, {24, 1}, {129, 0}};
}

void tst_AlsaPortList::selection()
{
    QFETCH(bool, output);
    QFETCH(Addresses, expected);
    QCOMPARE(addresses(AlsaPortList::devices(desktop(), kOwnClient, output)), expected);
    // The order does not depend on the order the ports were gathered in.
    QList<AlsaPort> reversed = desktop();
    // Reversed, client 133 comes first among the inputs and has to move behind 14 and 24 again.
    std::reverse(reversed.begin(), reversed.end());
    QCOMPARE(addresses(AlsaPortList::devices(reversed, kOwnClient, output)), expected);
}

void tst_AlsaPortList::names_data()
{
    QTest::addColumn<QList<AlsaPort>>("devices");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("none") << QList<AlsaPort>{} << QStringList{};
    QTest::newRow("unique port names stand alone")
        << QList<AlsaPort>{port(14, 0, "Midi Through", "Midi Through Port-0"),
                           port(24, 0, "UM-2", "UM-2 MIDI 1"), port(24, 1, "UM-2", "UM-2 MIDI 2")}
        << QStringList{"Midi Through Port-0", "UM-2 MIDI 1", "UM-2 MIDI 2"};
    // The client name is added per shared port name, not per client: "MIDI 1" occurs under clients
    // 20 and 28 and gets it both times, while "MIDI 2" of client 20 occurs once and stays bare.
    QTest::newRow("a shared port name takes the client name")
        << QList<AlsaPort>{port(20, 0, "Synth A", "MIDI 1"), port(20, 1, "Synth A", "MIDI 2"),
                           port(28, 0, "Synth B", "MIDI 1")}
        << QStringList{"Synth A:MIDI 1", "MIDI 2", "Synth B:MIDI 1"};
    // Adding the client name does not make names unique. Both entries read the same here, so a
    // name alone cannot pick a device; its place in the list can.
    QTest::newRow("two identical interfaces keep their numbers apart")
        << QList<AlsaPort>{port(20, 0, "UM-ONE", "UM-ONE MIDI 1"),
                           port(24, 0, "UM-ONE", "UM-ONE MIDI 1")}
        << QStringList{"UM-ONE:UM-ONE MIDI 1", "UM-ONE:UM-ONE MIDI 1"};
    // Names that differ only in case do not count as shared, so neither takes its client name.
    QTest::newRow("names are compared exactly")
        << QList<AlsaPort>{port(20, 0, "A", "midi"), port(21, 0, "B", "MIDI")}
        << QStringList{"midi", "MIDI"};
    // An empty port name becomes "Port" and the port number, here 3. An empty client name becomes
    // "Client" and its number, seen here only because both ports are called "Out".
    QTest::newRow("nameless ports and clients get their numbers")
        << QList<AlsaPort>{port(20, 3, "Box", ""), port(21, 0, "", "Out"), port(22, 0, "", "Out")}
        << QStringList{"Port 3", "Client 21:Out", "Client 22:Out"};
    // The 31-character name passes whole and the 32-character one loses its "!". The joined name
    // "Long client name:Shared" has 16 + 1 + 6 = 23 units and is not cut.
    QTest::newRow("cut to 31 units")
        << QList<AlsaPort>{port(20, 0, "X", "A port name of exactly 31 chars"),
                           port(21, 0, "X", "A port name of exactly 32 chars!"),
                           port(22, 0, "Long client name", "Shared"),
                           port(23, 0, "Other client", "Shared")}
        << QStringList{"A port name of exactly 31 chars", "A port name of exactly 32 chars",
                       "Long client name:Shared", "Other client:Shared"};
    // The client name has 26 units, the colon makes 27, and "MIDI Out" would make 35. The cut at
    // 31 leaves four units of the port name, "MIDI", so the two names stay equal.
    QTest::newRow("a combined name is cut at its end")
        << QList<AlsaPort>{port(20, 0, "Fairly Long Interface Name", "MIDI Out"),
                           port(21, 0, "Fairly Long Interface Name", "MIDI Out")}
        << QStringList{"Fairly Long Interface Name:MIDI", "Fairly Long Interface Name:MIDI"};
}

void tst_AlsaPortList::names()
{
    QFETCH(QList<AlsaPort>, devices);
    QFETCH(QStringList, names);
    const QStringList got = AlsaPortList::names(devices);
    QCOMPARE(got, names);
    // Ties the results to the limit the rest of the library uses, besides the exact texts of the
    // rows.
    for (const QString& name : got)
        QVERIFY(name.size() <= tq3::kDeviceNameUnits);
}

namespace {

// A sysfs tree of one sound card under `root`: its USB device folder `usb` (empty: a card that
// is not on USB) with the attributes given, the card's link leading to its interface.
bool fakeCard(const QString& root, int card, const QString& usb, const QString& serial)
{
    const QString device = usb.isEmpty() ? root + "/devices/pci0000:00/0000:00:1b.0"
                                         : root + "/devices/pci0000:00/usb1/" + usb;
    // The card's link ends at the interface folder, such as 1-2:1.0 inside 1-2, while the
    // attributes lie one level up in the device folder. The lookup has to climb from the link's
    // target to find them.
    const QString interface = usb.isEmpty() ? device : device + "/" + usb + ":1.0";
    const QString cardDir = root + QStringLiteral("/class/sound/card%1").arg(card);
    if (!QDir().mkpath(interface) || !QDir().mkpath(cardDir))
        return false;
    // Ends each value with a newline, as sysfs does; the expected identities have none, so the
    // reader must strip it.
    const auto write = [&](const char* name, const QString& value) {
        QFile file(device + "/" + name);
        return file.open(QIODevice::WriteOnly) && file.write(value.toUtf8() + "\n") > 0;
    };
    if (!usb.isEmpty() && !(write("idVendor", "0944") && write("idProduct", "0117")))
        return false;
    // Without a serial the file is not created at all, rather than left empty.
    if (!serial.isEmpty() && !write("serial", serial))
        return false;
    return QFile::link(interface, cardDir + "/device");
}

} // namespace

void tst_AlsaPortList::cardIdentity_data()
{
    QTest::addColumn<QString>("usb");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("identity");

    // This row and the next differ only in the socket, 1-2 against 1-4.1, and expect one identity:
    // with a serial, replugging elsewhere changes nothing.
    QTest::newRow("serial") << "1-2" << "A1B2" << "usb:0944:0117:serial=A1B2";
    QTest::newRow("serial, other socket") << "1-4.1" << "A1B2" << "usb:0944:0117:serial=A1B2";
    // With no serial the socket path takes its place, so the same device in another socket gets
    // another identity.
    QTest::newRow("no serial: the socket") << "1-3.4" << "" << "usb:0944:0117:at=1-3.4";
    QTest::newRow("not on USB") << "" << "" << "";
}

void tst_AlsaPortList::cardIdentity()
{
    QFETCH(QString, usb);
    QFETCH(QString, serial);
    QFETCH(QString, identity);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // Only card 1 is built, which lets the last check ask for card 2 as a missing one.
    QVERIFY(fakeCard(root.path(), 1, usb, serial));
    QCOMPARE(AlsaPortList::cardIdentity(root.path(), 1), identity);
    QCOMPARE(AlsaPortList::cardIdentity(root.path(), 2), QString()); // no such card
}

void tst_AlsaPortList::describe()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(fakeCard(root.path(), 1, "1-2", "A1B2"));
    AlsaPort first = port(24, 0, "UM-2", "UM-2 MIDI 1");
    AlsaPort second = port(24, 1, "UM-2", "UM-2 MIDI 2");
    // Both ports sit on the one fake card, so the serial cannot tell them apart; the expected
    // identities end in /0 and /1 for that. Midi Through gets no card here and expects an empty
    // identity.
    first.card = second.card = 1;
    const AlsaPort through = port(14, 0, "Midi Through", "Midi Through Port-0");
    const QList<DeviceInfo> got = AlsaPortList::describe({through, first, second}, root.path());
    // The second value, the key, holds client and port name even where the port name is unique. It
    // is not cut either: "Midi Through:Midi Through Port-0" has 32 units, one more than a name may
    // have.
    const QList<DeviceInfo> expected{
        {"Midi Through Port-0", "Midi Through:Midi Through Port-0", ""},
        {"UM-2 MIDI 1", "UM-2:UM-2 MIDI 1", "usb:0944:0117:serial=A1B2/0"},
        {"UM-2 MIDI 2", "UM-2:UM-2 MIDI 2", "usb:0944:0117:serial=A1B2/1"},
    };
    // A failed QCOMPARE leaves the function, so the loop below cannot index past the end of the
    // expected list.
    QCOMPARE(got.size(), expected.size());
    for (qsizetype i = 0; i < got.size(); ++i) {
        QCOMPARE(got.at(i).name, expected.at(i).name);
        QCOMPARE(got.at(i).key, expected.at(i).key);
        QCOMPARE(got.at(i).identity, expected.at(i).identity);
    }
}

QTEST_GUILESS_MAIN(tst_AlsaPortList)
#include "tst_alsa_portlist.moc"
