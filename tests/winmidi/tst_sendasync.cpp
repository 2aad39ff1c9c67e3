// Sending without waiting: order and wholeness under many senders, progress, cancel, pacing,
// the queue's bound, and the ends that close, release and a lost device bring.

#include "SendRecorder.h"
#include "WinMIDITestSupport.h"

#include <QTest>

#include <thread>

using namespace std::chrono_literals;

namespace {

// A System Exclusive message whose data bytes name its sender and its number, so that one cut
// into, or out of order, shows: F0 7D <thread> <number hi> <number lo> pattern... F7.
QByteArray taggedSysex(int thread, int number, qsizetype total)
{
    QByteArray m = sysexOfSize(total, thread * 1000 + number);
    m[1] = char(0x7D);
    m[2] = char(thread);
    m[3] = char((number >> 7) & 0x7F);
    m[4] = char(number & 0x7F);
    return m;
}

// The messages of a captured stream of whole System Exclusive and channel messages; an empty
// list if a System Exclusive message holds any other status byte (something came between).
QList<QByteArray> messagesOf(const QByteArray& stream)
{
    QList<QByteArray> out;
    for (qsizetype i = 0; i < stream.size();) {
        const auto b = static_cast<unsigned char>(stream[i]);
        if (b == 0xF0) {
            const qsizetype end = stream.indexOf(char(0xF7), i);
            if (end < 0)
                return {};
            for (qsizetype k = i + 1; k < end; ++k)
                if (static_cast<unsigned char>(stream[k]) >= 0x80)
                    return {};
            out.append(stream.mid(i, end + 1 - i));
            i = end + 1;
        } else {
            out.append(stream.mid(i, 3)); // the tests' channel messages are Note Ons
            i += 3;
        }
    }
    return out;
}

} // namespace

