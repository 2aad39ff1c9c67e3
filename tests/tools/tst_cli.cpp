// The tq3midi binary over the virtual backend: listing, sending and receiving through the
// loopback pair and the simulated synth, the views of what arrives, and the error paths.

#include "SysexPattern.h"
#include "ToolRun.h"

#include <VirtualMidi.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace synth = tq3::virtualmidi::synth;

namespace {

// Regular expression text for a UUID in braces with lower-case hex digits, the form the tool
// prints. It is pasted into larger patterns after their literal parts have been escaped: escaping
// it as well would turn its braces and counts into plain text. It has no capture group, so it does
// not shift the group numbers of a pattern that includes it.
const QString kUuid =
    QStringLiteral(R"(\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\})");

// The one line of an error: "tq3midi: ...\n" and nothing else.
bool isOneLineError(const ToolRun& run)
{
    // The count of line feeds is what rules out a second line: an error followed by a usage hint
    // on a line of its own has two and fails. Empty stderr fails at the prefix, so a silent
    // failure does not pass either.
    return run.err.startsWith("tq3midi: ") && run.err.endsWith('\n') && run.err.count('\n') == 1;
}

// Waits until the tool says that it is listening; false if it ended first.
bool waitUntilListening(QProcess& process, QByteArray* err)
{
    // waitForReadyRead() watches just the current read channel. Left on stdout, it would not wake
    // for the message this function waits for, and would run into its time-out when the tool
    // prints nothing there.
    process.setReadChannel(QProcess::StandardError);
    // The search runs over everything collected so far, because the phrase may arrive split over
    // two reads. What is read here is gone from the process, so callers add the later run.err to
    // *err before they look for other messages.
    while (!err->contains("Waiting for data")) {
        // The 30 s are for one wait, not for the whole loop, and running out of them also gives
        // false.
        if (!process.waitForReadyRead(30000))
            return false;
        *err += process.readAllStandardError();
    }
    // Back to stdout, which ctrlCEndsReceivingAndKeepsWhatArrived() waits on next with
    // waitForReadyRead(). After a false return the channel is still stderr.
    process.setReadChannel(QProcess::StandardOutput);
    return true;
}

// Runs the tool with its stderr on a terminal (a pseudo-terminal 100 columns wide), reading
// the terminal while it runs so that its writes never block; what it wrote there is in `err`.
ToolRun runOnTerminal(const QStringList& arguments,
                      const QProcessEnvironment& environment = toolEnvironment())
{
    // The test keeps the master end and reads from it; the slave end becomes the tool's stderr.
    // Stdout stays an ordinary QProcess pipe.
    int master = -1, slave = -1;
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 24;
    // The default ToolRun has finished == false and exitCode == -1, so a caller's check fails
    // instead of passing on an empty run.
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0)
        return {};
    QProcess process;
    // The modifier runs in the child between fork and exec, after QProcess has put its own pipes
    // in place, so this dup2 replaces the stderr pipe with the terminal. It has to be set before
    // the process starts.
    process.setChildProcessModifier([slave] { ::dup2(slave, STDERR_FILENO); });
    // start() has forked by the time it returns, and the child has its own copy of the descriptor.
    // This process can therefore close the slave straight away, and once the tool ends no one
    // holds that end open.
    startTool(process, arguments, environment);
    ::close(slave);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    QByteArray err;
    // The master is non-blocking, so read() gives -1 when nothing is waiting and the loop ends. It
    // ends the same way once the slave end has been closed and its last bytes are read.
    const auto drain = [&err, master] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
            err.append(buffer, n);
    };
    // Waits in steps of 20 ms and empties the terminal after each step that did not see the end.
    // The loop has no time limit of its own, so the arguments passed in must make the tool end by
    // itself.
    while (process.state() != QProcess::NotRunning && !process.waitForFinished(20))
        drain();
    // Picks up what the tool wrote between the last turn of the loop and its end; those bytes are
    // still held by the terminal, and closing the master would discard them.
    drain();
    ::close(master);
    // Already finished, which finishTool's wait does not count as finishing.
    const bool finished = process.exitStatus() == QProcess::NormalExit;
    // Called here to collect the exit code and stdout. Its `finished` is false for a process that
    // has already ended, which is why the value worked out above replaces it.
    ToolRun run = finishTool(process);
    run.finished = finished;
    // The terminal's text comes first; run.err adds whatever still came over the ordinary stderr
    // pipe, normally nothing.
    run.err = err + run.err;
    return run;
}

} // namespace

class tst_ToolCli : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Builds a name inside m_dir and creates nothing. Data functions and tests both call it with
    // the same name to refer to one file.
    QString path(const QString& name) const { return m_dir.filePath(name); }

private slots:
    void initTestCase();
    void helpShowsEveryOption();
    void listsPortsWithIdentities_data();
    void listsPortsWithIdentities();
    void listJsonMatchesTextAndStaysTheSame();
    void rejectsBadInput_data();
    void rejectsBadInput();
    void syxFileThroughLoopback();
    void sendingAloneWaitsUntilEverythingHasGone_data();
    void sendingAloneWaitsUntilEverythingHasGone();
    void waitAfterASendIsForWhatIsStillQueued_data();
    void waitAfterASendIsForWhatIsStillQueued();
    void viewsOfWhatArrives_data();
    void viewsOfWhatArrives();
    void dropsClockAndActiveSensingUnlessAsked_data();
    void dropsClockAndActiveSensingUnlessAsked();
    void timestampsInFrontOfMessages();
    void slowDumpWithAShortTimeout();
    void dumpSlowerThanABufferPerTimeout();
    void stopsAtByteCountWithWholeMessages();
    void talksToTheSynth();
    void ctrlCEndsReceivingAndKeepsWhatArrived_data();
    void ctrlCEndsReceivingAndKeepsWhatArrived();
    void ctrlCCutsASendShort();
    void ctrlCInsideADumpEndsItWithF7();
    void virtualOutputWaitsForAReceiver();
    void watchPrintsEveryChange();
    void watchUnderChurnShowsOnlyRealChanges();
    void portThatGoesAwayEndsTheRun_data();
    void portThatGoesAwayEndsTheRun();
    void closedPipeEndsTheMonitor();
    void failedWritesToStdoutFail_data();
    void failedWritesToStdoutFail();
    void unreadPipeHoldsNothingUp_data();
    void unreadPipeHoldsNothingUp();
    void failuresLeaveTheFileAlone_data();
    void failuresLeaveTheFileAlone();
    void cutMessagesLeaveTheFileAlone_data();
    void cutMessagesLeaveTheFileAlone();
    void receivesIntoADeviceOrFifoDirectly_data();
    void receivesIntoADeviceOrFifoDirectly();
    void endlessSyxInputFailsFast_data();
    void endlessSyxInputFailsFast();
    void progressBarOnlyOnATerminal_data();
    void progressBarOnlyOnATerminal();
};

void tst_ToolCli::initTestCase()
{
    // Qt Test skips the remaining tests when initTestCase() fails, so a missing folder or binary
    // shows up as one clear failure.
    QVERIFY(m_dir.isValid());
    QVERIFY2(QFile::exists(TQ3MIDI_PATH), TQ3MIDI_PATH);
}

