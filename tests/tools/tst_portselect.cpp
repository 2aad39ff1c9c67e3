// Naming a port by number, UUID or part of its name.

#include "PortSelect.h"

#include <QTest>

using namespace tq3midi;

namespace {

// Each UUID repeats a single digit, so a wrong one in a failing message points at once to the port
// it came from.
const QUuid kLoopback = QUuid::fromString(u"{11111111-1111-4111-8111-111111111111}");
const QUuid kSynth = QUuid::fromString(u"{22222222-2222-4222-8222-222222222222}");
const QUuid kUsbA = QUuid::fromString(u"{33333333-3333-4333-8333-333333333333}");
const QUuid kUsbB = QUuid::fromString(u"{44444444-4444-4444-8444-444444444444}");
const QUuid kShort = QUuid::fromString(u"{55555555-5555-4555-8555-555555555555}");
// The only UUID here with letters in it. The upper-case row in chooses_data() depends on that,
// since upper-casing the digits of the others would change nothing.
const QUuid kTenth = QUuid::fromString(u"{aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa}");

// Two ports with the same name, a name that is part of others, and a two-digit number.
const QList<PortEntry> kPorts = {
    {1, kLoopback, "Virtual Loopback"},
    {2, kSynth, "Virtual Synth"},
    {3, kUsbA, "USB MIDI"},
    {4, kUsbB, "USB MIDI"},
    {5, kShort, "Synth"},
    {10, kTenth, "Synth B\x1b[1m"},
};

} // namespace

// Requests that must find a port and requests that must be refused run as two tables against the
// shared kPorts. The tests for an empty list and for percent signs bring lists of their own,
// because adding such ports to kPorts would change the listing that the refusal rows expect.
class tst_PortSelect : public QObject
{
    Q_OBJECT

private slots:
    void chooses_data();
    void chooses();
    void refuses_data();
    void refuses();
    void noPortsAtAll();
    void percentSignsInNamesStayAsGiven();
    void displayNameDropsTheMarker_data();
    void displayNameDropsTheMarker();
};

void tst_PortSelect::chooses_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<int>("number");
    QTest::newRow("number") << "2" << 2;
    // The number is the port's own and not its place in the list: 10 belongs to the sixth entry.
    // It must not stop at the port numbered 1 either.
    QTest::newRow("two-digit number") << "10" << 10;
    QTest::newRow("number with blanks") << " 3 " << 3;
    QTest::newRow("braced UUID") << kSynth.toString() << 2;
    // Port 4 shares its name with port 3, so a name could not single it out.
    QTest::newRow("UUID without braces") << kUsbB.toString(QUuid::WithoutBraces) << 4;
    QTest::newRow("upper-case UUID") << kTenth.toString().toUpper() << 10;
    QTest::newRow("whole name, other case") << "virtual synth" << 2;
    // Case aside, "loop" occurs in "Virtual Loopback" and in no other name, so a part is enough.
    QTest::newRow("unique part") << "loop" << 1;
    // "synth" is also part of the names of ports 2 and 10. Only port 5 has it as its whole name,
    // which settles the choice instead of giving an ambiguity error.
    QTest::newRow("whole name wins over parts of others") << "synth" << 5;
}

void tst_PortSelect::chooses()
{
    QFETCH(QString, given);
    QFETCH(int, number);
    const PortChoice choice = choosePort(kPorts, given, "input");
    // This has to come before the port is dereferenced: on failure QVERIFY2 leaves the function
    // and prints the reason choosePort() gave.
    QVERIFY2(choice.port, qPrintable(choice.error));
    QCOMPARE(choice.port->number, number);
    QVERIFY(choice.error.isEmpty());
}

