// tq3midi on the JACK backend, against another JACK client: it lists the client's ports, and
// what it sends there comes back to it when the client sends it back. The test runs a JACK
// server of its own (dummy driver), which the tool reaches through the inherited environment.

#include "JackPeer.h"
#include "JackTestServer.h"
#include "ToolRun.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

namespace {

QProcessEnvironment onJack()
{
    return toolEnvironment({{"TQ3_MIDI_BACKEND", "jack"}});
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
        if (!JackTestServer::jackdInstalled())
            QSKIP("jackd is not installed: tq3midi cannot be tried on JACK");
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
};

QTEST_GUILESS_MAIN(tst_ToolJack)
#include "tst_jack.moc"