void tst_ToolCli::helpShowsEveryOption()
{
    const ToolRun run = runTool({"--help"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    // Each entry is the spelling with its value name as the help prints it. This is a plain
    // substring search: descriptions and order may change freely, while a renamed option or value
    // name fails here.
    for (const char* option : {"-l, --list",
                               "--json",
                               "--watch",
                               "-p, --port <PORT>",
                               "--input <PORT>",
                               "--output <PORT>",
                               "-s, --send <FILE>",
                               "-S, --send-hex <HEX>",
                               "-r, --receive <FILE>",
                               "-d, --dump",
                               "-D, --decode",
                               "--full",
                               "-T, --timestamp",
                               "-t, --timeout <SECONDS>",
                               "-b, --bytes <COUNT>",
                               "-a, --active-sensing",
                               "-c, --clock",
                               "-i, --sysex-interval <MS>",
                               "-q, --quiet",
                               "--backend <NAME>",
                               "-V, --version",
                               "tq3midi demo"})
        QVERIFY2(run.out.contains(option), option);
    // Help that was asked for is output, not an error, so it belongs on stdout alone, where it can
    // be piped to a pager.
    QVERIFY(run.err.isEmpty());
}

void tst_ToolCli::listsPortsWithIdentities_data()
{
    QTest::addColumn<QString>("ports"); // TQ3_VIRTUAL_PORTS; null: the defaults
    // The lines that must appear, in this order. The word UUID stands where the identity goes,
    // since its value differs between settings folders; the test swaps in kUuid.
    QTest::addColumn<QStringList>("rows");
    QTest::newRow("default pairs")
        << QString()
        << QStringList{"IN      1  UUID  Virtual Loopback", "IN      2  UUID  Virtual Synth",
                       "OUT     1  UUID  Virtual Loopback", "OUT     2  UUID  Virtual Synth"};
    // Numbers count separately for each direction. Keys has no output and Lights no input, so the
    // inputs are Keys 1 and Box 2, and the outputs are Lights 1 and Box 2; Box is the third entry
    // but has number 2 on both sides.
    QTest::newRow("lone ends number apart")
        << "in:Keys;out:Lights;synth:Box"
        << QStringList{"IN      1  UUID  Keys", "IN      2  UUID  Box", "OUT     1  UUID  Lights",
                       "OUT     2  UUID  Box"};
    // Sorting the numbers as text would put 10 and 12 before 2. The rows are a selection, which
    // works because the test lets other lines stand between them.
    QTest::newRow("twelve ports sort by number")
        << "a;b;c;d;e;f;g;h;i;j;k;l"
        << QStringList{"IN      1  UUID  a", "IN      2  UUID  b", "IN      9  UUID  i",
                       "IN     10  UUID  j", "IN     12  UUID  l", "OUT     1  UUID  a"};
    // The name holds a real escape byte followed by [2J, which would clear a terminal. The
    // expected text has the four visible characters \x1b in its place.
    QTest::newRow("terminal controls in a name are shown, not obeyed")
        << "loopback:Evil\x1b[2J"
        << QStringList{"IN      1  UUID  Evil\\x1b[2J", "OUT     1  UUID  Evil\\x1b[2J"};
    // An empty string is not a null one: toolEnvironment() sets the variable to nothing here,
    // while the null QString of the first row removes it and brings back the default pairs.
    QTest::newRow("no ports") << "" << QStringList{"No MIDI ports."};
}

void tst_ToolCli::listsPortsWithIdentities()
{
    QFETCH(QString, ports);
    QFETCH(QStringList, rows);
    const ToolRun run = runTool({"-l"}, toolEnvironment({{"TQ3_VIRTUAL_PORTS", ports}}));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    // Checks the whole output, not just the expected rows, so a raw escape byte on some other line
    // fails too.
    QVERIFY2(!run.out.contains('\x1b'), run.out.constData());
    const QStringList lines = run.outText().split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.value(0), "Backend: virtual");
    int at = 1;
    for (const QString& row : rows) {
        // The row is escaped first and the placeholder replaced afterwards. Escaping leaves the
        // letters UUID as they are, so they can still be found, and kUuid goes in as a working
        // expression. The anchors keep a port named "a" from matching a longer name.
        const QRegularExpression pattern(
            "^" + QRegularExpression::escape(row).replace("UUID", kUuid) + "$");
        while (at < lines.size() && !pattern.match(lines[at]).hasMatch())
            ++at;
        // Reaching the end of the list means the row was not found; the loop's size check comes
        // first, so lines[at] is not read past the end.
        QVERIFY2(at < lines.size(),
                 qPrintable("missing, or out of order: " + row + "\n" + run.outText()));
    }
}

void tst_ToolCli::listJsonMatchesTextAndStaysTheSame()
{
    const ToolRun json = runTool({"-l", "--json"});
    QCOMPARE(json.exitCode, 0);
    QJsonParseError error;
    // Text that does not parse gives an empty object, not a crash; the next check reports the
    // parse error before a missing field could confuse matters.
    const QJsonObject root = QJsonDocument::fromJson(json.out, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(root["backend"].toString(), "virtual");

    // A second process, not a second listing in the same one, so matching identities show that
    // they outlive the run.
    const ToolRun text = runTool({"-l"});
    QCOMPARE(text.exitCode, 0);
    for (const char* direction : {"inputs", "outputs"}) {
        // A missing key gives an empty array, and the size check then stops the test before
        // ports[0] and ports[1] are read.
        const QJsonArray ports = root[direction].toArray();
        QCOMPARE(ports.size(), 2);
        QCOMPARE(ports[0]["port"].toInt(), 1);
        QCOMPARE(ports[0]["name"].toString(), "Virtual Loopback");
        QCOMPARE(ports[1]["port"].toInt(), 2);
        QCOMPARE(ports[1]["name"].toString(), "Virtual Synth");
        // The identities were stored by the first run, so the second one shows them again.
        for (const QJsonValue& port : ports) {
            // fromString() gives a null UUID for malformed text, so this checks the format.
            // Turning it back into text gives braces and lower case, which is the form looked for
            // in the plain listing.
            const QUuid uuid = QUuid::fromString(port["uuid"].toString());
            QVERIFY(!uuid.isNull());
            QVERIFY2(text.out.contains(uuid.toString().toLatin1()), text.out.constData());
        }
    }
    // Input and output of one pair are two ports, each with an identity of its own.
    QVERIFY(root["inputs"].toArray()[0].toObject()["uuid"] !=
            root["outputs"].toArray()[0].toObject()["uuid"]);
}

void tst_ToolCli::rejectsBadInput_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("ports"); // TQ3_VIRTUAL_PORTS, null: the defaults
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("error"); // a regular expression for the line after "tq3midi: "

    QVERIFY(writeFile(path("smf.mid"), QByteArray("MThd\0\0\0\x06\0\0\0\x01\0\x60", 14)));
    QVERIFY(writeFile(path("text.syx"), "F0 7E 7F 06 01 F7\n"));
    QVERIFY(writeFile(path("cut.syx"), QByteArray::fromHex("F07E7F0601F7F00102")));
    QVERIFY(writeFile(path("empty.syx"), {}));
    const QString virt = "virtual";

    QTest::newRow("unknown option") << QStringList{"--frobnicate"} << QString() << virt
                                    << "Unknown option 'frobnicate'\\. \\(see tq3midi --help\\)";
    QTest::newRow("nothing to do") << QStringList{} << QString() << virt << "nothing to do: .*";
    QTest::newRow("unknown command")
        << QStringList{"play"} << QString() << virt << "unknown command \"play\".*";
    QTest::newRow("unknown port number")
        << QStringList{"-p", "7", "-d"} << QString() << virt
        << "no input port 7; the input ports are: 1 \"Virtual Loopback\" " + kUuid +
               ", 2 \"Virtual Synth\" " + kUuid;
    QTest::newRow("unknown port name")
        << QStringList{"-p", "Nord", "-S", "90 3C 64"} << QString() << virt
        << "no output port \"Nord\"; the output ports are: 1 \"Virtual Loopback\" .*";
    QTest::newRow("ambiguous port name")
        << QStringList{"-p", "virtual", "-S", "90 3C 64"} << QString() << virt
        << "\"virtual\" matches 2 output ports: 1 \"Virtual Loopback\" " + kUuid +
               ", 2 \"Virtual Synth\" " + kUuid + "; name one by number or UUID";
    QTest::newRow("unknown UUID") << QStringList{"--input",
                                                 "{99999999-9999-4999-8999-999999999999}", "-d"}
                                  << QString() << virt
                                  << "no input port \\{99999999-9999-4999-8999-999999999999\\}; .*";
    QTest::newRow("no ports") << QStringList{"-d"} << "" << virt
                              << "no input port 1: there are no input ports";
    QTest::newRow("bad hex") << QStringList{"-S", "F0 7E 7G F7"} << QString() << virt
                             << "bad hex bytes: 'G' at position 8 is not a hex digit";
    QTest::newRow("hex that is not MIDI")
        << QStringList{"-S", "3C 64"} << QString() << virt
        << "bad MIDI in the hex bytes: data byte 0x3C at offset 0 follows no status byte";
    QTest::newRow("unterminated sysex")
        << QStringList{"-S", "F0 7E 7F"} << QString() << virt
        << "bad MIDI in the hex bytes: System Exclusive message at offset 0 has no end .*";
    QTest::newRow("missing file") << QStringList{"-s", path("none.syx")} << QString() << virt
                                  << "cannot read .*none\\.syx: .*";
    QTest::newRow("folder to send") << QStringList{"-s", m_dir.path()} << QString() << virt
                                    << "cannot read .*: it is a directory";
    QTest::newRow("standard MIDI file")
        << QStringList{"-s", path("smf.mid")} << QString() << virt
        << ".*smf\\.mid: this is a Standard MIDI File, .* aplaymidi";
    QTest::newRow("hex text in a .syx file")
        << QStringList{"-s", path("text.syx")} << QString() << virt
        << ".*text\\.syx: not System Exclusive data: the first byte is 0x46, not 0xF0";
    QTest::newRow("truncated .syx file")
        << QStringList{"-s", path("cut.syx")} << QString() << virt
        << ".*cut\\.syx: System Exclusive message at offset 6 has no end \\(0xF7\\)";
    QTest::newRow("empty .syx file") << QStringList{"-s", path("empty.syx")} << QString() << virt
                                     << ".*empty\\.syx: the file is empty";
    QTest::newRow("receive into a missing folder")
        << QStringList{"-r", path("none/out.syx")} << QString() << virt
        << "cannot write .*none/out\\.syx: .*";
    QTest::newRow("receive into a folder") << QStringList{"-r", m_dir.path()} << QString() << virt
                                           << "cannot write .*: it is a directory";
    QTest::newRow("unknown backend")
        << QStringList{"-l"} << QString() << "nosuch"
        << "MIDI backend \"nosuch\" cannot start: unknown MIDI backend \\(known: .*\\)";
    QTest::newRow("backend that cannot start")
        << QStringList{"-l"} << "weird:X" << virt
        << "MIDI backend \"virtual\" cannot start: TQ3_VIRTUAL_PORTS: unknown port kind "
           "\"weird\" in \"weird:X\" .*";
    QTest::newRow("JACK without a server") << QStringList{"-l"} << QString() << "jack"
                                           << "MIDI backend \"jack\" cannot start: .*";
    // Nothing named, no sequencer, no server: no simulated ports stand in.
    QTest::newRow("no MIDI system")
        << QStringList{"-l"} << QString() << QString() << "no MIDI system to use: .*";
    QTest::newRow("-s with -S") << QStringList{"-s", path("a.syx"), "-S", "F8"} << QString() << virt
                                << "give either -s or -S, not both.*";
    QTest::newRow("-d with --decode")
        << QStringList{"-d", "-D"} << QString() << virt << "give either -d or --decode, not both.*";
    QTest::newRow("--json without -l")
        << QStringList{"--json"} << QString() << virt << "--json goes with -l.*";
    QTest::newRow("--watch without -l")
        << QStringList{"--watch"} << QString() << virt << "--watch goes with -l.*";
    QTest::newRow("-l with sending") << QStringList{"-l", "-S", "F8"} << QString() << virt
                                     << "-l does not combine with sending or receiving.*";
    QTest::newRow("time-out without receiving")
        << QStringList{"-S", "F8", "-t", "1"} << QString() << virt
        << "-t applies when receiving .*";
    QTest::newRow("byte count without receiving")
        << QStringList{"-S", "F8", "-b", "1"} << QString() << virt << "-b, -a, -c .*";
    QTest::newRow("--virtual with a port") << QStringList{"--virtual", "x", "-p", "1", "-d"}
                                           << QString() << virt << "--virtual makes the ports: .*";
    QTest::newRow("--virtual with nothing to do")
        << QStringList{"--virtual", "x"} << QString() << virt
        << "--virtual needs something to do on its ports: .*";
    QTest::newRow("--virtual with -l") << QStringList{"--virtual", "x", "-l"} << QString() << virt
                                       << "--virtual does not combine with -l.*";
    QTest::newRow("--virtual without a name") << QStringList{"--virtual", " ", "-d"} << QString()
                                              << virt << "--virtual needs a port name.*";
    QTest::newRow("interval without sending") << QStringList{"-d", "-i", "10"} << QString() << virt
                                              << "-i and --output apply when sending.*";
    QTest::newRow("time-out of 0") << QStringList{"-d", "-t", "0"} << QString() << virt
                                   << "-t needs a number of seconds above 0, not \"0\".*";
    QTest::newRow("time-out not a number") << QStringList{"-d", "-t", "soon"} << QString() << virt
                                           << "-t needs a number of seconds above 0.*";
    QTest::newRow("negative interval") << QStringList{"-S", "F8", "-i", "-5"} << QString() << virt
                                       << "-i needs a number of milliseconds, not \"-5\".*";
    QTest::newRow("byte count of 0") << QStringList{"-d", "-b", "0"} << QString() << virt
                                     << "-b needs a byte count above 0, not \"0\".*";
    QTest::newRow("empty port") << QStringList{"-p", " ", "-d"} << QString() << virt
                                << "--port needs a port number, UUID or name.*";
    QTest::newRow("port given twice") << QStringList{"-p", "1", "-p", "2", "-d"} << QString()
                                      << virt << "--port is given more than once.*";
    QTest::newRow("demo with options") << QStringList{"demo", "-p", "1"} << QString() << virt
                                       << "demo takes no other options than --backend.*";
}

void tst_ToolCli::rejectsBadInput()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, ports);
    QFETCH(QString, backend);
    QFETCH(QString, error);
    // Concerns the row without a backend name, which expects that no MIDI system is found. With a
    // sequencer device present the tool may find one, so the row has nothing to show there.
    if (backend.isNull() && QFile::exists("/dev/snd/seq"))
        QSKIP("this machine has an ALSA sequencer device");
    // JACK_DEFAULT_SERVER names a server that is not there, whatever else runs.
    const ToolRun run =
        runTool(arguments, toolEnvironment({{"TQ3_VIRTUAL_PORTS", ports},
                                            {"TQ3_MIDI_BACKEND", backend},
                                            {"JACK_NO_START_SERVER", "1"},
                                            {"JACK_DEFAULT_SERVER", "tq3-tool-no-server"}}));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(isOneLineError(run), run.err.constData());
    // The text ends in a line feed, so section -1 is empty and -2 is the last line. The 9
    // characters dropped are "tq3midi: ", seven letters and digits, a colon and a space.
    const QString line = run.errText().section('\n', -2, -2).mid(9);
    // The group makes both anchors apply to the whole pattern, so extra text before or after the
    // expected message fails.
    QVERIFY2(QRegularExpression("^(" + error + ")$").match(line).hasMatch(), qPrintable(line));
    // Someone who pipes the output into another program must not receive half a result or an error
    // text there.
    QVERIFY2(run.out.isEmpty(), run.out.constData());
    // Aimed at the row that receives into none/out.syx: the tool has to report the missing folder,
    // not make it.
    QVERIFY2(!QFile::exists(path("none")), "a failed run created a folder");
}