void tst_PortSelect::refuses_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("error");
    // The listing that ends a "no such port" message, in the order of kPorts. The escape character
    // in the last name is expected as the four visible characters \x1b. A port added to kPorts
    // must be added here too.
    const QString all =
        QStringLiteral(
            "1 \"Virtual Loopback\" %1, 2 \"Virtual Synth\" %2, 3 \"USB MIDI\" %3, 4 \"USB MIDI\" "
            "%4, 5 \"Synth\" %5, 10 \"Synth B\\x1b[1m\" %6")
            .arg(kLoopback.toString(), kSynth.toString(), kUsbA.toString(), kUsbB.toString(),
                 kShort.toString(), kTenth.toString());
    // The list has six entries, but their numbers jump from 5 to 10, so 7 is free.
    QTest::newRow("unknown number") << "7"
                                    << "no input port 7; the input ports are: " + all;
    QTest::newRow("port 0") << "0"
                            << "no input port 0; the input ports are: " + all;
    QTest::newRow("unknown UUID")
        << "{99999999-9999-4999-8999-999999999999}"
        << "no input port {99999999-9999-4999-8999-999999999999}; the input ports are: " + all;
    // Names are quoted in the message, while numbers and UUIDs appear bare.
    QTest::newRow("unknown name") << "Nord"
                                  << "no input port \"Nord\"; the input ports are: " + all;
    // The text is part of two names and the whole of none. Only the matching ports are listed, not
    // all six.
    QTest::newRow("ambiguous part")
        << "virtual"
        << QStringLiteral("\"virtual\" matches 2 input ports: 1 \"Virtual Loopback\" %1, 2 "
                          "\"Virtual Synth\" %2; name one by number or UUID")
               .arg(kLoopback.toString(), kSynth.toString());
    // Here the whole name matches twice, so preferring whole names does not help and the request
    // stays ambiguous.
    QTest::newRow("two ports of one name")
        << "usb midi"
        << QStringLiteral("\"usb midi\" matches 2 input ports: 3 \"USB MIDI\" %1, 4 \"USB MIDI\" "
                          "%2; name one by number or UUID")
               .arg(kUsbA.toString(), kUsbB.toString());
    QTest::newRow("control characters in the request are shown escaped")
        << "\x1b]0;x\x07"
        << "no input port \"\\x1b]0;x\\x07\"; the input ports are: " + all;
    // Blanks alone count as empty. Empty text is contained in any name, so without a refusal of
    // its own it would match all ports.
    QTest::newRow("empty") << "  "
                           << "an empty port name names no input port";
}

void tst_PortSelect::refuses()
{
    QFETCH(QString, given);
    QFETCH(QString, error);
    const PortChoice choice = choosePort(kPorts, given, "input");
    QVERIFY(!choice.port);
    QCOMPARE(choice.error, error);
}

void tst_PortSelect::noPortsAtAll()
{
    // The last argument is the word for the direction that the message repeats. With no ports
    // there is nothing to list, so the message ends differently.
    const PortChoice choice = choosePort({}, "1", "output");
    QVERIFY(!choice.port);
    QCOMPARE(choice.error, "no output port 1: there are no output ports");
}

void tst_PortSelect::percentSignsInNamesStayAsGiven()
{
    // Text that looks like a placeholder must not be filled in by later parts of the message.
    const QList<PortEntry> ports = {{1, kLoopback, "Mix %1 %2"}, {2, kSynth, "Mix %1"}};
    const PortChoice choice = choosePort(ports, "%1", "input");
    QVERIFY(!choice.port);
    // Joined with + because arg() would replace the %1 and %2 that belong to the request and the
    // port names.
    QCOMPARE(choice.error, QStringLiteral("\"%1\" matches 2 input ports: 1 \"Mix %1 %2\" ") +
                               kLoopback.toString() + QStringLiteral(", 2 \"Mix %1\" ") +
                               kSynth.toString() + QStringLiteral("; name one by number or UUID"));
    // The reversed order occurs in neither name, so this takes the "no such port" path, whose
    // message also carries the request and both names.
    const PortChoice none = choosePort(ports, "%2 %1", "output");
    QCOMPARE(none.error, QStringLiteral("no output port \"%2 %1\"; the output ports are: 1 "
                                        "\"Mix %1 %2\" ") +
                             kLoopback.toString() + QStringLiteral(", 2 \"Mix %1\" ") +
                             kSynth.toString());
}

void tst_PortSelect::displayNameDropsTheMarker_data()
{
    QTest::addColumn<QString>("marked");
    QTest::addColumn<QString>("name");
    QTest::newRow("input") << "Virtual Synth<[Inp]>"
                           << "Virtual Synth";
    QTest::newRow("output") << "Virtual Synth<[Out]>"
                            << "Virtual Synth";
    QTest::newRow("no marker") << "Plain"
                               << "Plain";
    QTest::newRow("empty") << ""
                           << "";
    // Only a marker at the very end is removed; the same characters followed by more text are part
    // of the name.
    QTest::newRow("marker inside stays") << "A<[Inp]>B"
                                         << "A<[Inp]>B";
}

void tst_PortSelect::displayNameDropsTheMarker()
{
    QFETCH(QString, marked);
    QFETCH(QString, name);
    QCOMPARE(displayName(marked), name);
}

QTEST_GUILESS_MAIN(tst_PortSelect)
#include "tst_portselect.moc"
