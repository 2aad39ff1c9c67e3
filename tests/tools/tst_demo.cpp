// tq3midi demo: what the README's first command shows, on the virtual backend.

#include "ToolRun.h"

#include <VirtualMidi.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace synth = tq3::virtualmidi::synth;

namespace {

// A settings home of its own, so that a run starts with no stored identities.
QProcessEnvironment freshHome(const QTemporaryDir& home,
                              const QList<std::pair<QString, QString>>& changes = {})
{
    // All three paths lie inside the given directory, which QTemporaryDir deletes when it goes out
    // of scope, so the caller's object must outlive each run that uses this environment. The
    // caller's changes come after these entries in the list.
    QList<std::pair<QString, QString>> all = {{"HOME", home.path()},
                                              {"XDG_CONFIG_HOME", home.filePath("config")},
                                              {"XDG_CONFIG_DIRS", home.filePath("xdg")}};
    return toolEnvironment(all + changes);
}

// Returns the UUIDs, braces included, in the order the rows are printed. Callers rely on that
// order when they split the list by position.
QStringList uuidsOf(const QString& output)
{
    QStringList uuids;
    // The multiline option lets ^ match at the start of each row; without it only the very start
    // of the output could match. Group 1 is the direction, group 2 the UUID in lower-case hex.
    const QRegularExpression row(R"(^  (IN |OUT)\s+\d+  (\{[0-9a-f-]{36}\})  )",
                                 QRegularExpression::MultilineOption);
    for (auto it = row.globalMatch(output); it.hasNext();)
        uuids << it.next().captured(2);
    return uuids;
}

} // namespace

// Qt Test calls each test slot once per row of the _data slot that shares its name; a slot without
// one runs once.
class tst_ToolDemo : public QObject
{
    Q_OBJECT

private slots:
    void runsWithoutHardware_data();
    void runsWithoutHardware();
    void secondRunShowsTheSameUuids();
    void failsClearly_data();
    void failsClearly();
};

void tst_ToolDemo::runsWithoutHardware_data()
{
    QTest::addColumn<QString>("backend"); // TQ3_MIDI_BACKEND; null: not set
    QTest::addColumn<QString>("says");
    QTest::newRow("backend not set") << QString()
                                     << "Backend: virtual (the demo set TQ3_MIDI_BACKEND=virtual "
                                        "for itself)";
    QTest::newRow("backend set") << "virtual"
                                 << "Backend: virtual (as TQ3_MIDI_BACKEND asks)";
}

void tst_ToolDemo::runsWithoutHardware()
{
    QFETCH(QString, backend);
    QFETCH(QString, says);
    QTemporaryDir home;
    // Each row gets a new home, so no row sees what an earlier one stored. A null backend passes
    // through as a null value, which stands for a variable that is not set.
    const ToolRun run = runTool({"demo"}, freshHome(home, {{"TQ3_MIDI_BACKEND", backend}}));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.isEmpty(), run.err.constData());
    const QString out = run.outText();
    QVERIFY2(out.contains(says), qPrintable(out));

    // Six rows: inputs 1 and 2, outputs 1 and 2, and the demo's own input 3 and output 3.
    QCOMPARE(uuidsOf(out).size(), 6);
    for (const char* own : {"IN   3  \\{[0-9a-f-]{36}\\}  tq3midi:demo in\n",
                            "OUT  3  \\{[0-9a-f-]{36}\\}  tq3midi:demo out\n"})
        QVERIFY2(out.contains(QRegularExpression(QLatin1String(own))), qPrintable(out));
    // Either name is accepted at each number, so these patterns do not fix which of the two ports
    // comes first.
    for (const char* row : {"IN   1", "IN   2", "OUT  1", "OUT  2"})
        QVERIFY2(
            out.contains(QRegularExpression(QStringLiteral("  %1  \\{[0-9a-f-]{36}\\}  Virtual "
                                                           "(Loopback|Synth)\n")
                                                .arg(row))),
            qPrintable(out));
    QVERIFY2(out.contains("Stored and read back: the same 4 UUIDs."), qPrintable(out));

    // The reply bytes come from the synth's own function, but the decoded line below them is
    // literal text: a change to the synth's identity must be made here too.
    QVERIFY2(out.contains("Identity Request F0 7E 7F 06 01 F7\n   Identity Reply " +
                          QString::fromLatin1(synth::identityReply().toHex(' ').toUpper()) +
                          "\n   = device 10, manufacturer 7D (non-commercial), family 0x0354, "
                          "model 0x0001, version 0.1.0.0\n"),
             qPrintable(out));

    const QByteArray reply = synth::dumpReply(64 * 1024);
    QVERIFY2(out.contains("bulk dump of 64.0 KiB: " +
                          QString::fromLatin1(synth::dumpRequest(64 * 1024).toHex(' ').toUpper())),
             qPrintable(out));
    // The length expected is that of the whole reply message, not the 65536 bytes asked for. The
    // buffer count is captured, because only a count above 1 shows that the message arrived in
    // pieces and was joined.
    const QRegularExpressionMatch received =
        QRegularExpression(QStringLiteral("Received %1 bytes as one System Exclusive message, put "
                                          "together by the transport from (\\d+) input buffers.")
                               .arg(reply.size()))
            .match(out);
    QVERIFY2(received.hasMatch(), qPrintable(out));
    QVERIFY2(received.captured(1).toInt() > 1, qPrintable(out));
    // Padded to two digits, so a checksum of 10 is expected as 0A and not as A.
    const QString checksum =
        QString::number(synth::dumpChecksum(64 * 1024), 16).rightJustified(2, u'0').toUpper();
    QVERIFY2(out.contains(QStringLiteral("Checked: all %1 bytes are as sent, and the checksum %2 "
                                         "matches the payload.")
                              .arg(reply.size())
                              .arg(checksum)),
             qPrintable(out));
    // Only the presence of a figure in ms is checked, not its size, so a slow machine cannot fail
    // the test here.
    for (const char* timing : {"Identity Request to Identity Reply",
                               "bulk dump request to the "
                               "whole dump",
                               "checking the dump"})
        QVERIFY2(
            QRegularExpression(QStringLiteral("%1 +[0-9.]+ ms").arg(timing)).match(out).hasMatch(),
            timing);
    QVERIFY(out.endsWith("Demo passed. Next: tq3midi -l, tq3midi --help, man tq3midi.\n"));
}