void tst_ToolCli::syxFileThroughLoopback()
{
    // Small, larger than one input buffer, and far larger: each must come back whole.
    const QByteArray messages = sysexOfSize(6, 1) + sysexOfSize(5000, 2) + sysexOfSize(20000, 3);
    // A folder of its own, so that the listing below can require exactly two files and show that
    // no temporary file stayed behind.
    QTemporaryDir dir;
    const QString in = dir.filePath("in.syx"), out = dir.filePath("out.syx");
    QVERIFY(writeFile(in, messages));

    // The count given with -b is the size of what was sent, so the run ends with the last byte;
    // the 30 s are a fallback for when something got lost.
    const ToolRun run = runTool({"-p", "Loopback", "-s", in, "-r", out, "-b",
                                 QString::number(messages.size()), "-t", "30"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    // The sizes are compared first because that failure prints two short numbers; the contents are
    // compared with QVERIFY so that a difference does not print 25,006 bytes.
    QCOMPARE(readFile(out).size(), messages.size());
    QVERIFY(readFile(out) == messages);
    // 6 + 5000 + 20000 = 25006 bytes, in three messages.
    QVERIFY2(run.err.contains("Sent 3 messages (25006 bytes) to output port 1 \"Virtual "
                              "Loopback\"."),
             run.err.constData());
    QVERIFY2(run.err.contains(QStringLiteral("Received 3 messages (25006 bytes), wrote them to "
                                             "%1; stopped: reached the count of 25006 bytes.")
                                  .arg(out)
                                  .toUtf8()),
             run.err.constData());
    QCOMPARE(filesIn(dir.path()), QStringList({"in.syx", "out.syx"}));

    // The pause between messages keeps them whole and in order.
    const ToolRun paced = runTool({"-p", "1", "-s", in, "-i", "20", "-r", out, "-b",
                                   QString::number(messages.size()), "-t", "30", "-q"});
    QCOMPARE(paced.exitCode, 0);
    QVERIFY(readFile(out) == messages);
    // With -q a successful run says nothing on stderr, not even the totals checked above.
    QVERIFY2(paced.err.isEmpty(), paced.err.constData());
}

void tst_ToolCli::sendingAloneWaitsUntilEverythingHasGone_data()
{
    QTest::addColumn<QByteArray>("messages");
    // Over a DIN cable each takes a good part of a second: more than the tool takes to close.
    QTest::newRow("one long message") << sysexOfSize(2500, 1);
    // C0 05 goes out last and is a short message, so waiting for the long messages alone would not
    // cover it. The row is 1500 + 1000 + 2 = 2502 bytes, about 0.8 s at the 3,125 bytes a second
    // set below.
    QTest::newRow("long messages, then a short one")
        << sysexOfSize(1500, 2) + sysexOfSize(1000, 3) + QByteArray::fromHex("C005");
}

void tst_ToolCli::sendingAloneWaitsUntilEverythingHasGone()
{
    QFETCH(QByteArray, messages);
    const QString in = path("slow.syx"), wire = path("wire.bin");
    QVERIFY(writeFile(in, messages));
    // Both rows capture into the same file; a capture left by the first row must not stand in for
    // one that the second failed to write.
    QFile::remove(wire);
    // Nothing is received here, so no time-out or byte count keeps the tool running: it has to
    // wait for the output itself. The preloaded library writes the capture as the process exits,
    // so the file is complete once runTool() returns.
    const ToolRun run =
        runTool({"-p", "1", "-s", in},
                withPreload({{"TQ3_TEST_RATE", "3125"}, {"TQ3_TEST_CAPTURE", wire}}));
    QCOMPARE(run.exitCode, 0);
    // Closing the output would have cut off what was still going out.
    QCOMPARE(readFile(wire).toHex(' '), messages.toHex(' '));
}

void tst_ToolCli::waitAfterASendIsForWhatIsStillQueued_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("size");
    QTest::addColumn<double>("most"); // the longest wait the tool may announce; 0: none
    // The library queues little ahead of a slow output (two pieces of 1,024 bytes at most), so
    // the wait announced at the end is for that (not for all that was sent), and it is told.
    QTest::newRow("slow output, 4 KiB") << 800 << 4096 << 2048 / 800.0;
    // Fast: what is left goes in well under a second, and nothing is announced.
    QTest::newRow("fast output, 64 KiB") << 65536 << 65536 << 0.0;
}

void tst_ToolCli::waitAfterASendIsForWhatIsStillQueued()
{
    QFETCH(int, rate);
    QFETCH(int, size);
    QFETCH(double, most);
    const QByteArray message = sysexOfSize(size, 4);
    const QString in = path("queued.syx"), wire = path("queued-wire.bin");
    QVERIFY(writeFile(in, message));
    QFile::remove(wire);
    const ToolRun run = runTool(
        {"-p", "1", "-s", in},
        withPreload({{"TQ3_TEST_RATE", QString::number(rate)}, {"TQ3_TEST_CAPTURE", wire}}));
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(readFile(wire).size(), message.size());
    QVERIFY(readFile(wire) == message);
    static const QRegularExpression waiting(
        QStringLiteral("Waiting ([0-9.]+) s for the last bytes to go out"));
    const QRegularExpressionMatch match = waiting.match(run.errText());
    if (most == 0) {
        QVERIFY2(!match.hasMatch(), qPrintable(run.errText()));
        return;
    }
    QVERIFY2(match.hasMatch(), qPrintable(run.errText()));
    const double announced = match.captured(1).toDouble();
    QVERIFY2(announced > 1 && announced <= most + 0.05, qPrintable(match.captured(0)));
}

void tst_ToolCli::viewsOfWhatArrives_data()
{
    QTest::addColumn<QString>("view");
    QTest::addColumn<QString>("expected");
    // The five messages have 3 + 2 + 6 + 3 + 3 = 17 bytes, which is the count passed with -b that
    // ends the run.
    QTest::newRow("hex dump") << "-d"
                              << "90 3C 64\n"
                                 "C0 05\n"
                                 "F0 7E 7F 06 01 F7\n"
                                 "E0 00 40\n"
                                 "80 3C 40\n";
    // The numbers are the decimal values of the data bytes: 3C is 60, 64 is 100 and 40 is 64.
    // Pitch bend sends its low seven bits first, so 00 40 is 64 * 128 = 8192, the centre, shown as
    // 0.
    QTest::newRow("decoded") << "--decode"
                             << "Note on                 0, note 60, velocity 100\n"
                                "Program change          0, program 5\n"
                                "System exclusive           6 bytes, manufacturer 7E (universal "
                                "non-real-time), identity request: F0 7E 7F 06 01 F7\n"
                                "Pitch bend              0, value 0\n"
                                "Note off                0, note 60, velocity 64\n";
}

void tst_ToolCli::viewsOfWhatArrives()
{
    QFETCH(QString, view);
    QFETCH(QString, expected);
    // Running status in the input comes back written out.
    const ToolRun run = runTool({"-p", "Loopback", "-S",
                                 "90 3C 64 C0 05 F0 7E 7F 06 01 F7 E0 00 "
                                 "40 80 3C 40",
                                 view, "-b", "17", "-t", "30"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.outText(), expected);
}

void tst_ToolCli::dropsClockAndActiveSensingUnlessAsked_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::newRow("both dropped") << QStringList{};
    QTest::newRow("-c") << QStringList{"-c"};
    QTest::newRow("-a") << QStringList{"-a"};
    QTest::newRow("-a -c") << QStringList{"-a", "-c"};
}

void tst_ToolCli::dropsClockAndActiveSensingUnlessAsked()
{
    QFETCH(QStringList, flags);
    // A device sends a dump longer than one input buffer, with clock and active sensing in
    // the middle of it, as a synthesizer does while it dumps, and a start and a song position
    // before it. The real-time bytes come as messages of their own, before the dump they
    // interrupted, which stays whole; clock and active sensing only when asked for.
    const QByteArray dump = sysexOfSize(6000, 5);
    // The byte further back goes in first, so both positions still count in the untouched dump. On
    // the wire come FA and F2 10 20, then 4,500 bytes of the dump, F8, 500 more, FE, and the rest.
    QByteArray wire = dump;
    wire.insert(5000, char(0xFE));
    wire.insert(4500, char(0xF8));
    wire.prepend(QByteArray::fromHex("FAF21020"));
    QByteArray expected = QByteArray::fromHex("FAF21020");
    // F8 is added before FE because it comes first on the wire, whatever the order of the options.
    // With both, 4 + 1 + 1 + 6000 = 6006 bytes are expected; with neither, 6004.
    if (flags.contains("-c"))
        expected += char(0xF8);
    if (flags.contains("-a"))
        expected += char(0xFE);
    expected += dump;
    const QString out = path("filtered.syx");
    // Output 2 is opened because the preloaded library injects once an output is open. It is the
    // synth and not the loopback so that the F8 sent there does not come back into input 1 and get
    // counted with -c.
    const ToolRun run =
        runTool(QStringList{"--input", "1", "--output", "2", "-S", "F8", "-r", out, "-b",
                            QString::number(expected.size()), "-t", "30"} +
                    flags,
                withPreload({{"TQ3_TEST_INJECT", QString::fromLatin1(wire.toHex())}}));
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(readFile(out).toHex(' '), expected.toHex(' '));
}

void tst_ToolCli::timestampsInFrontOfMessages()
{
    // The three messages have 3 + 4 + 3 = 10 bytes, the count that ends the run.
    const ToolRun run = runTool({"-p", "Loopback", "-S", "90 3C 64 F0 01 02 F7 80 3C 40", "-d",
                                 "-T", "-b", "10", "-t", "30"});
    QCOMPARE(run.exitCode, 0);
    const QStringList lines = run.outText().split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    // Whole seconds, a dot, exactly six digits, one space, then the message as -d prints it
    // without a stamp.
    const QRegularExpression stamped(R"(^(\d+)\.(\d{6}) (.*)$)");
    double last = 0;
    const QStringList messages{"90 3C 64", "F0 01 02 F7", "80 3C 40"};
    for (int i = 0; i < 3; ++i) {
        const QRegularExpressionMatch m = stamped.match(lines[i]);
        QVERIFY2(m.hasMatch(), qPrintable(lines[i]));
        QCOMPARE(m.captured(3), messages[i]);
        // The six digits are millionths: "1.250000" gives 1 + 250000 / 1e6 = 1.25.
        const double seconds = m.captured(1).toDouble() + m.captured(2).toDouble() / 1e6;
        QVERIFY(seconds >= last); // arrival order, on one clock
        last = seconds;
    }
}

// The README's recipe for a dump that takes longer to arrive than the time-out: the time-out
// counts from the last byte, so 256 KiB over 3 s with -t 1.5 arrive whole, and a terminal
// shows the bytes that are in while it arrives.
void tst_ToolCli::slowDumpWithAShortTimeout()
{
    const QString out = path("slow.syx");
    constexpr std::uint32_t kSize = 256 * 1024;
    // The reply is worked out by the same code that the simulated synth belongs to, so the test
    // knows each byte to expect as well as the total length that the rate is derived from.
    const QByteArray reply = synth::dumpReply(kSize);
    // There is no -b, so silence is what ends the run: 3 s of data, then 1.5 s with nothing. A
    // time-out counted from the request would stop at about half the dump. The terminal is needed
    // because the progress text checked below is meant for one.
    const ToolRun run =
        runOnTerminal({"-p", "Synth", "-S", QString::fromLatin1(synth::dumpRequest(kSize).toHex()),
                       "-r", out, "-t", "1.5"},
                      withPreload({{"TQ3_TEST_SYNTH_RATE", QString::number(reply.size() / 3)}}));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QVERIFY(readFile(out) == reply); // not QCOMPARE: 256 KiB of difference helps nobody
    QVERIFY2(
        run.err.contains("Received 1 message (" + QByteArray::number(reply.size()) + " bytes)"),
        run.err.constData());
    // The carriage return in front shows that the line is redrawn in place. The text says "so far"
    // and gives no percentage, as the length of an arriving message is not known until its end.
    QVERIFY2(QRegularExpression(R"(\rReceiving System Exclusive: [\d.]+ KiB so far)")
                 .match(QString::fromUtf8(run.err))
                 .hasMatch(),
             run.err.constData());
}

// A device slower than the time-out takes for one input buffer: the bytes still in the buffer
// count as arriving, so the dump is not cut off before its first buffer comes back.
void tst_ToolCli::dumpSlowerThanABufferPerTimeout()
{
    const QString out = path("slower.syx");
    constexpr std::uint32_t kSize = 6000;
    const QByteArray reply = synth::dumpReply(kSize);
    // At 2,500 bytes a second the 6,000 bytes take about 2.4 s, nearly five times the time-out,
    // and the first full buffer alone takes more than three times as long.
    const ToolRun run =
        runTool({"-p", "Synth", "-S", QString::fromLatin1(synth::dumpRequest(kSize).toHex()), "-r",
                 out, "-t", "0.5"},
                withPreload({{"TQ3_TEST_SYNTH_RATE", "2500"}})); // 4,096 bytes in 1.6 s
    QCOMPARE(run.exitCode, 0);
    QVERIFY(readFile(out) == reply);
}

void tst_ToolCli::stopsAtByteCountWithWholeMessages()
{
    const QString out = path("counted.syx");
    // Without a time-out only the count can end it; the message that reaches it stays whole.
    const ToolRun run =
        runTool({"-p", "1", "-S", "90 3C 64 F0 01 02 03 F7 80 3C 40", "-r", out, "-b", "4"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    // The first message brings the total to 3, below 4, so receiving goes on; the second has 5
    // bytes and brings it to 8. The count is a threshold, not a cut: that message is kept whole,
    // and the note-off after it is left out although it was sent as well.
    QCOMPARE(readFile(out).toHex(' '), QByteArray::fromHex("903C64F0010203F7").toHex(' '));
    QVERIFY2(run.err.contains("Received 2 messages (8 bytes), wrote them to"), run.err.constData());
    QVERIFY2(run.err.contains("stopped: reached the count of 4 bytes."), run.err.constData());
}

void tst_ToolCli::talksToTheSynth()
{
    const ToolRun identity =
        runTool({"-p", "Synth", "-S", QString::fromLatin1(synth::identityRequest().toHex(' ')),
                 "--decode", "-b", QString::number(synth::identityReply().size()), "-t", "30"});
    QCOMPARE(identity.exitCode, 0);
    // Compares the start of the line, up to six of the 15 bytes, which already fixes each decoded
    // field. The device number is shown in hex: it is the byte 10 that follows F0 7E.
    QVERIFY2(identity.outText().startsWith(
                 "System exclusive           15 bytes, manufacturer 7E (universal non-real-time), "
                 "identity reply: device 10, manufacturer 7D (non-commercial), family 0x0354, "
                 "model 0x0001, version 0.1.0.0: F0 7E 10 06 02 7D"),
             identity.out.constData());

    // A 64 KiB dump arrives in many input buffers and is written as one message, unchanged.
    const QString out = path("dump.syx");
    const QByteArray reply = synth::dumpReply(64 * 1024);
    const ToolRun dump =
        runTool({"-p", "Synth", "-S", QString::fromLatin1(synth::dumpRequest(64 * 1024).toHex()),
                 "-r", out, "-b", QString::number(reply.size()), "-t", "60"});
    QCOMPARE(dump.exitCode, 0);
    QCOMPARE(readFile(out).size(), reply.size());
    QVERIFY(readFile(out) == reply);
}

void tst_ToolCli::ctrlCEndsReceivingAndKeepsWhatArrived_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("echo"); // what must have come round before Ctrl+C
    QTest::addColumn<int>("signal");
    const QString out = path("interrupted.syx");
    QTest::newRow("-r") << QStringList{"-p", "1", "-S", "90 3C 64", "-r", out, "-d"}
                        << QByteArray("90 3C 64\n") << SIGINT;
    QTest::newRow("-d") << QStringList{"-p", "1", "-d"} << QByteArray() << SIGINT;
    // A closed terminal, a dropped ssh session.
    QTest::newRow("-r, SIGHUP") << QStringList{"-p", "1", "-S", "90 3C 64", "-r", out, "-d"}
                                << QByteArray("90 3C 64\n") << SIGHUP;
}

void tst_ToolCli::ctrlCEndsReceivingAndKeepsWhatArrived()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, echo);
    const QString out = path("interrupted.syx");
    QFile::remove(out);
    QProcess process;
    startTool(process, arguments);
    QByteArray err, shown;
    QVERIFY2(waitUntilListening(process, &err), err.constData());
    while (!shown.contains(echo) && process.waitForReadyRead(30000))
        shown += process.readAllStandardOutput();
    QVERIFY2(shown.contains(echo), shown.constData());
    QFETCH(int, signal);
    QVERIFY(signalTool(process, signal));
    const ToolRun run = finishTool(process);
    err += run.err;
    QVERIFY2(run.finished, err.constData());
    QVERIFY2(run.exitCode == 0, qPrintable(QStringLiteral("exit code %1: %2")
                                               .arg(run.exitCode)
                                               .arg(QString::fromUtf8(err))));
    QVERIFY2(err.contains("stopped: interrupted."), err.constData());
    if (arguments.contains("-r")) // Ctrl+C is how such a run ends, so the file is kept
        QCOMPARE(readFile(out).toHex(' '), QByteArray("90 3c 64"));
}

