// tq3midi on the JACK backend, against another JACK client: it lists the client's ports, and
// what it sends there comes back to it when the client sends it back. The test runs a JACK
// server of its own (dummy driver), which the tool reaches through the inherited environment.

#include "JackPeer.h"
#include "JackTestData.h"
#include "JackTestServer.h"
#include "ToolRun.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <signal.h>

#include <optional>

namespace {

QProcessEnvironment onJack()
{
    return toolEnvironment({{"TQ3_MIDI_BACKEND", "jack"}});
}

// How many times the long cases run: a few in CI, more when TQ3_JACK_TEST_RUNS asks.
int runs(int inCi)
{
    const int asked = qEnvironmentVariableIntValue("TQ3_JACK_TEST_RUNS");
    return asked > 0 ? asked : inCi;
}

// One run of a transfer: whole, or lost while the server ran late, which the tool must then
// have said (one line, failure status). Shared machines skip periods now and then; what other
// clients wrote then may be gone before we could see it, so such a run is tried again (as
// often as there are runs). So is a run whose client the server refused (seen now and then on a
// loaded machine, before any port was open; the tool then says so and fails). Any other outcome
// is a failure.
struct Outcome
{
    int whole = 0;
    int late = 0;
    int refused = 0;
    QStringList failures;

    // False when the run is to be tried again.
    bool add(int run, const ToolRun& result, const QByteArray& got, const QByteArray& expected,
             bool serverWasLate, int runs)
    {
        if (result.exitCode == 0 && got == expected) {
            ++whole;
            return true;
        }
        const QStringList lines = result.errText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const bool told = result.exitCode == 1 && lines.size() == 1 &&
                          lines[0].startsWith(QLatin1String("tq3midi: lost "));
        if (told && serverWasLate && late < runs) {
            ++late;
            return false;
        }
        const bool notLetIn = result.exitCode != 0 && lines.size() == 1 &&
                              lines[0].contains(QLatin1String("refused the client")) &&
                              got.isEmpty();
        if (notLetIn && refused < runs) {
            ++refused;
            return false;
        }
        failures << QStringLiteral("run %1: exit %2, %3 bytes%4: %5")
                        .arg(run)
                        .arg(result.exitCode)
                        .arg(got.size())
                        .arg(serverWasLate ? QStringLiteral(", a period late") : QString())
                        .arg(result.errText().trimmed());
        return true;
    }

    // Every run whole, but for those lost while the server ran late, which were reported.
    void verify(int runs) const
    {
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
        QCOMPARE(whole, runs);
        if (late > 0)
            qInfo("%d of %d runs whole; %d more lost while the server ran late, and reported",
                  whole, runs, late);
        if (refused > 0)
            qInfo("%d more runs tried again: the server refused the tool's client", refused);
    }
};

// Starts the tool and waits until its input is connected to the peer's source and started.
bool startReceiving(QProcess& tool, const JackPeer& peer, const QStringList& arguments)
{
    startTool(tool, arguments, onJack());
    for (int i = 0; i < 1000 && peer.connections(peer.sourcePort(0)).isEmpty(); ++i)
        QThread::msleep(10);
    // Opening returns once the connection is in effect; the input starts just after.
    QThread::msleep(200);
    return !peer.connections(peer.sourcePort(0)).isEmpty();
}

QStringList names(const QJsonArray& ports)
{
    QStringList list;
    for (const QJsonValue& port : ports)
        list << port.toObject()["name"].toString();
    return list;
}

} // namespace

class tst_ToolJack : public QObject
{
    Q_OBJECT

    JackTestServer m_server{QStringLiteral("tool")};

private slots:
    void initTestCase()
    {
        TQ3_REQUIRE_JACKD("tq3midi cannot be tried on JACK");
        m_server.select(); // the tool inherits the server's name
        QString why;
        QVERIFY2(m_server.start(&why), qPrintable(why));
    }

