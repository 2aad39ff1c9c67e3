// The JACK server going away under open devices, and coming back. The test runs a server of its
// own, so stopping it touches no other test.

#include "JackPeer.h"
#include "JackTestData.h"
#include "JackTestServer.h"
#include "RecordingSink.h"

#include "platform/backends/Backends_p.h"
#include "platform/winmm/winmm.h"

#include <QTest>
#include <QThread>

#include <atomic>
#include <thread>

using namespace tq3::backend;

// Takes one backend through the loss and return of its server. The slots depend on their order:
// the first expects creation to fail while no server answers, the second starts the server,
// creates the backend and stops the server in the middle of a send, and the third starts the
// server again and expects the same backend object to work. That is why backend_ is a member and
// is released only in cleanupTestCase.
class TestJackShutdown : public QObject
{
    Q_OBJECT

    JackTestServer server_{QStringLiteral("shutdown")};
    std::unique_ptr<IBackend> backend_;

private slots:
    void initTestCase()
    {
        if (!JackTestServer::jackdInstalled())
            QSKIP("jackd is not installed: the JACK backend cannot be tested");
        nameOurClient();
    }

    void cleanupTestCase() { backend_.reset(); }

    void missingServerIsReported()
    {
        qputenv("JACK_DEFAULT_SERVER", "tq3-shutdown-none"); // no server ever runs by this name
        QString error;
        // Failure is a null backend plus a text, and that text must name the server that was
        // looked for.
        QVERIFY(!createJackBackend(&error));
        QVERIFY2(error.contains(QLatin1String("no JACK server")), qPrintable(error));
        QVERIFY2(error.contains(QLatin1String("tq3-shutdown-none")), qPrintable(error));
    }

    void serverStoppingUnderOpenPorts()
    {
        QString why;
        QVERIFY2(server_.start(&why), qPrintable(why));
        backend_ = createJackBackend(&why);
        QVERIFY2(backend_, qPrintable(why));
        auto peer =
            std::make_unique<JackPeer>(clientName("tq3peer"), QStringList{QStringLiteral("src")},
                                       QStringList{QStringLiteral("dst")});
        QVERIFY(peer->isOpen());
        RecordingSink sink;
        std::unique_ptr<IInputPort> in;
        std::unique_ptr<IOutputPort> out;
        // The comma operator calls inputNames() first and discards its result; the device number
        // passed on is the one deviceIndex() gives afterwards.
        QCOMPARE(
            backend_->openInput(
                (backend_->inputNames(), peer->deviceIndex(peer->sourceName(0), true)), &sink, &in),
            MMSYSERR_NOERROR);
        QCOMPARE(backend_->openOutput(
                     (backend_->outputNames(), peer->deviceIndex(peer->sinkName(0), false)), &out),
                 MMSYSERR_NOERROR);

        // A long send is under way when the server goes.
        const QByteArray huge = sysex(32 << 20);
        // Starts at a value that is not the expected result, so the wait below ends only once
        // send() has returned its code.
        std::atomic<unsigned> result{~0u};
        // send() is still busy with the 32 MiB message when the server stops, so it needs a thread
        // of its own. The lambda holds references to locals, which have to outlive the thread.
        std::thread sender([&] { result = out->send(data(huge), std::size_t(huge.size())); });
        // Polls for at least 10 s (20000 times 500 µs) until 1000 bytes have reached the peer,
        // which shows that the send is really under way before the server is stopped.
        for (int i = 0; i < 20000 && peer->receivedByteCount(0) < 1000; ++i)
            QThread::usleep(500);
        QVERIFY(peer->receivedByteCount(0) >= 1000);
        server_.stop();

        QTRY_COMPARE_WITH_TIMEOUT(result.load(), MMSYSERR_NODRIVER, 10000);
        sender.join();
        QTRY_VERIFY(sink.hasFailed());
        QCOMPARE(out->send(data(note(1)), 3), MMSYSERR_NODRIVER);
        // With the server gone the lists are empty rather than stale, and opening a port by number
        // reports the missing driver and leaves the pointer null.
        QVERIFY(backend_->inputNames().isEmpty());
        QVERIFY(backend_->outputNames().isEmpty());
        std::unique_ptr<IOutputPort> another;
        QCOMPARE(backend_->openOutput(0, &another), MMSYSERR_NODRIVER);
        QVERIFY(!another);
        // Closing on a dead server returns.
        in.reset();
        out.reset();
        peer.reset();
    }

    void comesBackWithTheServer()
    {
        // The backend comes from the previous slot; if that one failed early, there is nothing to
        // test here.
        QVERIFY(backend_);
        QString why;
        QVERIFY2(server_.start(&why), qPrintable(why));
        JackPeer peer(clientName("tq3peer"), {QStringLiteral("src")}, {QStringLiteral("dst")});
        QVERIFY(peer.isOpen());
        // Asks for the names again and again, for up to 10 s, because the backend may need time to
        // find the new server.
        QTRY_VERIFY_WITH_TIMEOUT(backend_->inputNames().contains(peer.sourceName(0)), 10000);

        RecordingSink sink;
        std::unique_ptr<IInputPort> in;
        std::unique_ptr<IOutputPort> out;
        QCOMPARE(
            backend_->openInput(
                (backend_->inputNames(), peer.deviceIndex(peer.sourceName(0), true)), &sink, &in),
            MMSYSERR_NOERROR);
        QCOMPARE(backend_->openOutput(
                     (backend_->outputNames(), peer.deviceIndex(peer.sinkName(0), false)), &out),
                 MMSYSERR_NOERROR);
        QCOMPARE(out->send(data(note(2)), 3), MMSYSERR_NOERROR);
        peer.send(0, {note(3)});
        QTRY_COMPARE(peer.received(0), QList{note(2)});
        QTRY_COMPARE(sink.pieces(), QList{note(3)});
    }
};

QTEST_GUILESS_MAIN(TestJackShutdown)
#include "tst_jackshutdown.moc"