void tst_ToolCli::watchPrintsEveryChange()
{
    // A device is plugged in while the tool watches, and pulled out again.
    QProcess process;
    const QString gate = path("unplug-now");
    // A gate left over from before would make the preloaded library take the ports away as soon as
    // it had added them.
    QFile::remove(gate);
    startTool(process, {"-l", "--watch"},
              withPreload({{QStringLiteral("TQ3_TEST_PLUG"), QStringLiteral("Hotplug")},
                           {QStringLiteral("TQ3_TEST_PLUG_GATE"), gate}}));
    QByteArray shown;
    // The output is listed after the input, so once "+ OUT" has appeared the line for the input is
    // there as well. Only then may the test have the ports removed.
    while (!shown.contains("+ OUT") && process.waitForReadyRead(30000))
        shown += process.readAllStandardOutput();
    QVERIFY2(shown.contains("+ OUT"), shown.constData());
    QVERIFY(writeFile(gate, QByteArray())); // now the device is pulled out
    while (!shown.contains("- OUT") && process.waitForReadyRead(30000))
        shown += process.readAllStandardOutput();
    // Sent after "- OUT" was seen or the wait gave up. Without the signal --watch would go on; if
    // the tool has ended by itself, signalTool() gives false and the test fails here.
    QVERIFY2(signalTool(process, SIGINT), shown.constData());
    const ToolRun run = finishTool(process);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.errText().contains("Watching for ports that come or go"), run.err.constData());

    // The list, then each change with the port's identity: gone ports with "-", new ones "+".
    const QStringList lines = QString::fromUtf8(shown + run.out).split(u'\n', Qt::SkipEmptyParts);
    QVERIFY2(lines.contains(QRegularExpression("^IN      1  \\{.*\\}  Virtual Loopback$")),
             shown.constData());
    // The new ports have number 3 because the two default pairs hold 1 and 2 in each direction.
    // "IN " carries a space to line up with OUT, which is why it is trimmed below.
    const QRegularExpression change("^([-+]) (IN |OUT)     3  (\\{[-0-9a-f]+\\})  Hotplug$");
    QStringList changes;
    QSet<QString> identities;
    for (const QString& line : lines) {
        const QRegularExpressionMatch m = change.match(line);
        if (m.hasMatch()) {
            changes << m.captured(1) + m.captured(2).trimmed();
            // The direction is part of the entry, so two entries mean one UUID for the input and
            // one for the output. A port that left under another UUID than it came with would add
            // a third.
            identities << m.captured(2).trimmed() + m.captured(3);
        }
    }
    QCOMPARE(changes, QStringList({"+IN", "+OUT", "-IN", "-OUT"}));
    QCOMPARE(identities.size(), 2); // each end kept its identity from coming to going
}

