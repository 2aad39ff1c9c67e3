// The JACK backend through its backend interface, against a peer client written on libjack.

#include "JackPeer.h"
#include "JackTestData.h"
#include "JackTestServer.h"
#include "RecordingSink.h"

#include "platform/backends/BackendTable_p.h"
#include "win32api/Win32Api_p.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QThread>

#include <jack/metadata.h>
#include <jack/midiport.h>

#include <atomic>
#include <functional>
#include <thread>

#include <unistd.h>

using namespace tq3::backend;

class tst_JackBackend : public QObject
{
    Q_OBJECT

    JackTestServer m_server{QStringLiteral("backend")};
    std::unique_ptr<IBackend> m_backend;

    // Lists (the backend opens index i of its last listing), then finds the port by full name.
    int inputIndex(const JackPeer& view, const QString& name)
    {
        m_backend->inputNames();
        return view.deviceIndex(name, true);
    }
    // A fresh backend's client name, as the peer's sink sees it once an output connects.
    QString connectedClient(const JackPeer& peer)
    {
        m_backend.reset();
        QString error;
        m_backend = createJackBackend(tq3::platform::Settings::fromEnvironment(), &error);
        if (!m_backend)
            return error;
        std::unique_ptr<IOutputPort> out;
        if (m_backend->openOutput(outputIndex(peer, peer.sinkName(0)), &out) != MMSYSERR_NOERROR)
            return QStringLiteral("no output");
        const QStringList connected = peer.connections(peer.sinkPort(0));
        return connected.size() == 1 ? connected[0].section(QLatin1Char(':'), 0, 0)
                                     : QStringLiteral("%1 connections").arg(connected.size());
    }

    int outputIndex(const JackPeer& view, const QString& name)
    {
        m_backend->outputNames();
        return view.deviceIndex(name, false);
    }

    // Real time on a shared machine: in a period that the server reports late (an xrun) JACK
    // may drop what clients wrote, before any client sees it. A transfer that went wrong while
    // the server reported xruns is done again (three times at most); one that went wrong
    // without any fails.
    struct Problems
    {
        QStringList found;
        void check(bool ok, const QString& what)
        {
            if (!ok)
                found << what;
        }
        // True when the attempt is over (passed, or failed for good).
        bool settle(const JackPeer& peer, int attempt) { return settle(peer.xruns(), attempt); }
        // With the xruns a peer that has gone since reported.
        bool settle(int xruns, int attempt)
        {
            if (found.isEmpty())
                return true;
            const QString what = found.join(QStringLiteral("; "));
            if (xruns == 0 || attempt == 3) {
                QTest::qFail(qPrintable(QStringLiteral("%1 (%2 xruns, attempt %3)")
                                            .arg(what)
                                            .arg(xruns)
                                            .arg(attempt)),
                             __FILE__, __LINE__);
                return true;
            }
            qWarning("%s, with %d xruns reported: again", qPrintable(what), xruns);
            return false;
        }
    };

    static void waitFor(const std::function<bool()>& condition, int milliseconds = 20000)
    {
        QDeadlineTimer deadline(milliseconds);
        while (!condition() && !deadline.hasExpired())
            QThread::msleep(5);
    }

private slots:
    void initTestCase()
    {
        TQ3_REQUIRE_JACKD("the JACK backend cannot be tested");
        nameOurClient();
        QString why;
        QVERIFY2(m_server.start(&why), qPrintable(why));
    }

    void init()
    {
        QString error;
        m_backend = createJackBackend(tq3::platform::Settings::fromEnvironment(), &error);
        QVERIFY2(m_backend, qPrintable(error));
        QCOMPARE(m_backend->name(), "jack");
    }

    void cleanup() { m_backend.reset(); }

    void listsOtherClientsPortsInNameOrder()
    {
        // Registered out of name order, in two clients.
        JackPeer b(clientName("tq3list_b"), {QStringLiteral("src_z"), QStringLiteral("src_a")},
                   {QStringLiteral("dst_m")});
        JackPeer a(clientName("tq3list_a"), {QStringLiteral("src_q")},
                   {QStringLiteral("dst_c"), QStringLiteral("dst_b")});
        QVERIFY(a.isOpen() && b.isOpen());
        const QStringList inputs = {a.sourceName(0), b.sourceName(1), b.sourceName(0)};
        const QStringList outputs = {a.sinkName(1), a.sinkName(0), b.sinkName(0)};
        QCOMPARE(m_backend->inputNames(), inputs);
        QCOMPARE(m_backend->outputNames(), outputs);

        // Ports of our own, in both directions, are not devices.
        RecordingSink sink;
        std::unique_ptr<IInputPort> in;
        std::unique_ptr<IOutputPort> out;
        QCOMPARE(m_backend->openInput(0, &sink, &in), MMSYSERR_NOERROR);
        QCOMPARE(m_backend->openOutput(0, &out), MMSYSERR_NOERROR);
        QCOMPARE(m_backend->inputNames(), inputs);
        QCOMPARE(m_backend->outputNames(), outputs);

        // Another backend object lists the same, in the same order.
        QString error;
        std::unique_ptr<IBackend> other =
            createJackBackend(tq3::platform::Settings::fromEnvironment(), &error);
        QVERIFY2(other, qPrintable(error));
        QCOMPARE(other->inputNames(), inputs);
        QCOMPARE(other->outputNames(), outputs);
    }