void tst_ToolDemo::secondRunShowsTheSameUuids()
{
    QTemporaryDir home, otherHome;
    // The order matters: the first run starts with an empty home and the second finds what the
    // first left there. The third has a home of its own.
    const ToolRun first = runTool({"demo"}, freshHome(home));
    const ToolRun second = runTool({"demo"}, freshHome(home));
    const ToolRun elsewhere = runTool({"demo"}, freshHome(otherHome));
    QCOMPARE(first.exitCode, 0);
    QCOMPARE(second.exitCode, 0);
    QCOMPARE(elsewhere.exitCode, 0);
    const QStringList all = uuidsOf(first.outText());
    QCOMPARE(all.size(), 6);
    // Compares order as well as content.
    QCOMPARE(uuidsOf(second.outText()), all);
    // The system's come from the store, not from the ports: another home gives others. Our own
    // ports' come from their names: the same anywhere.
    const QStringList uuids = all.mid(0, 4);
    const QStringList elsewhereAll = uuidsOf(elsewhere.outText());
    QCOMPARE(elsewhereAll.size(), 6);
    for (const QString& uuid : elsewhereAll.mid(0, 4))
        QVERIFY(!uuids.contains(uuid));
    // Positions 4 and 5 are the demo's own ports, which relies on the demo printing the four
    // system rows before them.
    QCOMPARE(elsewhereAll.mid(4), all.mid(4));
    // And the tool's own listing shows them too.
    const ToolRun list = runTool({"-l"}, freshHome(home));
    for (const QString& uuid : uuids)
        QVERIFY2(list.outText().contains(uuid), qPrintable(list.outText()));
}

void tst_ToolDemo::failsClearly_data()
{
    QTest::addColumn<QString>("backend"); // TQ3_MIDI_BACKEND
    QTest::addColumn<QString>("ports");   // TQ3_VIRTUAL_PORTS; null: the defaults
    // The next column, error, is a regular expression and not plain text: a bar separates accepted
    // messages, and .* covers wording that may vary.
    QTest::addColumn<QString>("fault");   // for the preloaded library; empty: none
    QTest::addColumn<QString>("error");
    // Where the machine has no ALSA sequencer, that backend does not start: either way the
    // demo says why.
    QTest::newRow("another backend")
        << "alsa" << QString() << ""
        << "the demo needs the virtual backend, but TQ3_MIDI_BACKEND asks for \"alsa\"; unset "
           "it to run the demo|MIDI backend \"alsa\" cannot start: .*";
    QTest::newRow("no synth") << "virtual"
                              << "loopback:Only"
                              << ""
                              << "the demo needs the virtual backend's synthesizer: no input port "
                                 "\"Virtual Synth\"; the input ports are: 1 \"Only\" .*";
    // The message names input port 2, so this row depends on the synthesizer being second among
    // the default inputs.
    QTest::newRow("synth does not open") << "virtual" << QString() << "midiInOpen:1:4"
                                         << "cannot open input port 2 \"Virtual Synth\"";
    QTest::newRow("request cannot be sent") << "virtual" << QString() << "midiOutLongMsg:1:1"
                                            << "cannot send the Identity Request";
}

void tst_ToolDemo::failsClearly()
{
    QFETCH(QString, backend);
    QFETCH(QString, ports);
    QFETCH(QString, fault);
    QFETCH(QString, error);
    QTemporaryDir home;
    QProcessEnvironment environment = fault.isEmpty() ? toolEnvironment() : withFault(fault);
    environment.insert("TQ3_MIDI_BACKEND", backend);
    // Tests for null, not empty: a null value leaves the variable untouched, while an empty string
    // would be set as such.
    if (!ports.isNull())
        environment.insert("TQ3_VIRTUAL_PORTS", ports);
    environment.insert("HOME", home.path());
    environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
    const ToolRun run = runTool({"demo"}, environment);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    // Exactly one newline means that the error is a single line, with no further output after it.
    QVERIFY2(run.err.startsWith("tq3midi: ") && run.err.count('\n') == 1, run.err.constData());
    // The parentheses keep a bar inside error between the prefix and the newline. Without them the
    // first row would split into two looser patterns, each anchored at one end only.
    QVERIFY2(QRegularExpression("^tq3midi: (" + error + ")\n$").match(run.errText()).hasMatch(),
             run.err.constData());
}

// The guiless main creates a QCoreApplication, so no display is needed. The moc include has to
// follow because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_ToolDemo)
#include "tst_demo.moc"
