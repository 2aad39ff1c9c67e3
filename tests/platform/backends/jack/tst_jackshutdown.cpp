// The JACK server going away under open devices, and coming back. The test runs a server of its
// own, so stopping it touches no other test.

#include "JackPeer.h"
#include "JackTestData.h"
#include "JackTestServer.h"
#include "RecordingSink.h"

#include "platform/backends/BackendTable_p.h"
#include "win32api/Win32Api_p.h"

#include <QCoreApplication>
#include <QFile>
#include <QTest>
#include <QThread>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

#include <unistd.h>

using namespace tq3::backend;

class tst_JackShutdown : public QObject
{
    Q_OBJECT

    JackTestServer m_server{QStringLiteral("shutdown")};
    std::unique_ptr<IBackend> m_backend;

    // The server started again and a new backend on it, whatever the test before left.
    void startAfresh()
    {
        m_backend.reset();
        m_server.stop();
        QString why;
        QVERIFY2(m_server.start(&why), qPrintable(why));
        m_backend = createJackBackend(tq3::platform::Settings::fromEnvironment(), &why);
        QVERIFY2(m_backend, qPrintable(why));
    }

private slots:
    void initTestCase()
    {
        TQ3_REQUIRE_JACKD("the JACK backend cannot be tested");
        nameOurClient();
    }

    void cleanupTestCase() { m_backend.reset(); }

    void missingServerIsReported()
    {
        qputenv("JACK_DEFAULT_SERVER", "tq3-shutdown-none"); // no server ever runs by this name
        QString error;
        QVERIFY(!createJackBackend(tq3::platform::Settings::fromEnvironment(), &error));
        QVERIFY2(error.contains(QLatin1String("no JACK server")), qPrintable(error));
        QVERIFY2(error.contains(QLatin1String("tq3-shutdown-none")), qPrintable(error));
    }

    void serverStoppingUnderOpenPorts()
    {
        QString why;
        QVERIFY2(m_server.start(&why), qPrintable(why));
        m_backend = createJackBackend(tq3::platform::Settings::fromEnvironment(), &why);
        QVERIFY2(m_backend, qPrintable(why));
        auto peer =
            std::make_unique<JackPeer>(clientName("tq3peer"), QStringList{QStringLiteral("src")},
                                       QStringList{QStringLiteral("dst")});
        QVERIFY(peer->isOpen());
        RecordingSink sink;
        std::unique_ptr<IInputPort> in;
        std::unique_ptr<IOutputPort> out;
        QCOMPARE(m_backend->openInput(
                     (m_backend->inputNames(), peer->deviceIndex(peer->sourceName(0), true)), &sink,
                     &in),
                 MMSYSERR_NOERROR);
        QCOMPARE(m_backend->openOutput(
                     (m_backend->outputNames(), peer->deviceIndex(peer->sinkName(0), false)), &out),
                 MMSYSERR_NOERROR);

        // A long send is under way when the server goes.
        const QByteArray huge = sysexOfSize(32 << 20);
        std::atomic<unsigned> result{~0u};
        std::thread sender([&] { result = out->send(data(huge), std::size_t(huge.size())); });
        for (int i = 0; i < 20000 && peer->receivedByteCount(0) < 1000; ++i)
            QThread::usleep(500);
        QVERIFY(peer->receivedByteCount(0) >= 1000);
        m_server.stop();

        QTRY_COMPARE_WITH_TIMEOUT(result.load(), MMSYSERR_NODRIVER, 10000);
        sender.join();
        QTRY_VERIFY(sink.hasFailed());
        QCOMPARE(out->send(data(note(1)), 3), MMSYSERR_NODRIVER);
        QVERIFY(m_backend->inputNames().isEmpty());
        QVERIFY(m_backend->outputNames().isEmpty());
        std::unique_ptr<IOutputPort> another;
        QCOMPARE(m_backend->openOutput(0, &another), MMSYSERR_NODRIVER);
        QVERIFY(!another);
        // Closing on a dead server returns.
        in.reset();
        out.reset();
        peer.reset();
    }

    void comesBackWithTheServer()
    {
        QVERIFY(m_backend);
        QString why;
        QVERIFY2(m_server.start(&why), qPrintable(why));
        JackPeer peer(clientName("tq3peer"), {QStringLiteral("src")}, {QStringLiteral("dst")});
        QVERIFY(peer.isOpen());
        QTRY_VERIFY_WITH_TIMEOUT(m_backend->inputNames().contains(peer.sourceName(0)), 10000);

        RecordingSink sink;
        std::unique_ptr<IInputPort> in;
        std::unique_ptr<IOutputPort> out;
        QCOMPARE(
            m_backend->openInput(
                (m_backend->inputNames(), peer.deviceIndex(peer.sourceName(0), true)), &sink, &in),
            MMSYSERR_NOERROR);
        QCOMPARE(m_backend->openOutput(
                     (m_backend->outputNames(), peer.deviceIndex(peer.sinkName(0), false)), &out),
                 MMSYSERR_NOERROR);
        QCOMPARE(out->send(data(note(2)), 3), MMSYSERR_NOERROR);
        peer.send(0, {note(3)});
        QTRY_COMPARE(peer.received(0), QList{note(2)});
        QTRY_COMPARE(sink.pieces(), QList{note(3)});
    }