    void deviceName_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("alias");
        QTest::addColumn<QString>("pretty");
        QTest::addColumn<QString>("expected");
        const QString x30(30, QLatin1Char('x'));
        const QString clef = QString::fromUtf8("\xF0\x9D\x84\x9E"); // two UTF-16 units
        // An empty `expected`: the port's full name, cut.
        QTest::newRow("full name") << "synth"
                                   << ""
                                   << ""
                                   << "";
        QTest::newRow("alias") << "synth"
                               << "Alias Synth"
                               << ""
                               << "Alias Synth";
        QTest::newRow("pretty name before alias") << "synth"
                                                  << "Alias Synth"
                                                  << "Pretty Synth"
                                                  << "Pretty Synth";
        QTest::newRow("long full name") << "a_port_name_long_enough_to_cut"
                                        << ""
                                        << ""
                                        << "";
        QTest::newRow("long pretty name") << "synth"
                                          << "" << x30 + "yz" << x30 + "y";
        QTest::newRow("pair at the cut") << "synth"
                                         << "" << x30 + clef + "z" << x30;
        QTest::newRow("non-ASCII")
            << "synth"
            << "" << QString::fromUtf8("Süßer Synth ♪") << QString::fromUtf8("Süßer Synth ♪");
    }

    void deviceName()
    {
        QFETCH(QString, port);
        QFETCH(QString, alias);
        QFETCH(QString, pretty);
        QFETCH(QString, expected);
        JackPeer peer(clientName("tq3names"), {port}, {});
        QVERIFY(peer.isOpen());
        if (expected.isEmpty())
            expected = peer.sourceName(0).left(31);
        if (!alias.isEmpty())
            QCOMPARE(jack_port_set_alias(peer.sourcePort(0), alias.toUtf8().constData()), 0);
        // JACK keeps properties in one database for all its clients and servers: a call can
        // fail while another process uses it, so each is tried a few times.
        auto tryAFewTimes = [](const std::function<int()>& call) {
            for (int i = 0; i < 20; ++i) {
                if (call() == 0)
                    return true;
                QThread::msleep(10);
            }
            return false;
        };
        const jack_uuid_t subject = jack_port_uuid(peer.sourcePort(0));
        if (!pretty.isEmpty())
            QVERIFY(tryAFewTimes([&] {
                return jack_set_property(peer.client(), subject, JACK_METADATA_PRETTY_NAME,
                                         pretty.toUtf8().constData(), "text/plain");
            }));
        const QStringList names = m_backend->inputNames();
        // The property goes with the row: the next port of any server may get this port's
        // number again, and with it the name.
        if (!pretty.isEmpty() && !tryAFewTimes([&] {
                return jack_remove_property(peer.client(), subject, JACK_METADATA_PRETTY_NAME);
            }))
            qWarning("JACK kept the pretty name %s", qPrintable(pretty));
        QCOMPARE(names, QStringList{expected});
    }

    void openConnectsAndCloseDisconnects()
    {
        JackPeer peer(clientName("tq3conn"), {QStringLiteral("src")}, {QStringLiteral("dst")});
        QVERIFY(peer.isOpen());
        RecordingSink sink;
        std::unique_ptr<IInputPort> in;
        std::unique_ptr<IOutputPort> out;
        const int inputs = int(m_backend->inputNames().size());
        const int outputs = int(m_backend->outputNames().size());
        QCOMPARE(m_backend->openInput(inputs, &sink, &in), MMSYSERR_BADDEVICEID);
        QCOMPARE(m_backend->openInput(-1, &sink, &in), MMSYSERR_BADDEVICEID);
        QCOMPARE(m_backend->openOutput(outputs, &out), MMSYSERR_BADDEVICEID);
        QCOMPARE(m_backend->openInput(0, nullptr, &in), MMSYSERR_INVALPARAM);
        QVERIFY(!in && !out);

        QCOMPARE(m_backend->openInput(inputIndex(peer, peer.sourceName(0)), &sink, &in),
                 MMSYSERR_NOERROR);
        QCOMPARE(m_backend->openOutput(outputIndex(peer, peer.sinkName(0)), &out),
                 MMSYSERR_NOERROR);
        const QStringList fromSource = peer.connections(peer.sourcePort(0));
        const QStringList toSink = peer.connections(peer.sinkPort(0));
        QCOMPARE(fromSource.size(), 1);
        QCOMPARE(toSink.size(), 1);
        // Inputs and outputs on clients of their own: our output -> peer -> our input is no
        // cycle in the server's graph.
        QVERIFY2(fromSource[0].startsWith(ourInputClient() + ':'), qPrintable(fromSource[0]));
        QVERIFY2(toSink[0].startsWith(ourClient() + ':'), qPrintable(toSink[0]));

        in.reset();
        out.reset();
        QVERIFY(peer.connections(peer.sourcePort(0)).isEmpty());
        QVERIFY(peer.connections(peer.sinkPort(0)).isEmpty());
        QVERIFY(!jack_port_by_name(peer.client(), fromSource[0].toUtf8().constData()));
        QVERIFY(!jack_port_by_name(peer.client(), toSink[0].toUtf8().constData()));
    }

    void shortMessagesInOrder_data()
    {
        QTest::addColumn<bool>("toPeer");
        QTest::newRow("to the peer") << true;
        QTest::newRow("from the peer") << false;
    }

    // A burst far larger than one period's buffer: paced over periods, nothing dropped.
    void shortMessagesInOrder()
    {
        QFETCH(bool, toPeer);
        const QList<QByteArray> burst = notes(16000);
        for (int attempt = 1;; ++attempt) {
            JackPeer peer(clientName("tq3short"), {QStringLiteral("src")}, {QStringLiteral("dst")});
            QVERIFY(peer.isOpen());
            Problems problems;
            if (toPeer) {
                std::unique_ptr<IOutputPort> out;
                QCOMPARE(m_backend->openOutput(outputIndex(peer, peer.sinkName(0)), &out),
                         MMSYSERR_NOERROR);
                int failures = 0;
                for (const QByteArray& message : burst)
                    failures += out->send(data(message), 3) != MMSYSERR_NOERROR;
                QCOMPARE(failures, 0);
                waitFor([&] { return peer.receivedEventCount(0) >= std::size_t(burst.size()); });
                problems.check(peer.received(0) == burst, "the notes at the peer differ");
            } else {
                RecordingSink sink;
                std::unique_ptr<IInputPort> in;
                QCOMPARE(m_backend->openInput(inputIndex(peer, peer.sourceName(0)), &sink, &in),
                         MMSYSERR_NOERROR);
                peer.send(0, burst);
                waitFor([&] { return sink.pieceCount() >= burst.size(); });
                problems.check(sink.pieces() == burst, "the notes at our input differ");
            }
            if (problems.settle(peer, attempt))
                break;
        }
    }

    // JACK wants whole messages with their status byte and real time on its own.
    void sendsNormalisedEvents()
    {
        JackPeer peer(clientName("tq3norm"), {}, {QStringLiteral("dst")});
        QVERIFY(peer.isOpen());
        std::unique_ptr<IOutputPort> out;
        QCOMPARE(m_backend->openOutput(outputIndex(peer, peer.sinkName(0)), &out),
                 MMSYSERR_NOERROR);
        const QByteArray stream =
            QByteArray::fromHex("903c64 3e64 f8 f00102 f8 03f7 c507 f6 b0 07");
        QCOMPARE(out->send(data(stream), std::size_t(stream.size())), MMSYSERR_NOERROR);
        const QByteArray end = QByteArray::fromHex("64"); // completes the B0 07 left waiting
        QCOMPARE(out->send(data(end), 1), MMSYSERR_NOERROR);
        const QList<QByteArray> expected = {
            QByteArray::fromHex("903c64"), QByteArray::fromHex("903e64"),
            QByteArray::fromHex("f8"),     QByteArray::fromHex("f00102"),
            QByteArray::fromHex("f8"),     QByteArray::fromHex("03f7"),
            QByteArray::fromHex("c507"),   QByteArray::fromHex("f6"),
            QByteArray::fromHex("b00764")};
        QTRY_COMPARE(peer.receivedEventCount(0), std::size_t(expected.size()));
        QCOMPARE(peer.received(0), expected);
    }

    void sysexByteForByte_data()
    {
        QTest::addColumn<bool>("toPeer");
        QTest::addColumn<int>("size");
        // Sending: bytes per send() call (0: the whole message at once). Receiving: bytes per
        // event that the peer writes.
        QTest::addColumn<int>("piece");
        QTest::newRow("4 KiB to the peer") << true << 4096 << 0;
        QTest::newRow("64 KiB to the peer") << true << 65536 << 0;
        QTest::newRow("1 MiB to the peer") << true << (1 << 20) << 0;
        QTest::newRow("1 MiB to the peer in 4 KiB sends") << true << (1 << 20) << 4096;
        QTest::newRow("4 KiB from the peer") << false << 4096 << 4096;
        QTest::newRow("64 KiB from the peer") << false << 65536 << 16384;
        QTest::newRow("1 MiB from the peer") << false << (1 << 20) << 32000;
    }

    void sysexByteForByte()
    {
        QFETCH(bool, toPeer);
        QFETCH(int, size);
        QFETCH(int, piece);
        const QByteArray message = sysexOfSize(size, quint32(size + piece));
        for (int attempt = 1;; ++attempt) {
            JackPeer peer(clientName("tq3sysex"), {QStringLiteral("src")}, {QStringLiteral("dst")});
            QVERIFY(peer.isOpen());
            const std::size_t periodBuffer =
                jack_port_type_get_buffer_size(peer.client(), JACK_DEFAULT_MIDI_TYPE);
            Problems problems;
            if (toPeer) {
                std::unique_ptr<IOutputPort> out;
                QCOMPARE(m_backend->openOutput(outputIndex(peer, peer.sinkName(0)), &out),
                         MMSYSERR_NOERROR);
                const QList<QByteArray> sends = piece ? pieces(message, piece) : QList{message};
                for (const QByteArray& run : sends)
                    QCOMPARE(out->send(data(run), std::size_t(run.size())), MMSYSERR_NOERROR);
                // send() returns once its last byte is queued, and the queue holds a few
                // periods' worth (at most four, or 64 KiB): the rest has reached the peer (two
                // periods' slack for its own scheduling).
                const std::size_t atReturn = peer.receivedByteCount(0);
                const std::size_t queue = std::max<std::size_t>(4 * periodBuffer, 64 * 1024);
                problems.check(atReturn + queue + 2 * periodBuffer >= std::size_t(size),
                               QStringLiteral("%1 of %2 bytes there when send() returned")
                                   .arg(atReturn)
                                   .arg(size));
                waitFor([&] { return peer.receivedByteCount(0) >= std::size_t(size); });
                QVERIFY(!peer.overflowed(0));
                problems.check(peer.receivedBytes(0) == message,
                               QStringLiteral("%1 of %2 bytes at the peer, or other bytes")
                                   .arg(peer.receivedByteCount(0))
                                   .arg(size));
                const QList<QByteArray> events = peer.received(0);
                for (const QByteArray& event : events)
                    QVERIFY(std::size_t(event.size()) <= periodBuffer);
                if (std::size_t(size) < periodBuffer / 2 && !piece) // fits a period: one event
                    problems.check(events.size() == 1, "a message that fits came in pieces");
            } else {
                RecordingSink sink;
                std::unique_ptr<IInputPort> in;
                QCOMPARE(m_backend->openInput(inputIndex(peer, peer.sourceName(0)), &sink, &in),
                         MMSYSERR_NOERROR);
                const QList<QByteArray> sent = pieces(message, piece);
                peer.send(0, sent);
                waitFor([&] { return sink.byteCount() >= std::size_t(size); });
                // In pieces as large as they came.
                problems.check(sink.pieces() == sent,
                               QStringLiteral("%1 of %2 bytes at our input, or other bytes")
                                   .arg(sink.byteCount())
                                   .arg(size));
            }
            if (problems.settle(peer, attempt))
                break;
        }
    }

    void cancelEndsALongSend()
    {
        JackPeer peer(clientName("tq3cancel"), {}, {QStringLiteral("dst")});
        QVERIFY(peer.isOpen());
        std::unique_ptr<IOutputPort> out;
        QCOMPARE(m_backend->openOutput(outputIndex(peer, peer.sinkName(0)), &out),
                 MMSYSERR_NOERROR);
        QCOMPARE(out->send(data(note(1)), 3), MMSYSERR_NOERROR);

        // Large enough that it is still going out when the cancel comes.
        const QByteArray huge = sysexOfSize(32 << 20, 9);
        std::atomic<unsigned> result{~0u};
        std::thread sender([&] { result = out->send(data(huge), std::size_t(huge.size())); });
        for (int i = 0; i < 20000 && peer.receivedByteCount(0) < 1000; ++i)
            QThread::usleep(500);
        out->cancel();
        sender.join();
        QCOMPARE(result.load(), MMSYSERR_ERROR);

        // The port goes on working: what follows arrives whole, after the cut message.
        const QByteArray after = sysexOfSize(4096, 10);
        QCOMPARE(out->send(data(note(2)), 3), MMSYSERR_NOERROR);
        QCOMPARE(out->send(data(after), std::size_t(after.size())), MMSYSERR_NOERROR);
        QTRY_VERIFY_WITH_TIMEOUT(peer.received(0).endsWith(after), 10000);

        QList<QByteArray> events = peer.received(0);
        QCOMPARE(events.takeFirst(), note(1));
        QCOMPARE(events.takeLast(), after);
        QCOMPARE(events.takeLast(), note(2));
        const QByteArray cut = events.join();
        QVERIFY(cut.size() >= 1000);
        QVERIFY(cut.size() < huge.size());
        QCOMPARE(cut, huge.left(cut.size()));
    }

    // A sink that does not keep up makes the backend drop input (the real-time thread cannot
    // wait), but never splice: what is delivered of a message is its beginning, also when the
    // sink catches up while the rest is still coming, and the next message comes whole.
    void slowSinkLosesTailsNotOrder()
    {
        JackPeer peer(clientName("tq3slow"), {QStringLiteral("src")}, {});
        QVERIFY(peer.isOpen());
        RecordingSink sink;
        std::unique_ptr<IInputPort> in;
        QCOMPARE(m_backend->openInput(inputIndex(peer, peer.sourceName(0)), &sink, &in),
                 MMSYSERR_NOERROR);
        sink.hold();
        const int xruns = peer.xruns();
        const QList<QByteArray> flood = pieces(sysexOfSize(12 << 20, 11), 32000);
        peer.send(0, flood);
        // Past what the backend can keep for a stalled sink (4 MiB), well before the end.
        QTRY_VERIFY_WITH_TIMEOUT(peer.written(0) > (5 << 20) / 32000, 20000);
        QVERIFY(!peer.sent(0));
        sink.release();
        QTRY_VERIFY_WITH_TIMEOUT(peer.sent(0), 20000);

        const QList<QByteArray> after = QList{note(3)} + pieces(sysexOfSize(65536, 12), 16384);
        peer.send(0, after);
        QTRY_VERIFY_WITH_TIMEOUT(sink.lastPieceIs(after.last()), 10000);
        QList<QByteArray> got = sink.pieces();
        QVERIFY(got.size() >= after.size());
        QCOMPARE(got.mid(got.size() - after.size()), after);
        got.resize(got.size() - after.size());
        QVERIFY(!got.isEmpty());
        QVERIFY(got.size() < flood.size());
        QCOMPARE(got, flood.mid(0, got.size()));

        // Nothing lost silently: the sink heard that the message was cut, and (when no period
        // was late meanwhile, which cuts it too) why, and every byte of it that did not come.
        const auto losses = sink.losses();
        QVERIFY(!losses.empty());
        QVERIFY(losses.front().cut);
        std::uint64_t messages = 0;
        for (const auto& loss : losses)
            messages += loss.messages;
        QCOMPARE(messages, 0u); // the one message reaches the sink cut, not lost whole
        if (peer.xruns() == xruns) {
            QVERIFY2(losses.front().reason.contains(QLatin1String("buffer was full")),
                     qPrintable(losses.front().reason));
            QCOMPARE(sink.lostBytes(),
                     std::uint64_t(12 << 20) - std::uint64_t(got.join().size()));
        }
    }

    void skippedPeriodCutsTheMessage_data()
    {
        QTest::addColumn<int>("stallAfter"); // the piece that goes out in the skipped period
        QTest::newRow("a piece in the middle") << 50;
        QTest::newRow("the start") << 0;
    }

    // A client upstream overruns its period, and the server skips the clients after it: what it
    // wrote in that period never reaches us. The rest of the message that lost a piece is
    // dropped, never delivered spliced around the hole, nor without its start; what follows
    // comes whole.
    void skippedPeriodCutsTheMessage()
    {
        QFETCH(int, stallAfter);
        // The sanitizer builds' slow process callbacks make the server run us twice on a period
        // now and then, and the input then passes that period's events twice (a fault of its
        // own, which the other row shows as well): one row of it is enough there.
        if (stallAfter == 0 && qEnvironmentVariableIntValue("TQ3_JACK_TEST_PERIOD") > 64)
            QSKIP("the start's row runs with the ordinary build's periods");
        JackPeer peer(clientName("tq3stall"), {QStringLiteral("src")}, {});
        QVERIFY(peer.isOpen());
        const QList<QByteArray> sent = pieces(sysexOfSize(200 * 1000, 21), 1000);
        const QList<QByteArray> after = {note(9), sysexOfSize(4096, 22)};
        for (int attempt = 1;; ++attempt) {
            RecordingSink sink;
            std::unique_ptr<IInputPort> in;
            QCOMPARE(m_backend->openInput(inputIndex(peer, peer.sourceName(0)), &sink, &in),
                     MMSYSERR_NOERROR);
            const int xruns = peer.xruns();
            peer.stallAfter(0, stallAfter, 30);
            peer.send(0, sent + after);
            waitFor([&] { return sink.lastPieceIs(after.last()); });
            QList<QByteArray> got = sink.pieces();
            const bool followed =
                got.size() >= after.size() && got.mid(got.size() - after.size()) == after;
            if (followed) {
                // How far it got whole: never spliced, never without its start.
                got.resize(got.size() - after.size());
                QVERIFY2(got.size() <= sent.size(),
                         qPrintable(QStringLiteral("%1 pieces before what follows, the first of %2 "
                                                   "bytes")
                                        .arg(got.size())
                                        .arg(got.value(0).size())));
                QCOMPARE(got, sent.mid(0, got.size()));
            }
            // A loaded machine skips more periods than the stall, and one of them may take what
            // follows, or the start of the message that the stall was to cut: then the whole
            // attempt is made again.
            Problems problems;
            problems.check(followed,
                           QStringLiteral("what follows the cut message did not come whole"));
            const bool whole = got.size() == sent.size(); // a server that waits for late clients
            if (followed && !whole)
                problems.check(stallAfter == 0 ? got.isEmpty() : !got.isEmpty(),
                               QStringLiteral("%1 pieces of the message came, then the cut")
                                   .arg(got.size()));
            if (!problems.settle(peer.xruns() - xruns, attempt))
                continue;
            if (!problems.found.isEmpty())
                return;
            // The sink heard of the cut, once, and why. Periods skipped while no message was
            // under way (before it began, say) are reported as messages that may have been lost
            // in them, for the same reason.
            const auto losses = sink.losses();
            int cuts = 0;
            for (const auto& loss : losses) {
                cuts += loss.cut;
                QCOMPARE(loss.reason, QStringLiteral("the JACK server skipped periods"));
            }
            QCOMPARE(cuts, !got.isEmpty() && !whole ? 1 : 0);
            // Its size is not known: the server may also have run us twice on one period. A
            // message whose start never came is dropped as its pieces come, and they are told.
            if (got.isEmpty())
                QVERIFY(sink.lostBytes() > 0);
            break;
        }
    }

    void peerGoneFailsItsDevices()
    {
        auto peer =
            std::make_unique<JackPeer>(clientName("tq3gone"), QStringList{QStringLiteral("src")},
                                       QStringList{QStringLiteral("dst")});
        QVERIFY(peer->isOpen());
        RecordingSink sink;
        std::unique_ptr<IInputPort> in;
        std::unique_ptr<IOutputPort> out;
        QCOMPARE(m_backend->openInput(inputIndex(*peer, peer->sourceName(0)), &sink, &in),
                 MMSYSERR_NOERROR);
        QCOMPARE(m_backend->openOutput(outputIndex(*peer, peer->sinkName(0)), &out),
                 MMSYSERR_NOERROR);
        QCOMPARE(out->send(data(note(4)), 3), MMSYSERR_NOERROR);

        peer.reset();
        QTRY_VERIFY(sink.hasFailed());
        QTRY_COMPARE(out->send(data(note(5)), 3), MMSYSERR_NODRIVER);
        const QByteArray message = sysexOfSize(4096);
        QCOMPARE(out->send(data(message), 4096), MMSYSERR_NODRIVER);
        QVERIFY(!m_backend->inputNames().contains(clientName("tq3gone") + ":src"));
        QVERIFY(!m_backend->outputNames().contains(clientName("tq3gone") + ":dst"));
    }

    void pumpPassesInputOnTheCallersThread_data()
    {
        QTest::addColumn<qulonglong>("budget");
        QTest::newRow("a record a call") << qulonglong(1);
        QTest::newRow("a record past the budget") << qulonglong(101);
        QTest::newRow("all at once") << qulonglong(SIZE_MAX);
    }

    // Switched to pump(), an input passes what arrives only there, on the thread that pumps:
    // whole records in arrival order, until a call's budget is reached; the device's end after
    // everything that came before it, once. notify() says when something waits.
    void pumpPassesInputOnTheCallersThread()
    {
        QFETCH(qulonglong, budget);
        // Counts its calls on any thread but `on`, and failed().
        struct PumpSink : RecordingSink
        {
            std::atomic<std::thread::id> on{std::this_thread::get_id()};
            std::atomic<int> elsewhere{0};
            std::atomic<int> failures{0};
            std::atomic<qsizetype> piecesAtFailure{-1};
            void receive(const std::uint8_t* bytes, std::size_t length, std::int64_t time) override
            {
                checkThread();
                RecordingSink::receive(bytes, length, time);
            }
            void failed() override
            {
                checkThread();
                piecesAtFailure = pieceCount();
                ++failures;
                RecordingSink::failed();
            }
            void checkThread()
            {
                if (std::this_thread::get_id() != on.load())
                    ++elsewhere;
            }
        };
        // Counts the notices into the atomic int it is given.
        const IInputPort::PumpNotify notify = [](void* context) {
            static_cast<std::atomic<int>*>(context)->fetch_add(1);
        };
        const QList<QByteArray> sysex = pieces(sysexOfSize(300, 31), 100);
        // Real time between a message's pieces; all of it fits one period's buffer, so that it
        // arrives at once.
        const QByteArray clock("\xF8", 1);
        const QList<QByteArray> burst = {note(2), sysex[0], clock, sysex[1], sysex[2], note(3)};
        const QList<QByteArray> tail = {note(4), sysexOfSize(200, 32)};

        for (int attempt = 1;; ++attempt) {
            auto peer = std::make_unique<JackPeer>(
                clientName("tq3pump"), QStringList{QStringLiteral("src")}, QStringList{});
            Problems problems;
            int xruns = 0;
            [&] {
                QVERIFY(peer->isOpen());
                PumpSink sink;
                std::atomic<int> notices{0};
                std::unique_ptr<IInputPort> in;
                QCOMPARE(m_backend->openInput(inputIndex(*peer, peer->sourceName(0)), &sink, &in),
                         MMSYSERR_NOERROR);
                // True once a notice came of the events sent.
                const auto arrive = [&](const QList<QByteArray>& events) {
                    const int before = notices;
                    peer->send(0, events);
                    waitFor([&] { return notices > before; });
                    problems.check(notices > before, "no notice of what was sent");
                    return notices > before;
                };

                // Until the switch, the port's own thread passes input on.
                peer->send(0, {note(1)});
                waitFor([&] { return sink.pieceCount() == 1; });
                problems.check(sink.pieceCount() == 1, "the first note did not arrive");
                if (!problems.found.isEmpty())
                    return;
                QCOMPARE(sink.pieces(), QList{note(1)});
                QCOMPARE(sink.elsewhere.load(), 1);
                // A period ran with the port open (noted at its end, which the note can outrun).
                waitFor([&] { return in->notifyingProcessor() >= 0; });
                const int processor = in->notifyingProcessor();
                QVERIFY2(processor >= 0 && processor < sysconf(_SC_NPROCESSORS_CONF),
                         qPrintable(QString::number(processor)));

                QVERIFY(in->deliverOnPump(notify, &notices));
                QCOMPARE(notices.load(), 1); // told at the switch, though nothing waits
                std::atomic<int> other{0};
                QVERIFY(!in->deliverOnPump(notify, &other));
                QCOMPARE(other.load(), 0);
                QVERIFY(!in->pump(budget));

                if (!arrive(burst))
                    return;
                QCOMPARE(sink.pieceCount(), 1); // notified, but nothing passed on unpumped
                QList<QByteArray> expected = {note(1)};
                for (qsizetype next = 0; next < burst.size();) {
                    const qsizetype from = next;
                    for (std::size_t bytes = 0; next < burst.size() && bytes < budget;)
                        bytes += std::size_t(burst[next++].size());
                    expected += burst.mid(from, next - from);
                    const bool more = in->pump(budget);
                    QCOMPARE(sink.pieces(), expected);
                    QCOMPARE(more, next < burst.size());
                }
                QCOMPARE(sink.elsewhere.load(), 1);

                // The device goes while input waits: notified, it waits still; pumped (on another
                // thread), it is passed on, and then the end, once.
                if (!arrive(tail))
                    return;
                const int beforeEnd = notices;
                xruns = peer->xruns();
                peer.reset();
                waitFor([&] { return in->lost() && notices > beforeEnd; });
                QVERIFY(in->lost());
                QVERIFY(notices > beforeEnd);
                QCOMPARE(sink.pieceCount(), expected.size());
                QCOMPARE(sink.failures.load(), 0);
                std::thread pumper([&] {
                    sink.on = std::this_thread::get_id();
                    for (int calls = 0; in->pump(budget) && calls < 100; ++calls) {
                    }
                });
                pumper.join();
                expected += tail;
                QCOMPARE(sink.pieces(), expected);
                QCOMPARE(sink.failures.load(), 1);
                QCOMPARE(sink.piecesAtFailure.load(), expected.size());
                QVERIFY(!in->pump(budget));
                QCOMPARE(sink.failures.load(), 1);
                QCOMPARE(sink.elsewhere.load(), 1);
            }();
            if (peer)
                xruns = peer->xruns();
            if (QTest::currentTestFailed() || problems.settle(xruns, attempt))
                return;
        }
    }

    // libjack runs a thread that the server wakes every period for each client of ours that has
    // a process callback: a direction's client has one only while a port of it is open (with
    // only an input open, the process wakes once a period, as RtMidi's does). The outputs'
    // client still lists and hears of other clients' ports meanwhile.
    void clientsRunOnlyWhilePortsAreOpen_data()
    {
        QTest::addColumn<bool>("inputs");
        QTest::newRow("outputs, an input open") << false;
        QTest::newRow("inputs, an output open") << true;
    }

    void clientsRunOnlyWhilePortsAreOpen()
    {
        QFETCH(bool, inputs);
        struct Changes : IBackendListener
        {
            std::atomic<int> count{0};
            void devicesChanged() override { ++count; }
        };
        static Changes changes; // JACK's notification threads may still call it at the end
        // Threads that have begun to exit (PF_EXITING) are left out: one that was joined a moment
        // ago may still be listed while the kernel finishes its exit, longer on a loaded machine.
        const auto threads = [] {
            const QDir tasks(QStringLiteral("/proc/self/task"));
            qsizetype live = 0;
            for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                QFile stat(tasks.filePath(tid + QStringLiteral("/stat")));
                if (!stat.open(QIODevice::ReadOnly))
                    continue; // gone meanwhile
                // After the name in parentheses: state ppid pgrp session tty_nr tpgid flags.
                const QByteArray line = stat.readAll();
                const QList<QByteArray> fields =
                    line.mid(line.lastIndexOf(')') + 2).split(' ');
                constexpr unsigned long kExiting = 0x4;
                if (fields.size() > 6 && !(fields[6].toULong() & kExiting))
                    ++live;
            }
            return live;
        };
        JackPeer peer(clientName("tq3idle"), {QStringLiteral("src0"), QStringLiteral("src1")},
                      {QStringLiteral("dst0"), QStringLiteral("dst1")});
        QVERIFY(peer.isOpen());
        RecordingSink sinks[3];
        std::unique_ptr<IInputPort> in[3];
        std::unique_ptr<IOutputPort> out[3];
        // Port i of the direction under test (2: of the other one).
        const auto open = [&](bool input, int i) {
            const int peerPort = i % 2;
            return input ? m_backend->openInput(inputIndex(peer, peer.sourceName(peerPort)),
                                                &sinks[i], &in[i])
                         : m_backend->openOutput(outputIndex(peer, peer.sinkName(peerPort)),
                                                 &out[i]);
        };
        QCOMPARE(open(!inputs, 2), MMSYSERR_NOERROR);
        if (inputs) { // the inputs' client comes with the first input, and stays
            QCOMPARE(open(true, 0), MMSYSERR_NOERROR);
            in[0].reset();
        }
        m_backend->setListener(&changes);
        // The library announces a port that left from a thread that starts with the first such
        // port of the process, whenever JACK's notice of it comes, and stays: have it before
        // counting.
        int arrived = 0;
        {
            const int before = changes.count;
            JackPeer gone(clientName("tq3idle_gone"), {}, {QStringLiteral("dst")});
            QVERIFY(gone.isOpen());
            QTRY_VERIFY_WITH_TIMEOUT(changes.count > before, 20000); // one notice for its port
            arrived = changes.count;
        }
        QTRY_VERIFY_WITH_TIMEOUT(changes.count > arrived, 20000); // and one as it left
        QByteArray sent;
        for (int round = 0; round < 2; ++round) {
            // A port costs its threads (if any); the first also costs its client's.
            const qsizetype none = threads();
            QCOMPARE(open(inputs, 0), MMSYSERR_NOERROR);
            const qsizetype one = threads();
            QCOMPARE(open(inputs, 1), MMSYSERR_NOERROR);
            const qsizetype two = threads();
            QCOMPARE((one - none) - (two - one), 1);

            const QByteArray n = note(round + 1);
            sent += n;
            if (inputs) {
                peer.send(0, {n});
                waitFor([&] { return sinks[0].joined() == sent; });
                QCOMPARE(sinks[0].joined(), sent);
            } else {
                const int xruns = peer.xruns();
                const qsizetype from = peer.receivedBytes(0).size();
                QCOMPARE(out[0]->send(reinterpret_cast<const std::uint8_t*>(n.constData()), 3),
                         MMSYSERR_NOERROR);
                waitFor([&] { return peer.receivedBytes(0).endsWith(n); });
                const QByteArray got = peer.receivedBytes(0).mid(from);
                // A client that misses a period (a sanitizer build runs slowly) leaves JACK its
                // port's buffer of the period before, which the peer then reads again: only
                // with periods reported late may the note come more than once.
                const bool repeatedOnly = got.size() % 3 == 0 && got == n.repeated(got.size() / 3);
                if (peer.xruns() == xruns || !repeatedOnly)
                    QCOMPARE(got, n);
                sent = peer.receivedBytes(0);
            }
            (inputs ? in[1].reset() : out[1].reset());
            QTRY_COMPARE_WITH_TIMEOUT(threads(), one, 20000);
            (inputs ? in[0].reset() : out[0].reset());
            QTRY_COMPARE_WITH_TIMEOUT(threads(), none, 20000);

            const int before = changes.count;
            const QString name = clientName(round ? "tq3idle_b" : "tq3idle_a");
            JackPeer other(name, {}, {QStringLiteral("dst")});
            QVERIFY(other.isOpen());
            waitFor([&] { return changes.count > before; });
            QVERIFY(changes.count > before);
            QVERIFY(m_backend->outputNames().contains(other.sinkName(0)));
        }
        m_backend->setListener(nullptr);
    }

    void oneNamedClientPerProcess()
    {
        JackPeer peer(clientName("tq3client"), {}, {QStringLiteral("dst")});
        QVERIFY(peer.isOpen());
        QString error;
        {
            std::unique_ptr<IBackend> second =
                createJackBackend(tq3::platform::Settings::fromEnvironment(), &error);
            QVERIFY2(second, qPrintable(error));
            std::unique_ptr<IOutputPort> first, other;
            QCOMPARE(m_backend->openOutput(outputIndex(peer, peer.sinkName(0)), &first),
                     MMSYSERR_NOERROR);
            second->outputNames();
            QCOMPARE(second->openOutput(peer.deviceIndex(peer.sinkName(0), false), &other),
                     MMSYSERR_NOERROR);
            const QStringList connected = peer.connections(peer.sinkPort(0));
            QCOMPARE(connected.size(), 2);
            for (const QString& port : connected) // a second client would be "<name>-01"
                QVERIFY2(port.startsWith(ourClient() + ':'), qPrintable(port));
        }
        // Once nothing holds the client, the next one takes the name configured then: the
        // variable's over the application's (set through the library, or the product given to
        // the port accessor), which is Qt's application name by default.
        const QByteArray configured = qgetenv("TQ3_JACK_CLIENT_NAME");
        qunsetenv("TQ3_JACK_CLIENT_NAME");
        QCOMPARE(connectedClient(peer), QCoreApplication::applicationName());
        tq3::platform::setClientName(clientName("Product"), false);
        QCOMPARE(connectedClient(peer), clientName("Product"));
        tq3::platform::setClientName(clientName("Editor"), true);
        tq3::platform::setClientName(clientName("Product"), false); // a default replaces nothing
        QCOMPARE(connectedClient(peer), clientName("Editor"));
        qputenv("TQ3_JACK_CLIENT_NAME", configured);
        QCOMPARE(connectedClient(peer), ourClient());
    }
};

QTEST_GUILESS_MAIN(tst_JackBackend)
#include "tst_jackbackend.moc"