void tst_ToolCli::watchUnderChurnShowsOnlyRealChanges()
{
    // Twenty devices plugged in ahead of the default pairs and pulled out again, five times.
    QProcess process;
    const QString done = path("churn-done");
    QFile::remove(done);
    startTool(process, {"-l", "--watch"},
              withPreload({{QStringLiteral("TQ3_TEST_CHURN"), QStringLiteral("20:5")},
                           {QStringLiteral("TQ3_TEST_CHURN_DONE"), done}}));
    QByteArray shown;
    // Until the churn has ended and the tool has shown its list (the churn may outrun it).
    while (!(QFile::exists(done) && shown.contains("OUT ")) && process.waitForReadyRead(30000))
        shown += process.readAllStandardOutput();
    QVERIFY2(QFile::exists(done) && shown.contains("OUT "), shown.constData());
    QVERIFY2(signalTool(process, SIGINT), shown.constData());
    const ToolRun run = finishTool(process);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);

    // Every port shown, in the list or as a change, is one of the devices that were there, each
    // end under one identity throughout; none without a name, none twice in one state.
    const QStringList lines = QString::fromUtf8(shown + run.out).split(u'\n', Qt::SkipEmptyParts);
    const QRegularExpression row(
        "^(?:[-+] )?(IN |OUT) +[0-9]+  (\\{[-0-9a-f]+\\})  (Virtual Loopback|Virtual Synth|Churn "
        "[0-9]+)$");
    QHash<QString, QSet<QString>> identities;
    int rows = 0;
    for (const QString& line : lines) {
        if (line.startsWith("Backend:") || line.startsWith("Dir "))
            continue;
        const QRegularExpressionMatch m = row.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        identities[m.captured(1).trimmed() + " " + m.captured(3)] << m.captured(2);
        ++rows;
    }
    QVERIFY(rows >= 4);
    for (auto it = identities.begin(); it != identities.end(); ++it)
        QVERIFY2(it.value().size() == 1, qPrintable(it.key()));
    QVERIFY2(identities.contains("IN Virtual Loopback") && identities.contains("OUT Virtual Synth"),
             qPrintable(lines.mid(0, 8).join(u'\n')));
}

