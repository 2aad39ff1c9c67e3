// The output path: short or long, the output buffers and the wait for a free one.

#include "WinMIDITestSupport.h"

#include <QTest>

#include <atomic>
#include <thread>

using State = TWinMIDIDeviceState;
using vm::Function;

class tst_Output : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(vm::reset());
        QVERIFY(vm::setCapture(kLoopbackId, true));
    }

    void shortOrLong_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("isShort");
        QTest::addColumn<uint>("word"); // the packed message of a short one

        QTest::newRow("note on") << bytes({0x90, 0x3C, 0x64}) << true << 0x00643C90u;
        QTest::newRow("program change") << bytes({0xC0, 0x05}) << true << 0x000005C0u;
        QTest::newRow("four bytes") << bytes({0x90, 0x3C, 0x64, 0x7F}) << true << 0x7F643C90u;
        // Every message but System Exclusive goes through midiOutShortMsg.
        QTest::newRow("timing clock") << bytes({0xF8}) << true << 0x000000F8u;
        QTest::newRow("active sensing") << bytes({0xFE}) << true << 0x000000FEu;
        QTest::newRow("song select") << bytes({0xF3, 0x01}) << true << 0x000001F3u;
        QTest::newRow("song position") << bytes({0xF2, 0x10, 0x20}) << true << 0x002010F2u;
        QTest::newRow("time code") << bytes({0xF1, 0x35}) << true << 0x000035F1u;
        QTest::newRow("tune request") << bytes({0xF6}) << true << 0x000000F6u;
        // A stream of several messages, or a status WinMM would not know the length of, stays
        // long: a short message carries one.
        QTest::newRow("clock and a note") << bytes({0xF8, 0x90, 0x3C, 0x64}) << false << 0u;
        QTest::newRow("song select without data") << bytes({0xF3}) << false << 0u;
        QTest::newRow("undefined F4") << bytes({0xF4}) << false << 0u;
        QTest::newRow("lone end of exclusive") << bytes({0xF7}) << false << 0u;
        QTest::newRow("five bytes after 0x90")
            << bytes({0x90, 0x3C, 0x64, 0x3E, 0x64}) << false << 0u;
        QTest::newRow("identity request") << vm::synth::identityRequest() << false << 0u;
    }

    void shortOrLong()
    {
        QFETCH(QByteArray, message);
        QFETCH(bool, isShort);
        QFETCH(uint, word);

        TransportPtr transport = makeTransport();
        QVERIFY(transport->openOutput(kLoopbackPort));
        vm::clearCallLog();
        QVERIFY(transport->outputData(int(message.size()), message.constData()));

        const auto shorts = loggedCalls(Function::midiOutShortMsg);
        const auto longs = loggedCalls(Function::midiOutLongMsg);
        QCOMPARE(shorts.size(), isShort ? 1 : 0);
        QCOMPARE(longs.size(), isShort ? 0 : 1);
        if (isShort) {
            QCOMPARE(uint(shorts[0].value), word);
        } else {
            QCOMPARE(longs[0].header, &stateOf(transport)->outputHeaders[0]);
            QTRY_VERIFY(outputIdle(stateOf(transport)));
            QCOMPARE(vm::captured(kLoopbackId), message);
        }
    }

    void refused_data()
    {
        QTest::addColumn<bool>("open");
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("withData");
        QTest::newRow("no output open") << false << 3 << true;
        QTest::newRow("length 0") << true << 0 << true;
        QTest::newRow("negative length") << true << -1 << true;
        QTest::newRow("no bytes") << true << 3 << false;
    }

    void refused()
    {
        QFETCH(bool, open);
        QFETCH(int, length);
        QFETCH(bool, withData);
        TransportPtr transport = makeTransport();
        if (open)
            QVERIFY(transport->openOutput(kLoopbackPort));
        vm::clearCallLog();
        QVERIFY(!transport->outputData(length, withData ? "\x90\x3C\x64" : nullptr));
        QVERIFY(loggedCalls().isEmpty());
    }

    // A bulk dump larger than one buffer goes out as consecutive long messages of at most
    // 4096 bytes, in order, the buffers reused as they come free.
    void longerThanABuffer_data()
    {
        QTest::addColumn<int>("length");
        QTest::newRow("exactly one buffer") << 4096;
        QTest::newRow("one byte more") << 4097;
        QTest::newRow("two and a half") << 10000;
        QTest::newRow("more than all buffers") << State::kOutputBuffers * 4096 + 2000;
        QTest::newRow("256 KiB") << 256 * 1024;
    }

    void longerThanABuffer()
    {
        QFETCH(int, length);
        const QByteArray message = sysexMessage(length - 2);
        TransportPtr transport = makeTransport();
        QVERIFY(transport->openOutput(kLoopbackPort));
        vm::clearSendRecords(kLoopbackId);
        vm::clearCallLog();
        QVERIFY(transport->outputData(length, message.constData()));

        QTRY_VERIFY(outputIdle(stateOf(transport)));
        QCOMPARE(vm::captured(kLoopbackId), message);
        const int pieces = (length + 4095) / 4096;
        QCOMPARE(loggedCalls(Function::midiOutLongMsg).size(), pieces);
        const QList<vm::SendRecord> sends = vm::sendRecords(kLoopbackId);
        QCOMPARE(sends.size(), qsizetype(pieces));
        for (int i = 0; i < pieces; ++i)
            QCOMPARE(int(sends[i].length), std::min(4096, length - 4096 * i));
    }

    // One long message more than there are headers, to a device that sends nothing meanwhile:
    // the last waits until a header is done, then takes the lowest-numbered one.
    void oneMoreThanTheHeadersWaitsForADoneHeader()
    {
        constexpr int headers = State::kOutputBuffers;
        TransportPtr transport = makeTransport();
        QVERIFY(transport->openOutput(kLoopbackPort));
        State* s = stateOf(transport);
        QVERIFY(vm::holdOutput(kLoopbackId));
        QList<QByteArray> messages;
        for (int i = 0; i <= headers; ++i)
            messages.append(sysexMessage(100 + i, i));
        for (int i = 0; i < headers; ++i)
            QVERIFY(transport->outputData(int(messages[i].size()), messages[i].constData()));
        for (int i = 0; i < headers; ++i)
            QVERIFY(!(s->outputHeaders[i].dwFlags & MHDR_DONE));

        std::atomic<bool> sent{false};
        std::thread last([&] {
            sent.store(transport->outputData(int(messages[headers].size()),
                                             messages[headers].constData()));
        });
        QTest::qWait(200);
        QVERIFY(!sent.load()); // still waiting while every header is busy
        QCOMPARE(vm::callCount(Function::midiOutLongMsg), headers);

        vm::clearCallLog();
        QVERIFY(vm::releaseOutput(kLoopbackId));
        last.join();
        QVERIFY(sent.load());
        const auto longs = loggedCalls(Function::midiOutLongMsg);
        QCOMPARE(longs.size(), 1);
        QCOMPARE(longs[0].header, &s->outputHeaders[0]);
        QByteArray all;
        for (const QByteArray& m : messages)
            all += m;
        QTRY_VERIFY(outputIdle(s));
        QCOMPARE(vm::captured(kLoopbackId), all);
    }

    // A device that stops taking bytes: the wait for a free header gives up, and neither
    // sending, closing nor releasing hangs.
    void frozenDeviceEndsTheWait()
    {
        TransportPtr transport = makeTransport();
        QVERIFY(transport->openOutput(kLoopbackPort));
        QVERIFY(vm::holdOutput(kLoopbackId));
        const QByteArray dump = sysexMessage((State::kOutputBuffers + 1) * State::kBufferBytes);
        QVERIFY(!transport->outputData(int(dump.size()), dump.constData()));
        // The piece beyond the headers never went.
        QCOMPARE(vm::callCount(Function::midiOutLongMsg), State::kOutputBuffers);
        const QByteArray message = sysexMessage(10);
        QVERIFY(!transport->outputData(int(message.size()), message.constData()));
        QCOMPARE(transport->closeOutput(), 0);
        QVERIFY(vm::releaseOutput(kLoopbackId));
        QVERIFY(transport->openOutput(kLoopbackPort));
        QVERIFY(vm::holdOutput(kLoopbackId));
        for (int i = 0; i < 8; ++i)
            QVERIFY(transport->outputData(int(message.size()), message.constData()));
        transport.reset(); // closes the output it cannot drain
        QVERIFY(!vm::isOutputOpen(kLoopbackId));
    }

    // A failed midiOutLongMsg is a failure, and its header is free again: failing it more often
    // than there are headers does not leave outputData waiting for ever.
    void failedLongMessageFreesItsHeader()
    {
        TransportPtr transport = makeTransport();
        QVERIFY(transport->openOutput(kLoopbackPort));
        State* s = stateOf(transport);
        for (int n = 1; n <= 9; ++n)
            vm::failNth(Function::midiOutLongMsg, n, MMSYSERR_NOMEM);
        const QByteArray message = sysexMessage(20);
        for (int n = 1; n <= 9; ++n)
            QVERIFY(!transport->outputData(int(message.size()), message.constData()));
        QCOMPARE(s->outputHeaders[0].dwFlags, DWORD(0));

        vm::clearCallLog();
        QVERIFY(transport->outputData(int(message.size()), message.constData()));
        const auto longs = loggedCalls(Function::midiOutLongMsg);
        QCOMPARE(longs.size(), 1);
        QCOMPARE(longs[0].header, &s->outputHeaders[0]);
        QTRY_VERIFY(outputIdle(s));
        QCOMPARE(vm::captured(kLoopbackId), message);
    }

    // A device that breaks down while a message goes out: the messages after it fail, long or
    // short, until the output is opened anew. Held, the device takes the message after
    // outputData has returned for it; idle, inside the call, which then says so itself.
    void breakdownFailsLaterMessages_data()
    {
        QTest::addColumn<bool>("held");
        QTest::newRow("sent after the call") << true;
        QTest::newRow("sent inside the call") << false;
    }

    void breakdownFailsLaterMessages()
    {
        QFETCH(bool, held);
        TransportPtr transport = makeTransport();
        QVERIFY(transport->openOutput(kLoopbackPort));
        State* s = stateOf(transport);
        QVERIFY(vm::failSends(kLoopbackId, MMSYSERR_NOMEM, 1));
        const QByteArray small = sysexMessage(6), dump = sysexMessage(20000), note = bytes({0x90, 0x3C, 0x64});
        if (held)
            QVERIFY(vm::holdOutput(kLoopbackId));
        QCOMPARE(transport->outputData(int(small.size()), small.constData()), held);
        if (held)
            QVERIFY(vm::releaseOutput(kLoopbackId));
        QTRY_VERIFY(outputIdle(s));
        QVERIFY(!transport->outputData(int(small.size()), small.constData()));
        QVERIFY(!transport->outputData(int(dump.size()), dump.constData()));
        QVERIFY(!transport->outputData(int(note.size()), note.constData()));
        QCOMPARE(vm::captured(kLoopbackId), QByteArray());

        QCOMPARE(transport->closeOutput(), 0);
        QVERIFY(transport->openOutput(kLoopbackPort));
        vm::takeCaptured(kLoopbackId); // what the close sent to end the broken message
        QVERIFY(transport->outputData(int(small.size()), small.constData()));
        QTRY_VERIFY(outputIdle(s));
        QCOMPARE(vm::captured(kLoopbackId), small);
    }

    void failuresOfWinMM_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("midiOutShortMsg") << "midiOutShortMsg" << bytes({0x90, 0x3C, 0x64});
        QTest::newRow("midiOutPrepareHeader") << "midiOutPrepareHeader" << sysexMessage(10);
        QTest::newRow("a later piece of a bulk dump") << "midiOutLongMsg" << sysexMessage(9000);
    }

    void failuresOfWinMM()
    {
        QFETCH(QString, function);
        QFETCH(QByteArray, message);
        TransportPtr transport = makeTransport();
        QVERIFY(transport->openOutput(kLoopbackPort));
        // The second long message of a dump fails: the third is never sent, and the end of the
        // message cut short goes in its place.
        QVERIFY(vm::failNth(function.toLatin1().constData(), function == "midiOutLongMsg" ? 2 : 1,
                            MMSYSERR_ERROR));
        vm::clearCallLog();
        QVERIFY(!transport->outputData(int(message.size()), message.constData()));
        if (function == "midiOutLongMsg") {
            QCOMPARE(loggedCalls(Function::midiOutLongMsg).size(), 3);
            QTRY_VERIFY(outputIdle(stateOf(transport)));
            QCOMPARE(vm::takeCaptured(kLoopbackId), message.left(4096) + bytes({0xF7}));
        }
        if (function == "midiOutPrepareHeader")
            QVERIFY(loggedCalls(Function::midiOutLongMsg).isEmpty());
        // And the next message goes out.
        QVERIFY(transport->outputData(int(message.size()), message.constData()));
    }

    // After a close with messages still queued, the next open finds every header free. The
    // reset cut a System Exclusive message, and midiOutReset does not end one: a lone F7 does.
    void closeWithMessagesQueued()
    {
        TransportPtr transport = makeTransport();
        QVERIFY(transport->openOutput(kLoopbackPort));
        QVERIFY(vm::holdOutput(kLoopbackId));
        const QByteArray message = sysexMessage(50);
        for (int i = 0; i < State::kOutputBuffers; ++i)
            QVERIFY(transport->outputData(int(message.size()), message.constData()));
        vm::clearCallLog();
        QCOMPARE(transport->closeOutput(), 0);
        const QStringList log = loggedCalls();
        const qsizetype reset = log.indexOf(QStringLiteral("midiOutReset"));
        QVERIFY(reset >= 0);
        const qsizetype eox = log.indexOf(QStringLiteral("midiOutLongMsg"), reset);
        QVERIFY(eox > reset && eox < log.indexOf(QStringLiteral("midiOutClose")));
        QVERIFY(vm::captured(kLoopbackId).endsWith(char(0xF7)));
        QVERIFY(transport->openOutput(kLoopbackPort));
        vm::clearCallLog();
        for (int i = 0; i < State::kOutputBuffers; ++i)
            QVERIFY(transport->outputData(int(message.size()), message.constData()));
        QCOMPARE(loggedCalls(Function::midiOutLongMsg).size(), State::kOutputBuffers);
    }

    // Closing right after a send lets what was queued go out first: outputData said it was sent.
    void closeLetsQueuedMessagesGoOut()
    {
        RecordingObserver collector;
        TransportPtr transport = makeTransport();
        transport->registerMIDIobserver(&collector);
        QVERIFY(transport->openInput(kLoopbackPort));
        QVERIFY(transport->openOutput(kLoopbackPort));
        QVERIFY(vm::setRate(kLoopbackId, 20000)); // 6 KiB take about 0.3 s
        const QByteArray message = sysexMessage(6000, 3);
        QVERIFY(transport->outputData(int(message.size()), message.constData()));
        QCOMPARE(transport->closeOutput(), 0);
        QTRY_COMPARE(collector.count(), 1);
        QCOMPARE(collector.at(0), message);
    }

    // MIDIERR_NOTREADY is a device busy with other data: asked again, within a bound. A dump
    // given up on in the middle is ended with a lone F7.
    void notReadyIsAskedAgain_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<int>("first");   // the first call answered NOTREADY
        QTest::addColumn<int>("refusals"); // how many calls in a row
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<QByteArray>("wire");
        const QByteArray note = bytes({0x90, 0x3C, 0x64});
        const QByteArray dump = sysexMessage(10000);
        QTest::newRow("short, busy a while") << "midiOutShortMsg" << 1 << 3 << note << true << note;
        QTest::newRow("short, busy for good") << "midiOutShortMsg" << 1 << 40 << note << false
                                              << QByteArray();
        QTest::newRow("second piece, busy a while")
            << "midiOutLongMsg" << 2 << 5 << dump << true << dump;
        QTest::newRow("second piece, busy for good")
            << "midiOutLongMsg" << 2 << 20 << dump << false << dump.left(4096) + bytes({0xF7});
    }

    void notReadyIsAskedAgain()
    {
        QFETCH(QString, function);
        QFETCH(int, first);
        QFETCH(int, refusals);
        QFETCH(QByteArray, message);
        QFETCH(bool, sent);
        QFETCH(QByteArray, wire);
        TransportPtr transport = makeTransport();
        QVERIFY(transport->openOutput(kLoopbackPort));
        for (int n = first; n < first + refusals; ++n)
            vm::failNth(function.toLatin1().constData(), n, MIDIERR_NOTREADY);
        QCOMPARE(transport->outputData(int(message.size()), message.constData()), sent);
        QTRY_VERIFY(outputIdle(stateOf(transport)));
        QCOMPARE(vm::captured(kLoopbackId), wire);
        vm::clearFaults();
    }

    // Long messages in pieces of the application's choice, in buffers that grow for pieces
    // above their size; or, where the WinMM takes each buffer as a message (Wine's), each
    // message in one buffer.
    void piecesOfTheApplicationsChoice_data()
    {
        QTest::addColumn<int>("pieceBytes");
        QTest::addColumn<bool>("wholeMessages");
        QTest::addColumn<int>("length");
        QTest::addColumn<QList<int>>("pieces");
        QTest::newRow("default") << 0 << false << 10000 << QList<int>{4096, 4096, 1808};
        QTest::newRow("256 bytes") << 256 << false << 700 << QList<int>{256, 256, 188};
        QTest::newRow("larger than a buffer") << 10000 << false << 25000
                                              << QList<int>{10000, 10000, 5000};
        QTest::newRow("whole messages") << 0 << true << 25000 << QList<int>{25000};
        QTest::newRow("whole messages above the largest buffer")
            << 0 << true << 70000 << QList<int>{65536, 4464};
        QTest::newRow("the application's choice over whole messages")
            << 4096 << true << 5000 << QList<int>{4096, 904};
    }

    void piecesOfTheApplicationsChoice()
    {
        QFETCH(int, pieceBytes);
        QFETCH(bool, wholeMessages);
        QFETCH(int, length);
        QFETCH(QList<int>, pieces);
        TransportPtr transport = makeTransport();
        State* s = stateOf(transport);
        s->wholeMessages = wholeMessages;
        QVERIFY(transport->setOutputPieces(pieceBytes));
        QCOMPARE(transport->outputPieceBytes(), pieceBytes ? pieceBytes : wholeMessages ? 0 : 4096);
        QVERIFY(transport->openOutput(kLoopbackPort));
        const QByteArray message = sysexMessage(length - 2);
        for (int round = 0; round < 2; ++round) { // the second time round in grown buffers
            vm::clearSendRecords(kLoopbackId);
            QVERIFY(transport->outputData(length, message.constData()));
            QTRY_VERIFY(outputIdle(s));
            QCOMPARE(vm::takeCaptured(kLoopbackId), message);
            QList<int> lengths;
            for (const vm::SendRecord& r : vm::sendRecords(kLoopbackId))
                lengths.append(int(r.length));
            QCOMPARE(lengths, pieces);
        }
    }

    void piecesOutOfRange_data()
    {
        QTest::addColumn<int>("pieceBytes");
        QTest::addColumn<int>("pauseMs");
        QTest::newRow("negative piece") << -1 << 0;
        QTest::newRow("piece over 64 KiB") << 65537 << 0;
        QTest::newRow("negative pause") << 256 << -1;
        QTest::newRow("pause over a second") << 256 << 1001;
    }

    void piecesOutOfRange()
    {
        QFETCH(int, pieceBytes);
        QFETCH(int, pauseMs);
        TransportPtr transport = makeTransport();
        QVERIFY(transport->setOutputPieces(512, 2));
        QVERIFY(!transport->setOutputPieces(pieceBytes, pauseMs));
        QCOMPARE(transport->outputPieceBytes(), 512);
        QCOMPARE(transport->outputPiecePause(), 2);
    }

    // With a pause, a piece is queued only once the one before has gone out (and the pause has
    // passed): the device gets time between them.
    void pauseWaitsForThePieceBefore()
    {
        TransportPtr transport = makeTransport();
        QVERIFY(transport->setOutputPieces(256, 1));
        QVERIFY(transport->openOutput(kLoopbackPort));
        QVERIFY(vm::holdOutput(kLoopbackId));
        const QByteArray message = sysexMessage(600);
        std::atomic<bool> sent{false};
        std::thread sender([&] {
            sent.store(transport->outputData(int(message.size()), message.constData()));
        });
        QTRY_COMPARE(vm::callCount(Function::midiOutLongMsg), 1);
        QTest::qWait(100); // without the pause, the other two would be queued by now
        QCOMPARE(vm::callCount(Function::midiOutLongMsg), 1);
        QVERIFY(vm::releaseOutput(kLoopbackId));
        sender.join();
        QVERIFY(sent.load());
        QTRY_VERIFY(outputIdle(stateOf(transport)));
        QCOMPARE(vm::captured(kLoopbackId), message);
        QCOMPARE(vm::callCount(Function::midiOutLongMsg), 3);
    }

    // Short messages from other threads go out without waiting for the transport's lock, yet
    // never between the buffers of a dump that a thread is sending, and each one reported sent
    // is on the wire.
    void shortMessagesFromOtherThreadsKeepDumpsWhole()
    {
        TransportPtr transport = makeTransport();
        QVERIFY(transport->openOutput(kLoopbackPort));
        QVERIFY(vm::setRate(kLoopbackId, 2000000)); // the dump waits for free buffers
        const QByteArray dump = sysexMessage((State::kOutputBuffers + 4) * State::kBufferBytes, 4);
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < 3; ++t) {
            senders.emplace_back([&] {
                const unsigned char note[] = {0x90, 0x3C, 0x40};
                while (!stop.load())
                    if (transport->outputData(3, note))
                        sent.fetch_add(1);
            });
        }
        for (int i = 0; i < 4; ++i)
            QVERIFY(transport->outputData(int(dump.size()), dump.constData()));
        stop.store(true);
        for (std::thread& t : senders)
            t.join();
        QTRY_VERIFY(outputIdle(stateOf(transport)));

        // The wire holds the four dumps, each whole, and notes only outside them.
        const QByteArray wire = vm::captured(kLoopbackId);
        int dumps = 0;
        int notes = 0;
        for (qsizetype at = 0; at < wire.size();) {
            if (wire.at(at) == char(0xF0)) {
                QCOMPARE(wire.mid(at, dump.size()), dump);
                at += dump.size();
                ++dumps;
            } else {
                QCOMPARE(wire.mid(at, 3), bytes({0x90, 0x3C, 0x40}));
                at += 3;
                ++notes;
            }
        }
        QCOMPARE(dumps, 4);
        QCOMPARE(notes, sent.load());
    }
};

QTEST_GUILESS_MAIN(tst_Output)
#include "tst_output.moc"
