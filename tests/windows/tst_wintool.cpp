// tq3midi on Windows, run as a user runs it, on a machine without MIDI devices.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>

#include <windows.h>
#include <mmsystem.h>

namespace {

// Built on another machine, the path is that machine's; Wine shows its root as drive Z:.
QString toolPath()
{
    // TQ3MIDI_PATH is a string literal set when the test is built. "/build/tq3midi" becomes
    // "Z:/build/tq3midi", while a path that starts with a drive letter passes through unchanged.
    const QString path = QStringLiteral(TQ3MIDI_PATH);
    return path.startsWith(QLatin1Char('/')) ? QStringLiteral("Z:") + path : path;
}

// What one finished or abandoned run of the tool left behind, with line ends already reduced to
// '\n'.
struct Run
{
    // -1 stands for no normal exit: a tool that did not start, ran out of time or crashed. The
    // tests expect 0 or 1, so it matches neither.
    int exitCode = -1;
    QString out;
    QString err;
};

// Blocks until the tool ends, for at most 60 seconds. A tool that could not be started takes the
// same branch as one that hangs, because waitForFinished() returns false for both.
Run run(const QStringList& arguments)
{
    QProcess tool;
    tool.start(toolPath(), arguments);
    Run r;
    if (!tool.waitForFinished(60000)) {
        tool.kill();
        // Waits for the killed process to be gone, so that the QProcess is not destroyed while it
        // still runs.
        tool.waitForFinished();
        r.err = QStringLiteral("did not finish");
        return r;
    }
    // After a crash exitCode() means nothing, so -1 replaces it.
    r.exitCode = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    // Programs on Windows usually end lines with "\r\n". Dropping every '\r' lets the tests
    // compare against plain '\n' text.
    r.out = QString::fromUtf8(tool.readAllStandardOutput()).remove(QLatin1Char('\r'));
    r.err = QString::fromUtf8(tool.readAllStandardError()).remove(QLatin1Char('\r'));
    return r;
}

} // namespace

class tst_WinTool : public QObject
{
    Q_OBJECT

private slots:
    // A failure here makes Qt Test leave out the other test functions, so a missing tool is
    // reported once, with its path.
    void initTestCase()
    {
        QVERIFY2(QFileInfo::exists(toolPath()), qPrintable(toolPath()));
    }

    void help()
    {
        const Run r = run({QStringLiteral("--help")});
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(r.out.startsWith(QStringLiteral("Usage: ")), qPrintable(r.out.left(200)));
        for (const char* option : {"-l, --list", "-p, --port <PORT>", "-s, --send <FILE>",
                                   "-r, --receive <FILE>", "-t, --timeout <SECONDS>"})
            QVERIFY2(r.out.contains(QLatin1String(option)), option);
        QVERIFY(r.out.contains(QStringLiteral("WinMM")));
        QVERIFY(r.err.isEmpty());
    }

    void listWithoutDevices()
    {
        // Asks WinMM from the test's own process, so the expectation follows the machine the test
        // runs on.
        if (midiInGetNumDevs() != 0 || midiOutGetNumDevs() != 0)
            QSKIP("this machine has MIDI devices");
        const Run r = run({QStringLiteral("-l")});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, QStringLiteral("Backend: winmm\nNo MIDI ports.\n"));
        QCOMPARE(r.err, QString());

        const Run json = run({QStringLiteral("-l"), QStringLiteral("--json")});
        QCOMPARE(json.exitCode, 0);
        QJsonParseError error{};
        // On malformed text fromJson() gives a null document and object() an empty object. The
        // parse error is therefore compared before any value is looked up.
        const QJsonObject list = QJsonDocument::fromJson(json.out.toUtf8(), &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(list.value(QStringLiteral("backend")).toString(), QStringLiteral("winmm"));
        // isArray() is needed besides the check for emptiness: toArray() also gives an empty array
        // when the key is absent.
        QVERIFY(list.value(QStringLiteral("inputs")).isArray());
        QVERIFY(list.value(QStringLiteral("inputs")).toArray().isEmpty());
        QVERIFY(list.value(QStringLiteral("outputs")).toArray().isEmpty());
    }

    // With devices: every device of both directions, by its WinMM name, once.
    void listWithDevices()
    {
        const UINT inputs = midiInGetNumDevs();
        const UINT outputs = midiOutGetNumDevs();
        if (inputs == 0 && outputs == 0)
            QSKIP("this machine has no MIDI devices");
        const Run r = run({QStringLiteral("-l")});
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(r.out.startsWith(QStringLiteral("Backend: winmm\n")), qPrintable(r.out));
        const QStringList lines = r.out.split(QLatin1Char('\n'));
        // The lines were split first, so ^ anchors at the start of each of them and the count is
        // one per listed port.
        QCOMPARE(UINT(lines.filter(QRegularExpression(QStringLiteral("^IN "))).size()), inputs);
        QCOMPARE(UINT(lines.filter(QRegularExpression(QStringLiteral("^OUT "))).size()), outputs);
        for (UINT id = 0; id < inputs; ++id) {
            MIDIINCAPSW caps{};
            QCOMPARE(midiInGetDevCapsW(id, &caps, sizeof caps), MMRESULT(MMSYSERR_NOERROR));
            const QString name = QString::fromWCharArray(caps.szPname);
            // The two spaces before and the line end after pin down the whole name: "Synth" is not
            // found in a line that ends in "  Synth 2".
            QVERIFY2(r.out.contains(QStringLiteral("  ") + name + QLatin1Char('\n')), qPrintable(name));
        }
        QCOMPARE(r.err, QString());
    }

    void errors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // A fragment that standard error must contain, not the whole message.
        QTest::addColumn<QString>("says");
        // One past the last port of either direction, with or without devices.
        const UINT ports = std::max(midiInGetNumDevs(), midiOutGetNumDevs());
        // With 2 inputs and 3 outputs this asks for port 4, and without devices for port 1.
        QTest::newRow("no such port")
            << QStringList{"-p", QString::number(ports + 1), "-S", "90 3C 40"}
            << QStringLiteral("tq3midi: ");
        QTest::newRow("unknown option") << QStringList{"--no-such-option"}
                                        << QStringLiteral("no-such-option");
        // G is no hex digit, so the second byte cannot be read.
        QTest::newRow("bad hex") << QStringList{"-S", "90 3G"} << QStringLiteral("tq3midi: ");
        QTest::newRow("demo") << QStringList{"demo"} << QStringLiteral("virtual backend");
    }
    void errors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, says);
        const Run r = run(arguments);
        // Every row expects the same exit code, whichever kind of error it causes.
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains(says), qPrintable(r.err));
        QVERIFY2(r.err.count(QLatin1Char('\n')) <= 2, qPrintable(r.err)); // a line, not a dump
    }
};

QTEST_GUILESS_MAIN(tst_WinTool)
#include "tst_wintool.moc"