    void listsAPeersPorts()
    {
        JackPeer peer(QStringLiteral("tq3peer"), {QStringLiteral("out")}, {QStringLiteral("in")});
        QVERIFY(peer.isOpen());

        const ToolRun json = runTool({"-l", "--json"}, onJack());
        QCOMPARE(json.exitCode, 0);
        const QJsonObject root = QJsonDocument::fromJson(json.out).object();
        QCOMPARE(root["backend"].toString(), "jack");
        // What the peer writes is our input, and the other way round.
        QCOMPARE(names(root["inputs"].toArray()), QStringList{peer.sourceName(0)});
        QCOMPARE(names(root["outputs"].toArray()), QStringList{peer.sinkName(0)});

        const ToolRun text = runTool({"-l"}, onJack());
        QCOMPARE(text.exitCode, 0);
        QVERIFY2(text.outText().startsWith("Backend: jack\n"), text.out.constData());
        QVERIFY2(text.outText().contains(
                     QRegularExpression("\nIN      1  \\{[0-9a-f-]{36}\\}  " +
                                        QRegularExpression::escape(peer.sourceName(0)) + "\n")),
                 text.out.constData());
        QVERIFY2(text.outText().contains(
                     QRegularExpression("\nOUT     1  \\{[0-9a-f-]{36}\\}  " +
                                        QRegularExpression::escape(peer.sinkName(0)) + "\n")),
                 text.out.constData());
    }