    // A server that freezes (stopped, hung) while a long send waits for room: the send gives
    // up once nothing has moved for a while, instead of waiting for good.
    void frozenServerFailsTheSend()
    {
        startAfresh();
        if (QTest::currentTestFailed())
            return;
        JackPeer peer(clientName("tq3frozen"), {}, {QStringLiteral("dst")});
        QVERIFY(peer.isOpen());
        std::unique_ptr<IOutputPort> out;
        QCOMPARE(m_backend->openOutput(
                     (m_backend->outputNames(), peer.deviceIndex(peer.sinkName(0), false)), &out),
                 MMSYSERR_NOERROR);
        const QByteArray huge = sysexOfSize(32 << 20, 7);
        std::atomic<unsigned> result{~0u};
        std::thread sender([&] { result = out->send(data(huge), std::size_t(huge.size())); });
        for (int i = 0; i < 20000 && peer.receivedByteCount(0) < 1000; ++i)
            QThread::usleep(500);
        m_server.signal(SIGSTOP);
        // Well inside the server's own client time-out, so that it takes us back after.
        QTRY_VERIFY_WITH_TIMEOUT(result.load() != ~0u, 4000);
        m_server.signal(SIGCONT);
        sender.join();
        QCOMPARE(result.load(), MMSYSERR_ERROR);
        QVERIFY(peer.receivedByteCount(0) < std::size_t(huge.size()));
        out.reset();
    }

    // The server killed outright during a long send: that send and every later one fail.
    void killedServerFailsTheSends()
    {
        startAfresh();
        if (QTest::currentTestFailed())
            return;
        auto peer = std::make_unique<JackPeer>(clientName("tq3killed"), QStringList{},
                                               QStringList{QStringLiteral("dst")});
        QVERIFY(peer->isOpen());
        std::unique_ptr<IOutputPort> out;
        QCOMPARE(m_backend->openOutput(
                     (m_backend->outputNames(), peer->deviceIndex(peer->sinkName(0), false)), &out),
                 MMSYSERR_NOERROR);
        const QByteArray huge = sysexOfSize(32 << 20, 8);
        std::atomic<unsigned> result{~0u};
        std::thread sender([&] { result = out->send(data(huge), std::size_t(huge.size())); });
        for (int i = 0; i < 20000 && peer->receivedByteCount(0) < 1000; ++i)
            QThread::usleep(500);
        m_server.signal(SIGKILL);
        QTRY_VERIFY_WITH_TIMEOUT(result.load() != ~0u, 10000);
        sender.join();
        QVERIFY(result.load() != MMSYSERR_NOERROR);
        QCOMPARE(out->send(data(note(1)), 3), MMSYSERR_NODRIVER);
        QCOMPARE(out->send(data(huge), 4096), MMSYSERR_NODRIVER);
        out.reset();
        // A server of that name again: the backend works on it (and libjack frees the clients
        // that lost the old one, with their threads).
        QString why;
        QVERIFY2(m_server.start(&why), qPrintable(why));
        JackPeer again(clientName("tq3again"), {}, {QStringLiteral("dst")});
        QVERIFY(again.isOpen());
        // Only now that a client has opened in this process has libjack freed the peer's lost
        // one, and ended its threads, which wrote to the peer until the kill.
        peer.reset();
        QTRY_VERIFY_WITH_TIMEOUT(m_backend->outputNames().contains(again.sinkName(0)), 10000);
        QCOMPARE(m_backend->openOutput(
                     (m_backend->outputNames(), again.deviceIndex(again.sinkName(0), false)), &out),
                 MMSYSERR_NOERROR);
        QCOMPARE(out->send(data(note(2)), 3), MMSYSERR_NOERROR);
        QTRY_COMPARE(again.received(0), QList{note(2)});
        out.reset();
    }

    void serversOfTheTestKitLeaveTheRegistryAsFound_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("killed") << SIGKILL;
        QTest::newRow("frozen at the end") << SIGSTOP;
    }

    // JACK's registry has room for a few servers: one killed, or still frozen when its test
    // ends, must not keep an entry there after the test, nor the semaphores of its clients in
    // /dev/shm.
    void serversOfTheTestKitLeaveTheRegistryAsFound()
    {
        QFETCH(int, signal);
        QString name;
        {
            JackTestServer server(QStringLiteral("registry"));
            QString why;
            QVERIFY2(server.start(&why), qPrintable(why));
            name = server.name();
            QVERIFY(JackTestServer::registered(name));
            // What a client killed with its server leaves (libjack in this process would not
            // let go of such a client until another one opened).
            QFile left(QStringLiteral("/dev/shm/jack_sem.%1_%2_tq3left-%3")
                           .arg(getuid())
                           .arg(name)
                           .arg(QCoreApplication::applicationPid()));
            QVERIFY(left.open(QIODevice::WriteOnly));
            left.close();
            QVERIFY(JackTestServer::semaphores(name).contains(left.fileName()));
            server.signal(signal);
        }
        m_server.select(); // this test's clients back to its own server
        QVERIFY2(!JackTestServer::registered(name), qPrintable(name));
        const QStringList left = JackTestServer::semaphores(name);
        for (const QString& path : left) // not to be left by a failing run either
            QFile::remove(path);
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
    }
};

QTEST_GUILESS_MAIN(tst_JackShutdown)
#include "tst_jackshutdown.moc"