class tst_SendAsync : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // Outlives each test's transport, which reports to it until it ends.
        m_recorder = std::make_unique<SendRecorder>();
        QVERIFY(vm::reset());
        QVERIFY(vm::setCapture(kLoopbackId, true));
    }

    // Four threads queue banks and single messages while a fifth sends with outputData, System
    // Exclusive and notes: every message arrives whole, each thread's in its order.
    void manySendersInOrderAndWhole()
    {
        QVERIFY(vm::setRate(kLoopbackId, kFastBytesPerSecond));
        TransportPtr transport = makeTransport();
        QVERIFY(transport->openOutput(kLoopbackPort));
        SendRecorder& recorder = *m_recorder;
        transport->registerSendObserver(&recorder);

        constexpr int kThreads = 4, kSends = 12;
        QList<QList<quint64>> ids(kThreads);
        QList<QByteArray> expected[kThreads + 1];
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            QByteArray bank;
            for (int n = 0; n < kSends * 2; n += 2) {
                // Sizes around a piece and a buffer, and a bank of two.
                expected[t] << taggedSysex(t, n, 20 + 1500 * ((n + t) % 7))
                            << taggedSysex(t, n + 1, 9);
            }
            threads.emplace_back([&, t] {
                for (int n = 0; n < kSends * 2; n += 2) {
                    QString why;
                    const QByteArray two = expected[t][n] + expected[t][n + 1];
                    const quint64 id = transport->sendAsync(two, {}, &why);
                    QVERIFY2(id != 0, qPrintable(why));
                    ids[t].append(id);
                }
            });
        }
        for (int n = 0; n < 10; ++n)
            expected[kThreads] << taggedSysex(kThreads, n, 5000) << bytes({0x90, n, 0x40});
        for (const QByteArray& m : expected[kThreads])
            QVERIFY(transport->outputData(int(m.size()), m.constData()));
        for (std::thread& t : threads)
            t.join();

        for (const QList<quint64>& list : ids)
            for (quint64 id : list) {
                QVERIFY(recorder.waitEnd(id));
                QVERIFY2(recorder.end(id).ok, qPrintable(recorder.end(id).reason));
            }
        QTRY_VERIFY(outputIdle(stateOf(transport)));
        const QList<QByteArray> got = messagesOf(vm::captured(kLoopbackId));
        QVERIFY2(!got.isEmpty(), "something came between the bytes of a System Exclusive message");
        QList<QByteArray> byThread[kThreads + 1];
        for (const QByteArray& m : got) {
            const int t = static_cast<unsigned char>(m[0]) == 0xF0 ? int(m[2]) : kThreads;
            QVERIFY(t >= 0 && t <= kThreads);
            byThread[t].append(m);
        }
        for (int t = 0; t <= kThreads; ++t)
            QCOMPARE(byThread[t], expected[t]);
        QCOMPARE(transport->queuedSendBytes(), qsizetype(0));
    }

    // Progress never goes back, ends at the total, and comes before the send's end; sends end
    // in the order they were queued.
    // Where the output's pieces are not the sender's to choose (the application set them, or
    // the WinMM takes each buffer as a message), a queued message goes out as outputData sends
    // it.
    void outputPiecesApplyToQueuedSends_data()
    {
        QTest::addColumn<int>("pieceBytes");
        QTest::addColumn<bool>("wholeMessages");
        QTest::addColumn<QList<int>>("pieces");
        QTest::newRow("whole messages") << 0 << true << QList<int>{6000};
        QTest::newRow("2 KiB pieces") << 2048 << false << QList<int>{2048, 2048, 1904};
    }

    void outputPiecesApplyToQueuedSends()
    {
        QFETCH(int, pieceBytes);
        QFETCH(bool, wholeMessages);
        QFETCH(QList<int>, pieces);
        TransportPtr transport = makeTransport();
        TWinMIDITestAccess::state(transport.get())->wholeMessages = wholeMessages;
        QVERIFY(transport->setOutputPieces(pieceBytes));
        QVERIFY(transport->openOutput(kLoopbackPort));
        SendRecorder& recorder = *m_recorder;
        transport->registerSendObserver(&recorder);
        const QByteArray dump = sysexOfSize(6000);
        vm::clearSendRecords(kLoopbackId);
        const quint64 id = transport->sendAsync(dump);
        QVERIFY(recorder.waitEnd(id));
        QTRY_VERIFY(outputIdle(TWinMIDITestAccess::state(transport.get())));
        QCOMPARE(vm::captured(kLoopbackId), dump);
        QList<int> lengths;
        for (const vm::SendRecord& r : vm::sendRecords(kLoopbackId))
            lengths.append(int(r.length));
        QCOMPARE(lengths, pieces);
    }

    void progressReachesTheTotal()
    {
        QVERIFY(vm::setRate(kLoopbackId, 100000));
        TransportPtr transport = makeTransport();
        QVERIFY(transport->openOutput(kLoopbackPort));
        SendRecorder& recorder = *m_recorder;
        transport->registerSendObserver(&recorder);
        QByteArray bank;
        for (int i = 0; i < 20; ++i)
            bank += sysexOfSize(1200, i);
        bank += bytes({0x90, 0x3C, 0x40, 0x3E, 0x40}); // running status: two Note Ons
        const quint64 first = transport->sendAsync(bank);
        const quint64 second = transport->sendAsync(sysexOfSize(3000));
        QVERIFY(first != 0 && second != 0 && first != second);
        QVERIFY(recorder.waitEnd(second));

        QCOMPARE(recorder.endOrder(), (QList<quint64>{first, second}));
        for (quint64 id : {first, second}) {
            const qint64 total = id == first ? 20 * 1200 + 6 : 3000;
            const int messages = id == first ? 22 : 1;
            TMIDISendProgress last;
            bool ended = false;
            int reports = 0;
            for (const SendRecorder::Event& e : recorder.events()) {
                if (e.send != id)
                    continue;
                QVERIFY2(!ended, "progress after the end");
                if (e.end) {
                    ended = true;
                    continue;
                }
                ++reports;
                QCOMPARE(e.progress.bytesTotal, total);
                QCOMPARE(e.progress.messagesTotal, messages);
                QVERIFY(e.progress.bytesSent >= last.bytesSent);
                QVERIFY(e.progress.messagesSent >= last.messagesSent);
                last = e.progress;
            }
            QVERIFY(ended && reports > 0);
            QVERIFY(recorder.end(id).ok);
            QCOMPARE(last.bytesSent, total);
            QCOMPARE(last.messagesSent, messages);
        }
        // Running status went out written in full.
        QTRY_VERIFY(outputIdle(stateOf(transport)));
        QVERIFY(vm::captured(kLoopbackId).contains(bytes({0x90, 0x3C, 0x40, 0x90, 0x3E, 0x40})));
    }

    // However a send under way is ended, it stops inside its dump: what went out is a start of
    // the message and F7, so the device is left outside System Exclusive; nothing of the send
    // queued behind it goes out; both are reported cancelled.
    void endedInsideADump_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("cancelSend") << "cancel";
        QTest::newRow("cancelAllSends") << "cancelAll";
        QTest::newRow("closeOutput") << "close";
        QTest::newRow("openOutput again") << "reopen";
        QTest::newRow("Release") << "release";
    }

    void endedInsideADump()
    {
        QFETCH(QString, how);
        QVERIFY(vm::setRate(kLoopbackId, vm::kDinBytesPerSecond));
        TransportPtr transport = makeTransport();
        QVERIFY(transport->openOutput(kLoopbackPort));
        SendRecorder& recorder = *m_recorder;
        transport->registerSendObserver(&recorder);
        const QByteArray dump = sysexOfSize(64 * 1024);
        const quint64 id = transport->sendAsync(dump);
        const quint64 behind = transport->sendAsync(sysexOfSize(100, 7));
        QVERIFY(id && behind);
        QVERIFY(recorder.waitBytes(id, 1000));

        if (how == "cancel") {
            QVERIFY(transport->cancelSend(id));
            QVERIFY(!transport->cancelSend(id)); // already ending
            QVERIFY(transport->cancelSend(behind));
        } else if (how == "cancelAll") {
            transport->cancelAllSends();
        } else if (how == "close") {
            QCOMPARE(transport->closeOutput(), 0);
        } else if (how == "reopen") {
            QVERIFY(transport->openOutput(kLoopbackPort));
        } else {
            transport.reset(); // Release: ends them before it returns
            QVERIFY(recorder.waitEnd(id, 0ms) && recorder.waitEnd(behind, 0ms));
        }
        QVERIFY(recorder.waitEnd(id));
        QVERIFY(recorder.waitEnd(behind));
        for (quint64 send : {id, behind}) {
            QVERIFY(!recorder.end(send).ok);
            QCOMPARE(recorder.end(send).error, TMIDISendError::Cancelled);
            QVERIFY(recorder.end(send).reason.startsWith("cancelled"));
        }
        if (transport)
            QTRY_VERIFY(outputIdle(stateOf(transport)));
        const QByteArray wire = vm::captured(kLoopbackId);
        QVERIFY2(wire.size() > 1000 && wire.size() < dump.size(), qPrintable(QString::number(wire.size())));
        QCOMPARE(wire.back(), char(0xF7));
        QCOMPARE(wire.chopped(1), dump.left(wire.size() - 1));
        if (transport) {
            // And what comes next goes out as it should.
            vm::takeCaptured(kLoopbackId);
            if (!transport->openOutput(0))
                QVERIFY(transport->openOutput(kLoopbackPort));
            const quint64 next = transport->sendAsync(bytes({0x90, 0x3C, 0x40}));
            QVERIFY(recorder.waitEnd(next));
            QVERIFY(recorder.end(next).ok);
            QTRY_COMPARE(vm::captured(kLoopbackId), bytes({0x90, 0x3C, 0x40}));
            transport->unregisterSendObserver(&recorder);
        }
    }

    // A send cancelled before its turn sends nothing; one cancelled between messages of a bank
    // ends there, without an F7 of its own.
    void cancelledBeforeItsTurn()
    {
        TransportPtr transport = makeTransport();
        QVERIFY(transport->openOutput(kLoopbackPort));
        SendRecorder& recorder = *m_recorder;
        transport->registerSendObserver(&recorder);
        QVERIFY(vm::holdOutput(kLoopbackId));
        const quint64 first = transport->sendAsync(sysexOfSize(50, 1));
        const quint64 second = transport->sendAsync(sysexOfSize(50, 2) + sysexOfSize(60, 3));
        QVERIFY(transport->cancelSend(second));
        QVERIFY(recorder.waitEnd(second));
        QVERIFY(vm::releaseOutput(kLoopbackId));
        QVERIFY(recorder.waitEnd(first));
        QVERIFY(recorder.end(first).ok);
        QTRY_VERIFY(outputIdle(stateOf(transport)));
        QCOMPARE(vm::captured(kLoopbackId), sysexOfSize(50, 1));
        QVERIFY(!transport->cancelSend(first)); // over
        QVERIFY(!transport->cancelSend(12345));
    }

    // The pause and the rate hold the bytes back at least as long as asked (only the lower
    // bound is checked: a loaded machine is slower, never faster).
    void pacing_data()
    {
        QTest::addColumn<int>("pauseMs");
        QTest::addColumn<qint64>("bytesPerSecond");
        QTest::addColumn<qint64>("atLeastMs");
        // Four messages of 400 bytes, from the start of the first to that of the last: three
        // pauses, and at a rate three messages' time (the pause follows a message's time).
        QTest::newRow("pause 150 ms") << 150 << qint64(0) << qint64(3 * 150 - 50);
        QTest::newRow("2000 B/s") << 0 << qint64(2000) << qint64(1200 * 1000 / 2000 - 50);
        QTest::newRow("both") << 100 << qint64(4000) << qint64(3 * 100 + 1200 * 1000 / 4000 - 50);
    }

    void pacing()
    {
        QFETCH(int, pauseMs);
        QFETCH(qint64, bytesPerSecond);
        QFETCH(qint64, atLeastMs);
        TransportPtr transport = makeTransport();
        QVERIFY(transport->openOutput(kLoopbackPort));
        SendRecorder& recorder = *m_recorder;
        transport->registerSendObserver(&recorder);
        QByteArray bank;
        for (int i = 0; i < 4; ++i)
            bank += sysexOfSize(400, i);
        vm::clearSendRecords(kLoopbackId);
        const quint64 id = transport->sendAsync(bank, {pauseMs, bytesPerSecond});
        QVERIFY(recorder.waitEnd(id));
        QVERIFY(recorder.end(id).ok);
        QTRY_VERIFY(outputIdle(stateOf(transport)));
        const QList<vm::SendRecord> sends = vm::sendRecords(kLoopbackId);
        QVERIFY(sends.size() >= 4);
        const qint64 spanMs = (sends.last().startNs - sends.first().startNs) / 1000000;
        QVERIFY2(spanMs >= atLeastMs, qPrintable(QStringLiteral("%1 ms").arg(spanMs)));
        QCOMPARE(vm::captured(kLoopbackId), bank);
        if (bytesPerSecond > 0) // in pieces of a tenth of a second's worth, not whole messages
            for (const vm::SendRecord& r : sends)
                QVERIFY(qint64(r.length) <= bytesPerSecond / 10);
    }

    void refused_data()
    {
        QTest::addColumn<bool>("open");
        QTest::addColumn<QByteArray>("messages");
        QTest::addColumn<QString>("reason");
        QTest::newRow("nothing") << true << QByteArray() << "nothing to send";
        QTest::newRow("no output") << false << sysexOfSize(10) << "no output is open";
        QTest::newRow("no F7") << true << sysexOfSize(10).chopped(1) << "has no end (F7)";
        QTest::newRow("cut by a status") << true << sysexOfSize(10).chopped(1) + sysexOfSize(10)
                                         << "has no end (F7)";
        QTest::newRow("data without status") << true << bytes({0x3C, 0x40}) << "starts no MIDI";
        QTest::newRow("a stray F7") << true << bytes({0xF7}) << "starts no MIDI";
        QTest::newRow("Note On cut short") << true << bytes({0x90, 0x3C}) << "cut short";
    }

    void refused()
    {
        QFETCH(bool, open);
        QFETCH(QByteArray, messages);
        QFETCH(QString, reason);
        TransportPtr transport = makeTransport();
        if (open)
            QVERIFY(transport->openOutput(kLoopbackPort));
        vm::clearCallLog();
        QString why;
        QCOMPARE(transport->sendAsync(messages, {}, &why), quint64(0));
        QVERIFY2(why.contains(reason), qPrintable(why));
        QVERIFY(loggedCalls(vm::Function::midiOutLongMsg).isEmpty());
    }

    // What waits is bounded: past the limit a send is refused, saying why, and once sent the
    // room is there again.
    void queueLimit()
    {
        // Slow and held: the first piece of the send goes to the device, the rest waits.
        QVERIFY(vm::setRate(kLoopbackId, vm::kDinBytesPerSecond));
        TransportPtr transport = makeTransport();
        QVERIFY(transport->openOutput(kLoopbackPort));
        QCOMPARE(transport->sendQueueLimit(), TMIDITransport::kDefaultSendQueueLimit);
        SendRecorder& recorder = *m_recorder;
        transport->registerSendObserver(&recorder);
        transport->setSendQueueLimit(3000);
        QVERIFY(vm::holdOutput(kLoopbackId));
        QString why;
        QCOMPARE(transport->sendAsync(sysexOfSize(3001), {}, &why), quint64(0));
        QVERIFY2(why.contains("limit of 3000 bytes"), qPrintable(why));
        const quint64 a = transport->sendAsync(sysexOfSize(2500));
        QVERIFY(a);
        QTRY_VERIFY(transport->queuedSendBytes() < 2500);
        const qsizetype waiting = transport->queuedSendBytes();
        QVERIFY(waiting > 0);
        QCOMPARE(transport->sendAsync(sysexOfSize(3000 - waiting + 1), {}, &why), quint64(0));
        QVERIFY2(why.contains(QStringLiteral("%1 bytes wait").arg(waiting)), qPrintable(why));
        const quint64 b = transport->sendAsync(sysexOfSize(3000 - waiting));
        QVERIFY(b);
        QCOMPARE(transport->queuedSendBytes(), qsizetype(3000));
        QVERIFY(vm::releaseOutput(kLoopbackId));
        QVERIFY(recorder.waitEnd(b));
        QCOMPARE(transport->queuedSendBytes(), qsizetype(0));
        QVERIFY(transport->sendAsync(sysexOfSize(3000)));
    }

    // A device that leaves, or fails, ends the send under way and every one behind it, with
    // that reason.
    void deviceEndsEverySend_data()
    {
        QTest::addColumn<bool>("removed");
        QTest::newRow("unplugged") << true;
        QTest::newRow("failing") << false;
    }

    void deviceEndsEverySend()
    {
        QFETCH(bool, removed);
        // Slow, so that little of a send is queued ahead and most of it waits.
        QVERIFY(vm::setRate(kLoopbackId, vm::kDinBytesPerSecond));
        TransportPtr transport = makeTransport();
        QVERIFY(transport->openOutput(kLoopbackPort));
        SendRecorder& recorder = *m_recorder;
        transport->registerSendObserver(&recorder);
        QVERIFY(vm::holdOutput(kLoopbackId));
        if (!removed)
            QVERIFY(vm::failSends(kLoopbackId, MMSYSERR_ERROR, 1000));
        QList<quint64> ids;
        for (int i = 0; i < 3; ++i)
            ids << transport->sendAsync(sysexOfSize(3000, i));
        if (removed)
            QVERIFY(vm::removePorts(QStringLiteral("Virtual Loopback")));
        else
            QVERIFY(vm::releaseOutput(kLoopbackId));
        for (quint64 id : ids) {
            QVERIFY(recorder.waitEnd(id));
            const SendRecorder::End end = recorder.end(id);
            QVERIFY(!end.ok);
            QCOMPARE(end.error, removed ? TMIDISendError::DeviceLost : TMIDISendError::DeviceFailed);
            QVERIFY(!end.reason.isEmpty());
        }
        QCOMPARE(transport->queuedSendBytes(), qsizetype(0));
    }

private:
    std::unique_ptr<SendRecorder> m_recorder;
};

QTEST_GUILESS_MAIN(tst_SendAsync)
#include "tst_sendasync.moc"