void tst_ToolCli::portThatGoesAwayEndsTheRun_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("-d") << QStringList{"-p", "1", "-d"};
    QTest::newRow("-r") << QStringList{"-p", "1", "-r", path("unplugged.syx")};
}

void tst_ToolCli::portThatGoesAwayEndsTheRun()
{
    // Without a time-out the tool would wait for good; the device leaving ends it as a failure.
    QFETCH(QStringList, arguments);
    // With neither -t nor -b, the vanished port is what can end this run. If the tool missed it,
    // finishTool() would kill it after 60 s and `finished` would be false.
    const ToolRun run = runTool(
        arguments,
        withPreload({{QStringLiteral("TQ3_TEST_UNPLUG"), QStringLiteral("Virtual Loopback")}}),
        60000);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    // Searched for, not compared, because the message that the tool is waiting for data also
    // stands on stderr.
    QVERIFY2(run.errText().contains("tq3midi: input port 1 \"Virtual Loopback\" went away"),
             run.err.constData());
    QVERIFY(!QFile::exists(path("unplugged.syx")));
}

void tst_ToolCli::ctrlCCutsASendShort()
{
    QByteArray many;
    for (int i = 0; i < 100; ++i)
        many += sysexOfSize(8, i);
    const QString in = path("many.syx"), out = path("cut.syx");
    QVERIFY(writeFile(in, many));
    QProcess process;
    // 100 messages with 100 ms after each: Ctrl+C comes long before the end.
    startTool(process, {"-p", "1", "-s", in, "-i", "100", "-r", out});
    QByteArray err;
    QVERIFY2(waitUntilListening(process, &err), err.constData());
    QVERIFY(signalTool(process, SIGINT));
    const ToolRun run = finishTool(process);
    err += run.err;
    // 128 plus the number of SIGINT, 2, which is how shells report a program ended by Ctrl+C. It
    // tells a script that the send was left incomplete.
    QCOMPARE(run.exitCode, 130);
    const QRegularExpressionMatch sent =
        QRegularExpression("interrupted after sending (\\d+) of 100 messages").match(err);
    QVERIFY2(sent.hasMatch(), err.constData());
    // There is no lower bound, as the signal may arrive at any point after the tool began to
    // listen.
    QVERIFY(sent.captured(1).toInt() < 100);
    // What came back before the end is whole messages of what was sent, in order.
    const QByteArray written = readFile(out);
    // Each message has 8 bytes, so a size divisible by 8 means no part of a message was written;
    // the prefix check below then shows that none is missing in between or out of order.
    QVERIFY(written.size() % 8 == 0);
    QVERIFY(many.startsWith(written));
}

void tst_ToolCli::ctrlCInsideADumpEndsItWithF7()
{
    // One 64 KiB message over a DIN cable takes 21 s; Ctrl+C comes inside it.
    const QByteArray dump = sysexOfSize(64 * 1024);
    const QString in = path("dump.syx"), wire = path("dumpwire.bin");
    QVERIFY(writeFile(in, dump));
    QFile::remove(wire);
    QProcess process;
    startTool(process, {"-p", "1", "-s", in},
              withPreload({{"TQ3_TEST_RATE", "3125"}, {"TQ3_TEST_CAPTURE", wire}}));
    QVERIFY(process.waitForStarted());
    QTest::qWait(1500); // not a measure: only so that the dump is under way
    QVERIFY(signalTool(process, SIGINT));
    const ToolRun run = finishTool(process);
    QCOMPARE(run.exitCode, 130);
    QVERIFY2(run.errText().contains("interrupted after sending 0 of 1 messages"),
             run.err.constData());
    // What went out is the start of the dump and F7: the device is outside System Exclusive.
    const QByteArray sent = readFile(wire);
    QVERIFY2(sent.size() > 1 && sent.size() < dump.size(), qPrintable(QString::number(sent.size())));
    QCOMPARE(sent.back(), char(0xF7));
    QVERIFY(dump.startsWith(sent.chopped(1)));
}

// With nobody connected to its own output, the tool sends nothing and says so, at the time-out
// or at Ctrl+C, rather than report a send that reached nobody.
void tst_ToolCli::virtualOutputWaitsForAReceiver()
{
    const ToolRun timedOut = runTool({"--virtual", "editor", "-S", "F8", "-t", "1"});
    QCOMPARE(timedOut.exitCode, 1);
    QVERIFY2(timedOut.errText().endsWith(
                 "tq3midi: no program connected to output port 3 \"tq3midi:editor\" within 1 s; "
                 "nothing was sent\n"),
             timedOut.err.constData());
    QVERIFY2(timedOut.err.contains("Made the output port \"tq3midi:editor\""),
             timedOut.err.constData());

    QProcess process;
    startTool(process, {"--virtual", "editor", "-S", "F8"});
    QByteArray err;
    process.setReadChannel(QProcess::StandardError);
    while (!err.contains("Waiting for a program") && process.waitForReadyRead(30000))
        err += process.readAllStandardError();
    QVERIFY(signalTool(process, SIGINT));
    const ToolRun run = finishTool(process);
    err += run.err;
    QCOMPARE(run.exitCode, 130);
    QVERIFY2(err.contains("interrupted before any program connected to output port 3 "
                          "\"tq3midi:editor\"; nothing was sent"),
             err.constData());
}

void tst_ToolCli::closedPipeEndsTheMonitor()
{
    // As in "tq3midi -d -r dump.syx | head -1": the reader goes away, and the tool ends as
    // after Ctrl+C, with the file written, instead of dying halfway.
    const QString out = path("piped.syx");
    QFile::remove(out);
    int ends[2];
    QCOMPARE(::pipe2(ends, O_CLOEXEC), 0); // the tool must not hold the reading end itself
    QProcess process;
    const int writeEnd = ends[1];
    // dup2 does not copy the close-on-exec flag, so the tool's stdout stays open while the two
    // original pipe ends close as the tool is started.
    process.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDOUT_FILENO); });
    startTool(process, {"-p", "1", "-S", "90 3C 64", "-d", "-r", out});
    ::close(ends[1]);
    QByteArray shown;
    char buffer[64];
    // read() blocks until something arrives. It returns 0 if the tool ends early, but just because
    // this process has closed its copy of the writing end; otherwise the loop would wait on
    // itself.
    for (ssize_t n;
         !shown.contains("90 3C 64\n") && (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        shown.append(buffer, n);
    QCOMPARE(shown, QByteArray("90 3C 64\n"));
    ::close(ends[0]);
    // With the reading end closed the pipe has no reader left, and the tool has to notice that by
    // itself: no signal is sent and no time-out was given.
    const ToolRun run = finishTool(process, 30000);
    QVERIFY2(run.finished, run.err.constData());
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains("stopped: the output was closed."), run.err.constData());
    QCOMPARE(readFile(out).toHex(' '), QByteArray("90 3c 64"));
    // The folder is shared with other tests, so the check is limited to names containing "piped";
    // a temporary file made beside the target under a similar name would show up.
    QCOMPARE(filesIn(m_dir.path()).filter("piped"), QStringList{"piped.syx"});
}

void tst_ToolCli::failedWritesToStdoutFail_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("closed"); // stdout closed, else a file that cannot grow
    QTest::addColumn<QString>("why");
    const QStringList list{"-l", "--json"};
    const QStringList dump{"-p", "1", "-S", "90 3C 64", "-d", "-t", "1"};
    QTest::newRow("-l --json, no room") << list << false << QStringLiteral("File too large");
    QTest::newRow("-l --json, closed") << list << true << QStringLiteral("Bad file descriptor");
    QTest::newRow("-d, no room") << dump << false << QStringLiteral("File too large");
    QTest::newRow("-d, closed") << dump << true << QStringLiteral("Bad file descriptor");
}

