// From outputData to the observers, over the virtual devices.

#include "WinMIDITestSupport.h"

#include <QTest>

#include <atomic>

namespace {

// Round k of the exchange: odd rounds are System Exclusive messages that carry k first.
QByteArray answerTo(int k)
{
    // Here k travels as the velocity. It stays at or below 100 in this test, so it fits the seven
    // bits of a data byte.
    if (k % 2 == 0)
        return bytes({0x90, 0x3C, k});
    QByteArray m = sysexMessage(3000, k);
    // Byte 0 is F0, so this replaces the first payload byte. A k above 127 would turn it into a
    // status byte and break the message.
    m[1] = char(k);
    return m;
}

} // namespace

// In each test the observer is declared before the transport. Locals are destroyed in reverse
// order, so the transport is released while the observer it calls is still alive. The observer is
// also registered before the input opens, so that no message can arrive unseen.
class tst_EndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void init() { QVERIFY(vm::reset()); }

    void tenThousandShortMessagesInOrder()
    {
        RecordingObserver collector;
        TransportPtr transport = makeTransport();
        transport->registerMIDIobserver(&collector);
        QVERIFY(transport->openInput(kLoopbackPort));
        QVERIFY(transport->openOutput(kLoopbackPort));

        constexpr int kCount = 10000;
        for (int i = 0; i < kCount; ++i) {
            // The index is spread over channel, note and velocity: i = 1000 gives 98 3E 68. The
            // pattern repeats only after 2048 messages, so a lost or swapped neighbour shows up in
            // the comparison.
            const unsigned char m[] = {static_cast<unsigned char>(0x90 | (i % 16)),
                                       static_cast<unsigned char>((i >> 4) & 0x7F),
                                       static_cast<unsigned char>(i & 0x7F)};
            QVERIFY(transport->outputData(3, m));
        }
        QTRY_COMPARE_WITH_TIMEOUT(collector.count(), kCount, 30000);
        const QList<QByteArray> got = collector.messages();
        // A short message is delivered as a four-byte word, hence the 0 after the three bytes
        // sent.
        for (int i = 0; i < kCount; ++i)
            QCOMPARE(got[i], bytes({0x90 | (i % 16), (i >> 4) & 0x7F, i & 0x7F, 0}));
        QCOMPARE(transport->lostInputRecords(), 0ul);
    }

    void systemExclusiveReassembled_data()
    {
        QTest::addColumn<int>("payload");
        QTest::addColumn<bool>("dinPacing");
        // F0 and F7 add two bytes to each payload. So 4094 fills one 4096-byte buffer exactly,
        // 4095 leaves the F7 alone in a second one, and 1 << 20 is about twice what the ring
        // holds, so it has to be drained while input is still coming.
        for (int payload : {1, 2, 3, 4094, 4095, 4096 * 8, 65536, 300000, 1 << 20})
            QTest::addRow("%d payload bytes", payload) << payload << false;
        QTest::newRow("200 payload bytes at 31,250 baud") << 200 << true;
    }

    void systemExclusiveReassembled()
    {
        QFETCH(int, payload);
        QFETCH(bool, dinPacing);
        QVERIFY(vm::setRate(kLoopbackId, dinPacing ? vm::kDinBytesPerSecond : kFastBytesPerSecond));
        RecordingObserver collector;
        TransportPtr transport = makeTransport();
        transport->registerMIDIobserver(&collector);
        QVERIFY(transport->openInput(kLoopbackPort));
        QVERIFY(transport->openOutput(kLoopbackPort));

        const QByteArray message = sysexMessage(payload, payload);
        QVERIFY(transport->outputData(int(message.size()), message.constData()));
        QTRY_COMPARE_WITH_TIMEOUT(collector.count(), 1, 60000);
        // The device's own losses are checked before the content, which tells bytes dropped for
        // want of a queued buffer from a mistake in reassembly.
        QCOMPARE(vm::lostInputBytes(kLoopbackId), std::uint64_t(0));
        QVERIFY(collector.at(0) == message);
        QCOMPARE(collector.strictFlags(), QList<bool>{true});
        QCOMPARE(transport->lostInputRecords(), 0ul);
    }

    // The observer answers every message from the push thread, alternately with a short and
    // a System Exclusive message, until a hundred answers have gone round the loop.
    void observerAnswersEveryMessage()
    {
        constexpr int kRounds = 100;
        RecordingObserver collector;
        // Atomic because the hook counts on the push thread while the test reads from its own.
        std::atomic<int> failures{0};
        TransportPtr transport = makeTransport();
        TWinMIDI* t = transport.get();
        // The hook is set before the input opens, so the push thread never sees it change.
        collector.hook = [&](const QByteArray& m) {
            // Reads back what answerTo stored: byte 1 of a System Exclusive message, byte 2 of a
            // note. The cast matters where char is signed, since m[0] would then be negative and
            // never equal a plain 0xF0.
            const int k = m[0] == char(0xF0) ? m[1] : m[2];
            // Message 100 is recorded but not answered, which ends the loop with messages 0 to
            // 100, or 101 in all.
            if (k >= kRounds)
                return;
            const QByteArray answer = answerTo(k + 1);
            if (!t->outputData(int(answer.size()), answer.constData()))
                failures.fetch_add(1);
        };
        transport->registerMIDIobserver(&collector);
        QVERIFY(transport->openInput(kLoopbackPort));
        QVERIFY(transport->openOutput(kLoopbackPort));
        // This is round 0. The length is passed explicitly, so the zero velocity is sent as data.
        QVERIFY(transport->outputData(3, "\x90\x3C\x00"));

        QTRY_COMPARE_WITH_TIMEOUT(collector.count(), kRounds + 1, 30000);
        QCOMPARE(failures.load(), 0);
        const QList<QByteArray> got = collector.messages();
        for (int k = 0; k <= kRounds; ++k) {
            const QByteArray& m = got[k];
            // Even rounds are notes and come back with the fourth byte 0; odd rounds come back
            // exactly as sent.
            QCOMPARE(m, answerTo(k) + (k % 2 ? QByteArray() : QByteArray(1, '\0')));
        }
    }

    void synthesizerAnswersRequests_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("identity") << vm::synth::identityRequest() << vm::synth::identityReply();
        QTest::newRow("64 KiB dump")
            << vm::synth::dumpRequest(65536) << vm::synth::dumpReply(65536);
    }

    void synthesizerAnswersRequests()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, reply);
        RecordingObserver collector;
        TransportPtr transport = makeTransport();
        transport->registerMIDIobserver(&collector);
        QVERIFY(transport->openInput(kSynthPort));
        QVERIFY(transport->openOutput(kSynthPort));
        QVERIFY(transport->outputData(int(request.size()), request.constData()));
        // The reply is the only message expected, however many buffers the 64 KiB dump takes on
        // its way.
        QTRY_COMPARE_WITH_TIMEOUT(collector.count(), 1, 30000);
        const QByteArray got = collector.at(0);
        // Comparing sizes first makes a truncated reply report both lengths.
        QCOMPARE(got.size(), reply.size());
        QVERIFY(got == reply);
    }
};

QTEST_GUILESS_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