    void sendingAloneGetsEverythingThere()
    {
        JackPeer peer(QStringLiteral("tq3sink"), {}, {QStringLiteral("in")});
        QVERIFY(peer.isOpen());
        // Several buffers of the transport, sent without receiving: the tool ends as soon as
        // it has sent, and all of it must have reached the peer by then.
        QByteArray message(1, char(0xF0));
        for (int i = 0; i < 20000; ++i)
            message.append(char((i * 5 + 1) & 0x7F));
        message.append(char(0xF7));
        QTemporaryDir dir;
        const QString in = dir.filePath("big.syx");
        QVERIFY(writeFile(in, message));

        const ToolRun run = runTool({"-p", "tq3sink", "-s", in}, onJack());
        QCOMPARE(run.exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(peer.receivedByteCount(0), std::size_t(message.size()), 5000);
        QVERIFY(peer.receivedBytes(0) == message);
    }

    void roundTripThroughAPeer()
    {
        JackPeer peer(QStringLiteral("tq3echo"), {QStringLiteral("out")}, {QStringLiteral("in")});
        QVERIFY(peer.isOpen());
        // A System Exclusive message larger than a period's buffer and than an input buffer of
        // the transport, between two short messages.
        QByteArray message = QByteArray::fromHex("903C64") + QByteArray(1, char(0xF0));
        for (int i = 0; i < 6000; ++i)
            message.append(char((i * 11 + 3) & 0x7F));
        message += QByteArray::fromHex("F7803C40");
        QTemporaryDir dir;
        const QString out = dir.filePath("echo.syx");

        // "echo" names the peer's only port in each direction.
        QProcess tool;
        startTool(tool,
                  {"-p", "echo", "-S", QString::fromLatin1(message.toHex()), "-r", out, "-b",
                   QString::number(message.size()), "-t", "60"},
                  onJack());
        QTRY_COMPARE_WITH_TIMEOUT(peer.receivedByteCount(0), std::size_t(message.size()), 30000);
        QCOMPARE(peer.receivedBytes(0).toHex(' '), message.toHex(' '));
        peer.send(0, peer.received(0)); // back as it came, event for event
        const ToolRun run = finishTool(tool);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(readFile(out).toHex(' '), message.toHex(' '));
        QVERIFY2(run.err.contains("Received 3 messages (6008 bytes)"), run.err.constData());
    }

    // A device that paces its dump: 64 KiB in 512-byte events 5 ms apart arrives whole, every
    // time.
    void pacedDumpArrivesWhole()
    {
        JackPeer peer(clientName("tq3paced"), {QStringLiteral("out")}, {});
        QVERIFY(peer.isOpen());
        const QByteArray dump = sysexOfSize(65536, 31);
        const int framesApart = int(peer.sampleRate() * 5 / 1000);
        QTemporaryDir dir;
        const int total = runs(5);
        Outcome outcome;
        for (int run = 1; run <= total;) {
            const QString file = dir.filePath(QStringLiteral("dump%1.syx").arg(run));
            QProcess tool;
            QVERIFY(startReceiving(tool, peer,
                                   {"-q", "-p", clientName("tq3paced"), "-r", file, "-b",
                                    QString::number(dump.size()), "-t", "3"}));
            const int late = peer.xruns();
            peer.send(0, pieces(dump, 512), framesApart);
            const ToolRun result = finishTool(tool);
            if (outcome.add(run, result, readFile(file), dump, peer.xruns() != late, total))
                ++run;
        }
        outcome.verify(total);
    }

    // 1 MiB out to a client that echoes it in the same period, and back, byte for byte.
    void megabyteThroughAnEcho()
    {
        JackPeer peer(clientName("tq3echo"), {QStringLiteral("out")}, {QStringLiteral("in")});
        QVERIFY(peer.isOpen());
        peer.echo(0, 0);
        const QByteArray dump = sysexOfSize(1 << 20, 32);
        QTemporaryDir dir;
        const QString sent = dir.filePath(QStringLiteral("sent.syx"));
        QVERIFY(writeFile(sent, dump));
        const int total = runs(3);
        Outcome outcome;
        for (int run = 1; run <= total;) {
            const QString back = dir.filePath(QStringLiteral("back%1.syx").arg(run));
            const int late = peer.xruns();
            const ToolRun result = runTool({"-q", "-p", clientName("tq3echo"), "-s", sent, "-r",
                                            back, "-b", QString::number(dump.size()), "-t", "5"},
                                           onJack());
            if (outcome.add(run, result, readFile(back), dump, peer.xruns() != late, total))
                ++run;
        }
        QVERIFY(!peer.overflowed(0));
        outcome.verify(total);
    }

    // With --virtual the tool makes its own ports, which another client connects: it waits for
    // that client before it sends, and what comes back (1 MiB through an echo) is written whole.
    void ownPortsThatAnotherClientConnects()
    {
        JackPeer peer(clientName("tq3virtpeer"), {QStringLiteral("out")}, {QStringLiteral("in")});
        QVERIFY(peer.isOpen());
        peer.echo(0, 0);
        const QString client = clientName("tq3virt");
        const QByteArray dump = sysexOfSize(1 << 20, 33);
        QTemporaryDir dir;
        const QString sent = dir.filePath(QStringLiteral("sent.syx"));
        const QString back = dir.filePath(QStringLiteral("back.syx"));
        QVERIFY(writeFile(sent, dump));
        QProcessEnvironment environment = onJack();
        environment.insert(QStringLiteral("TQ3_JACK_CLIENT_NAME"), client);
        QProcess tool;
        startTool(tool,
                  {"--virtual", "editor", "-s", sent, "-r", back, "-b",
                   QString::number(dump.size()), "-t", "60"},
                  environment);
        const QByteArray ourOut = (client + ":editor").toUtf8();
        const QByteArray ourIn = (client + " in:editor").toUtf8();
        QTRY_VERIFY_WITH_TIMEOUT(jack_port_by_name(peer.client(), ourOut.constData()) &&
                                     jack_port_by_name(peer.client(), ourIn.constData()),
                                 30000);
        QCOMPARE(jack_connect(peer.client(), peer.sourceName(0).toUtf8().constData(),
                              ourIn.constData()),
                 0);
        QTest::qWait(200); // nothing is sent before its way back is in place
        QCOMPARE(peer.receivedByteCount(0), std::size_t(0));
        QCOMPARE(jack_connect(peer.client(), ourOut.constData(),
                              peer.sinkName(0).toUtf8().constData()),
                 0);
        const ToolRun run = finishTool(tool);
        QVERIFY(run.finished);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY(readFile(back) == dump);
        QVERIFY2(run.errText().contains("Waiting for a program to connect to output port"),
                 run.err.constData());
        // Gone with the tool.
        QTRY_VERIFY(!jack_port_by_name(peer.client(), ourOut.constData()));
    }

    // The tool stops for a moment (as a process the system does not schedule) in the middle
    // of a dump: the server skips it for those periods, the dump is cut, and the tool says so
    // in one line, keeps no file and fails.
    void aCutDumpIsReported()
    {
        JackPeer peer(clientName("tq3cut"), {QStringLiteral("out")}, {});
        QVERIFY(peer.isOpen());
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("cut.syx"));
        QProcess tool;
        QVERIFY(
            startReceiving(tool, peer, {"-q", "-p", clientName("tq3cut"), "-r", file, "-t", "2"}));
        const QByteArray dump = sysexOfSize(1 << 20, 33);
        peer.send(0, pieces(dump, 512), int(peer.sampleRate() / 1000)); // 2 s, 1 ms apart
        QTRY_VERIFY_WITH_TIMEOUT(peer.written(0) > 200, 10000);
        ::kill(pid_t(tool.processId()), SIGSTOP);
        QThread::msleep(100);
        ::kill(pid_t(tool.processId()), SIGCONT);
        const ToolRun result = finishTool(tool);
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 1);
        const QStringList lines = result.errText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith(QLatin1String("tq3midi: lost 1 message, ")) &&
                     lines[0].contains(QLatin1String(" bytes: the JACK server skipped periods")),
                 qPrintable(lines[0]));
        QVERIFY(!QFile::exists(file));
    }

    // Notes stream in, 16 a period, and the tool stops for a moment: what the peer wrote in
    // the periods it missed is gone, and the tool says so in one line and fails.
    void notesLostInSkippedPeriodsAreReported()
    {
        JackPeer peer(clientName("tq3notes"), {QStringLiteral("out")}, {});
        QVERIFY(peer.isOpen());
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("notes.syx"));
        QProcess tool;
        QVERIFY(startReceiving(tool, peer,
                               {"-q", "-p", clientName("tq3notes"), "-r", file, "-t", "2"}));
        QList<QByteArray> notes;
        for (int i = 0; i < 40000; ++i)
            notes << QByteArray::fromHex("90") + char(i & 0x7F) + char(0x40);
        peer.send(0, notes, 4); // 2.5 s at 48 kHz
        QTRY_VERIFY_WITH_TIMEOUT(peer.written(0) > 2000, 10000);
        ::kill(pid_t(tool.processId()), SIGSTOP);
        QThread::msleep(300);
        ::kill(pid_t(tool.processId()), SIGCONT);
        const ToolRun result = finishTool(tool);
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 1);
        const QStringList lines = result.errText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith(QLatin1String("tq3midi: lost ")) &&
                     lines[0].contains(QLatin1String(" messages: the JACK server skipped periods")),
                 qPrintable(lines[0]));
        QVERIFY(!QFile::exists(file));
    }

    void frozenServerEndsTheTool_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("freezeFirst"); // else once the tool listens
        QTest::newRow("-l") << QStringList{"-l"} << true;
        QTest::newRow("-d -t 1") << QStringList{"-p", "tq3frozen", "-d", "-t", "1"} << false;
    }

    // The server stops (SIGSTOP) and stays so: the tool gives up on it in a bounded time and
    // says so in one line, instead of waiting as long as the server is stopped.
    void frozenServerEndsTheTool()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, freezeFirst);
        JackPeer peer(clientName("tq3frozen"), {QStringLiteral("out")}, {});
        QVERIFY(peer.isOpen());
        QProcess tool;
        if (freezeFirst) {
            m_server.signal(SIGSTOP);
            startTool(tool, arguments, onJack());
        } else {
            QVERIFY(startReceiving(tool, peer, arguments));
            m_server.signal(SIGSTOP);
        }
        const ToolRun run = finishTool(tool, 30000);
        m_server.signal(SIGCONT);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 1);
        const QStringList lines = run.errText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY2(!lines.isEmpty() && lines.last().startsWith(QLatin1String("tq3midi: ")) &&
                     lines.last().contains(QLatin1String("does not answer")),
                 run.err.constData());
        // The server goes on (once it has dealt with the client that left while it was
        // stopped), and serves the next run.
        QTRY_VERIFY_WITH_TIMEOUT(m_server.answers(), 30000);
        const ToolRun again = runTool({"-l"}, onJack(), 30000);
        QVERIFY2(again.exitCode == 0, again.err.constData());
    }

    // -l --watch while a peer's client closes, and then while the server goes and comes
    // back: each change shows, the "-" lines once the ports have left, the "+" lines once
    // the new server's ports are there.
    void watchFollowsPeersAndTheServer()
    {
        auto first = std::make_unique<JackPeer>(clientName("tq3first"),
                                                QStringList{QStringLiteral("out")}, QStringList{});
        QVERIFY(first->isOpen());
        const QString firstPort = first->sourceName(0);
        QProcess tool;
        startTool(tool, {"-l", "--watch"}, onJack());
        QByteArray shown;
        const auto waitFor = [&](const QRegularExpression& line) {
            while (!QString::fromUtf8(shown).contains(line)) {
                if (!tool.waitForReadyRead(30000))
                    return false;
                shown += tool.readAllStandardOutput();
            }
            return true;
        };
        const auto row = [](const char* sign, const QString& port) {
            return QRegularExpression(QStringLiteral("(^|\n)%1IN      1  \\{[0-9a-f-]{36}\\}  %2\n")
                                          .arg(QRegularExpression::escape(QLatin1String(sign)),
                                               QRegularExpression::escape(port)));
        };
        QVERIFY2(waitFor(row("", firstPort)), shown.constData());

        first.reset(); // the client closes, its port with it
        QVERIFY2(waitFor(row("- ", firstPort)), shown.constData());

        m_server.stop();
        QString why;
        QVERIFY2(m_server.start(&why), qPrintable(why));
        JackPeer second(clientName("tq3second"), {QStringLiteral("out")}, {});
        QVERIFY(second.isOpen());
        QVERIFY2(waitFor(row("+ ", second.sourceName(0))), shown.constData());

        QVERIFY(signalTool(tool, SIGINT));
        const ToolRun run = finishTool(tool, 30000);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 0);
    }

    void peerThatLeavesEndsTheDump_data()
    {
        QTest::addColumn<int>("dumpSize");
        QTest::newRow("nothing sent") << 0;
        QTest::newRow("after a whole dump") << 4096;
    }

    void peerThatLeavesEndsTheDump()
    {
        // Without a time-out the tool would wait for good; the peer's client closing ends it,
        // as a failure. A dump that had arrived whole before is still the user's: it is kept.
        QFETCH(int, dumpSize);
        std::optional<JackPeer> peer(std::in_place, clientName("tq3leaving"),
                                     QStringList{QStringLiteral("out")}, QStringList{});
        QVERIFY(peer->isOpen());
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("left.syx"));
        QProcess tool;
        QVERIFY(startReceiving(tool, *peer, {"-p", "leaving", "-d", "-r", file}));
        const QByteArray dump = dumpSize > 0 ? sysexOfSize(dumpSize, 7) : QByteArray();
        if (!dump.isEmpty()) {
            peer->send(0, pieces(dump, 512));
            // The hex dump's line ends with the message's F7 once the tool has it whole.
            QByteArray shown;
            while (!shown.contains("F7\n") && tool.waitForReadyRead(30000))
                shown += tool.readAllStandardOutput();
            QVERIFY2(shown.contains("F7\n"), shown.constData());
        }
        peer.reset();
        const ToolRun run = finishTool(tool, 30000);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.errText().contains("went away"), run.err.constData());
        if (dump.isEmpty()) {
            QVERIFY(!QFile::exists(file));
        } else {
            QVERIFY2(run.errText().contains(
                         "; wrote the 1 message (4096 bytes) that had arrived whole to "),
                     run.err.constData());
            QCOMPARE(readFile(file), dump);
        }
    }
};

QTEST_GUILESS_MAIN(tst_ToolJack)
#include "tst_jack.moc"