// A full disk (here: a file size limit, with SIGXFSZ ignored as a shell's trap would) or a
// closed stdout is a failure, never a quiet end with nothing written.
void tst_ToolCli::failedWritesToStdoutFail()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, closed);
    QFETCH(QString, why);
    const QString out = path("stdout.txt");
    QFile::remove(out);
    QProcess process;
    if (!closed)
        process.setStandardOutputFile(out);
    process.setChildProcessModifier([closed] {
        if (closed) {
            ::close(STDOUT_FILENO);
            return;
        }
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4, 4};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    startTool(process, arguments);
    const ToolRun run = finishTool(process, 60000);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    const QStringList lines = run.errText().split(u'\n', Qt::SkipEmptyParts);
    QVERIFY2(!lines.isEmpty() &&
                 lines.last().startsWith(QStringLiteral("tq3midi: cannot write to standard "
                                                        "output: %1 (")
                                             .arg(why)),
             run.err.constData());
    if (arguments.contains("-l")) // nothing else to say there
        QVERIFY2(isOneLineError(run), run.err.constData());
}

void tst_ToolCli::unreadPipeHoldsNothingUp_data()
{
    QTest::addColumn<bool>("timeOut"); // -t 3 ends it, else one SIGTERM
    QTest::newRow("time-out") << true;
    QTest::newRow("SIGTERM") << false;
}

// A reader that takes nothing more (its pipe full) while a long dump comes in and is shown:
// the time-out or one SIGTERM ends the run, what arrived whole is kept in the file, and the
// output that could not go out is a failure.
void tst_ToolCli::unreadPipeHoldsNothingUp()
{
    QFETCH(bool, timeOut);
    // Shown in hex, three times their size: far more than the pipe holds.
    const QByteArray dump =
        sysexOfSize(100 * 1000, 7) + sysexOfSize(100 * 1000, 8) + sysexOfSize(100 * 1000, 9);
    const QString in = path("long.syx"), out = path("kept.syx");
    QVERIFY(writeFile(in, dump));
    QFile::remove(out);
    int ends[2];
    QCOMPARE(::pipe2(ends, O_CLOEXEC), 0);
    QProcess process;
    const int writeEnd = ends[1];
    process.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDOUT_FILENO); });
    QStringList arguments{"-p", "1", "-s", in, "-d", "-r", out};
    if (timeOut) // long enough for the whole dump to come round, also on a slow build
        arguments << "-t" << "3";
    startTool(process, arguments);
    QVERIFY(process.waitForStarted());
    ::close(ends[1]);
    if (!timeOut) {
        // Signalled once the pipe is full, and a little after.
        const int capacity = ::fcntl(ends[0], F_GETPIPE_SZ);
        int queued = 0;
        for (int i = 0; i < 3000 && queued < capacity; ++i) {
            QTest::qSleep(10);
            ::ioctl(ends[0], FIONREAD, &queued);
        }
        QCOMPARE(queued, capacity);
        QTest::qSleep(500);
        QVERIFY(signalTool(process, SIGTERM));
    }
    const ToolRun run = finishTool(process, 30000);
    ::close(ends[0]);
    QVERIFY2(run.finished, run.err.constData());
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.errText().contains("tq3midi: cannot write to standard output: "),
             run.err.constData());
    QCOMPARE(readFile(out), dump);
}

void tst_ToolCli::failuresLeaveTheFileAlone_data()
{
    QTest::addColumn<QString>("fault"); // function:nth:MMRESULT
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");
    QTest::newRow("input fails to open")
        << "midiInOpen:1:4" << QStringList{"-p", "Synth", "-S", "F8"}
        << "cannot open input port 2 \"Virtual Synth\"";
    QTest::newRow("output fails to open")
        << "midiOutOpen:1:4" << QStringList{"-p", "Synth", "-S", "F8"}
        << "cannot open output port 2 \"Virtual Synth\"";
    QTest::newRow("sending fails")
        << "midiOutLongMsg:1:1" << QStringList{"-p", "Synth", "-S", "F8 F0 01 F7 F8"}
        << "sending message 2 of 3 to output port 2 \"Virtual Synth\" failed: the output device "
           "refused the bytes or stopped taking them; nothing was written to %1";
}

void tst_ToolCli::failuresLeaveTheFileAlone()
{
    QFETCH(QString, fault);
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString out = dir.filePath("keep.syx");
    // Contents that no run could produce, so a file that was emptied, replaced or rewritten is
    // noticed.
    QVERIFY(writeFile(out, "earlier dump"));

    // -q silences progress and totals but not errors, so stderr can be compared as a whole with
    // the one expected line.
    const ToolRun run =
        runTool(arguments + QStringList{"-r", out, "-t", "5", "-q"}, withFault(fault));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    // replace() and not arg(), because two of the rows have no %1 and arg() would print a warning
    // for them.
    QCOMPARE(run.errText(), QStringLiteral("tq3midi: %1\n").arg(QString(error).replace("%1", out)));
    QCOMPARE(readFile(out), QByteArray("earlier dump"));
    QCOMPARE(filesIn(dir.path()), QStringList{"keep.syx"});
}

void tst_ToolCli::cutMessagesLeaveTheFileAlone_data()
{
    QTest::addColumn<QByteArray>("wire");       // what the device sends
    QTest::addColumn<QStringList>("arguments"); // besides -r and the port
    QTest::addColumn<int>("signal");            // sent once the device has sent; 0: none
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("error"); // a pattern for the one line; %1: the file
    // 10,000 bytes of a dump and nothing more: a synthesizer switched off halfway.
    const QByteArray cut = sysexOfSize(10002, 9).left(10001);
    // Two placeholders filled at different times: the rows pass "%1" for itself and the reason for
    // %2. The form of arg() with two values replaces both in one pass, so the "%1" it puts in
    // survives for the test to fill with the file's name. Brackets are escaped because the result
    // is a pattern.
    const QString cutLine = QStringLiteral(
        "lost 1 message, 10,001 bytes: cut off at the end of receiving \\(%2\\); nothing was "
        "written to %1");
    QTest::newRow("the device stops inside a dump")
        << cut << QStringList{"-t", "1"} << 0 << 1 << cutLine.arg("%1", "nothing arrived for 1 s");
    // The 3 and 20 bytes in front are complete and do not count as lost, yet they are not written
    // either: one cut message is enough for the earlier file to be kept.
    QTest::newRow("whole messages, then the device stops inside one")
        << QByteArray::fromHex("903C64") + sysexOfSize(20, 1) + cut << QStringList{"-t", "1"} << 0
        << 1 << cutLine.arg("%1", "nothing arrived for 1 s");
    // No time-out, so the signal is what ends the run. A cut message makes the exit code 130, for
    // SIGTERM as well as for SIGINT.
    QTest::newRow("Ctrl+C inside a dump")
        << cut << QStringList{} << SIGINT << 130 << cutLine.arg("%1", "interrupted");
    QTest::newRow("SIGTERM inside a dump")
        << cut << QStringList{} << SIGTERM << 130 << cutLine.arg("%1", "interrupted");
    // (A device slower than a cable no longer meets the time-out while its bytes still come,
    // even inside a buffer the device has not handed back: dumpSlowerThanABufferPerTimeout.)
    QTest::newRow("nothing arrives")
        << QByteArray() << QStringList{"-t", "1"} << 0 << 0 << QStringLiteral("");
}

void tst_ToolCli::cutMessagesLeaveTheFileAlone()
{
    QFETCH(QByteArray, wire);
    QFETCH(QStringList, arguments);
    QFETCH(int, signal);
    QFETCH(int, exitCode);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString out = dir.filePath("bank.syx");
    const QString marker = m_dir.filePath("injected");
    // Each row uses the same marker. An old one would let the signal go out before this row's
    // bytes had reached the tool.
    QFile::remove(marker);
    QVERIFY(writeFile(out, "earlier dump"));

    // Sending F8 to the synth opens the output, after which the device plays its part.
    const QStringList ports{"--input", "1", "--output", "2", "-S", "F8"};
    using Variable = std::pair<QString, QString>;
    QList<Variable> preload{{"TQ3_TEST_INJECTED", marker}};
    // The variable is left out for the row that sends nothing, since the preloaded library aborts
    // the tool when it is set without any bytes.
    if (!wire.isEmpty())
        preload.append(Variable("TQ3_TEST_INJECT", QString::fromLatin1(wire.toHex())));
    QProcess process;
    startTool(process, ports + QStringList{"-r", out} + arguments, withPreload(preload));
    if (signal) {
        // The marker appears after the injected bytes were flushed to the input. A signal before
        // that would end a run that holds no cut message, and the test would see a different
        // result.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 30000);
        QVERIFY(signalTool(process, signal));
    }
    const ToolRun run = finishTool(process);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    if (!error.isEmpty()) {
        QVERIFY2(run.err.endsWith('\n'), run.err.constData());
        const QString line = run.errText().section('\n', -2, -2);
        // The file name is escaped before it goes into the pattern, because it contains dots and
        // could contain other special characters.
        const QRegularExpression pattern("^tq3midi: " + error.arg(QRegularExpression::escape(out)) +
                                         "$");
        QVERIFY2(pattern.match(line).hasMatch(), qPrintable(run.errText()));
    } else {
        QVERIFY2(run.err.contains("Received 0 messages (0 bytes); nothing was written to"),
                 run.err.constData());
    }
    // Holds for every row, also for the one that succeeds: when nothing arrives, an existing file
    // is not emptied.
    QCOMPARE(readFile(out), QByteArray("earlier dump"));
    QCOMPARE(filesIn(dir.path()).filter("bank"), QStringList{"bank.syx"});
}

void tst_ToolCli::receivesIntoADeviceOrFifoDirectly_data()
{
    QTest::addColumn<QString>("kind");  // fifo, or a character device: null, full
    QTest::addColumn<bool>("reader");   // a FIFO: whether a process has it open for reading
    QTest::addColumn<bool>("linked");   // named through a symbolic link
    QTest::addColumn<QString>("error"); // the one line, without "tq3midi: "; empty: success
    QTest::newRow("FIFO") << "fifo" << true << false << "";
    QTest::newRow("FIFO through a link") << "fifo" << true << true << "";
    // Opening a FIFO for writing normally blocks until a reader comes. The tool has to report the
    // missing reader instead of hanging.
    QTest::newRow("FIFO that nobody reads")
        << "fifo" << false << false
        << "cannot write %1: it is a FIFO that no process has open for reading";
    QTest::newRow("null device") << "null" << false << false << "";
    QTest::newRow("null device through a link") << "null" << false << true << "";
    // Opening this device works and writing to it fails, so the row covers an error that comes at
    // the very end, after the data was received.
    QTest::newRow("full device") << "full" << false << false
                                 << "cannot write %1: No space left on device";
}

void tst_ToolCli::receivesIntoADeviceOrFifoDirectly()
{
    QFETCH(QString, kind);
    QFETCH(bool, reader);
    QFETCH(bool, linked);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QByteArray node = QFile::encodeName(dir.filePath(kind));
    if (kind == "fifo") {
        QCOMPARE(::mkfifo(node.constData(), 0600), 0);
    } else {
        // Our own node with the numbers of the system's null (1:3) or full (1:7) device.
        if (::geteuid() != 0)
            QSKIP("making a device node needs root");
        QCOMPARE(::mknod(node.constData(), S_IFCHR | 0600, makedev(1, kind == "null" ? 3 : 7)), 0);
        // Root may be allowed to make the node and still not to open it, for example on a file
        // system mounted with nodev. That says nothing about the tool, so the row is skipped.
        const int probe = ::open(node.constData(), O_WRONLY);
        if (probe < 0)
            QSKIP("device nodes cannot be opened in this folder");
        ::close(probe);
    }
    QString target = QFile::decodeName(node);
    if (linked) {
        target = dir.filePath("link.syx");
        QVERIFY(QFile::link(QFile::decodeName(node), target));
    }
    int fifo = -1;
    // Opened before the tool starts, so that it finds a reader. O_NONBLOCK lets this open return
    // although nobody writes yet, and the descriptor stays open so that the bytes wait in the FIFO
    // after the tool has closed its end.
    if (reader)
        QVERIFY((fifo = ::open(node.constData(), O_RDONLY | O_NONBLOCK)) >= 0);

    const ToolRun run = runTool({"-p", "1", "-S", "90 3C 64", "-r", target, "-b", "3", "-t", "30"});
    QVERIFY(run.finished);
    if (error.isEmpty()) {
        QVERIFY2(run.exitCode == 0, run.err.constData());
    } else {
        QCOMPARE(run.exitCode, 1);
        // The error must name the path as it was given, so through a link that is the link and not
        // the node behind it.
        QCOMPARE(run.errText().section('\n', -2, -2),
                 QStringLiteral("tq3midi: ") + error.arg(target));
    }
    if (fifo >= 0) {
        char got[16] = {};
        const ssize_t n = ::read(fifo, got, sizeof got);
        ::close(fifo);
        // read() gives -1 on failure, and a QByteArray made with a negative length would measure
        // the text itself; the lower limit of 0 turns that into an empty array, which then fails
        // the comparison.
        QCOMPARE(QByteArray(got, int(std::max<ssize_t>(n, 0))).toHex(' '), QByteArray("90 3c 64"));
    }
    // Written to, never replaced: the node is still what it was, and nothing lies beside it.
    struct stat info
    {
    };
    QCOMPARE(::lstat(node.constData(), &info), 0);
    // A tool that wrote a temporary file and renamed it over the target would leave a regular file
    // here.
    QVERIFY(kind == "fifo" ? S_ISFIFO(info.st_mode) : S_ISCHR(info.st_mode));
    // The node, plus the link if there is one. filesIn() asks for system entries too, without
    // which FIFOs and devices would not be listed.
    QCOMPARE(filesIn(dir.path()).size(), linked ? 2 : 1);
}

void tst_ToolCli::endlessSyxInputFailsFast_data()
{
    QTest::addColumn<QString>("source"); // a shell command that writes for ever
    QTest::addColumn<QString>("error");  // the one line after the file's name
    // yes prints the letter y over and over, and y is 0x79. One byte is enough to refuse the
    // input.
    QTest::newRow("yes") << "yes"
                         << ": not System Exclusive data: the first byte is 0x79, not 0xF0";
    // F0, then 01 0A 01 0A ...: data bytes without end.
    QTest::newRow("a message without end")
        << "printf '\\360'; yes \"$(printf '\\001')\""
        << ": it holds more than 64.0 MiB, the most tq3midi sends from one file";
}

void tst_ToolCli::endlessSyxInputFailsFast()
{
    // As in "yes | tq3midi -s /dev/stdin": a source that never ends is refused as soon as its
    // start shows it is no .syx, or once it passes the size a .syx may have, long before the
    // writer's own limit of 256 MiB. The writer is a process of its own, writing into a FIFO.
    QFETCH(QString, source);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString fifo = dir.filePath("endless");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QProcess tool;
    // The tool is started first because opening either end of a FIFO waits for the other.
    startTool(tool, {"-p", "1", "-s", fifo});
    QProcess writer;
    writer.setStandardOutputFile(fifo); // opened once the tool has opened its end
    // 268435456 is 256 * 1024 * 1024, four times the 64 MiB the tool accepts, so the writer would
    // stop even if the tool read on. The parentheses send the output of both commands of the
    // second row into head, not just that of the last.
    writer.start("sh", {"-c", "(" + source + ") | head -c 268435456"});
    const ToolRun run = finishTool(tool, 60000);
    // When the tool closes its end, head is stopped by the broken pipe. It is the last command of
    // the pipeline, so the shell passes that on as a nonzero exit code, which the last check looks
    // for.
    QVERIFY(writer.waitForFinished(60000));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.errText(), QStringLiteral("tq3midi: ") + fifo + error + '\n');
    // The writer could not write it all: the tool closed its end long before.
    QVERIFY2(writer.exitStatus() != QProcess::NormalExit || writer.exitCode() != 0,
             "the tool read on after it knew the input was bad");
}

void tst_ToolCli::progressBarOnlyOnATerminal_data()
{
    QTest::addColumn<bool>("terminal");
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<bool>("bar");
    QTest::newRow("terminal") << true << false << true;
    QTest::newRow("terminal, -q") << true << true << false;
    QTest::newRow("pipe") << false << false << false;
}

void tst_ToolCli::progressBarOnlyOnATerminal()
{
    QFETCH(bool, terminal);
    QFETCH(bool, quiet);
    QFETCH(bool, bar);
    QByteArray many;
    for (int i = 0; i < 30; ++i)
        many += sysexOfSize(100, i);
    const QString in = path("progress.syx");
    QVERIFY(writeFile(in, many));
    // 30 messages with 50 ms after each take well over the second after which the bar shows.
    QStringList arguments{"-p", "1", "-s", in, "-i", "50"};
    if (quiet)
        arguments << "-q";

    const ToolRun run = terminal ? runOnTerminal(arguments) : runTool(arguments);
    const QByteArray err = run.err;
    QCOMPARE(run.exitCode, 0);
    const bool drawn = QRegularExpression(R"(\r\[[#.]+\] +\d+%  [\d.]+ [KM]?i?B of 2\.9 KiB  )"
                                          R"([\d.]+ [KM]?i?B/s  \d+:\d\d left)")
                           .match(QString::fromUtf8(err))
                           .hasMatch();
    QVERIFY2(drawn == bar, err.constData());
    if (!bar)
        QVERIFY2(!err.contains('\r'), err.constData());
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc file is included after
// it because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_ToolCli)
#include "tst_cli.moc"
