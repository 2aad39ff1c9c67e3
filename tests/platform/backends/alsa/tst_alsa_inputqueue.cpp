// The queue between the sequencer's input thread and the thread that pumps an input: order, the
// pump's budget, what a full queue drops and how the sink hears of it, and the device's end
// after everything that came before it.

#include "platform/backends/alsa/AlsaInputQueue_p.h"

#include <QTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace tq3::backend;

namespace {

// What the sink heard, in order: "R <hex bytes> @time", "L <messages> <bytes> cut|whole",
// "F".
class LogSink : public IInputSink
{
public:
    void receive(const std::uint8_t* bytes, std::size_t length, std::int64_t time) override
    {
        QString line = QStringLiteral("R");
        for (std::size_t i = 0; i < length; ++i)
            line += QStringLiteral(" %1").arg(bytes[i], 2, 16, QLatin1Char('0')).toUpper();
        line += QStringLiteral(" @%1").arg(time);
        log.append(line);
        received += length;
    }
    void lost(std::uint64_t messages, std::uint64_t bytes, bool cut, const char* reason) override
    {
        log.append(QStringLiteral("L %1 %2 %3").arg(messages).arg(bytes).arg(cut ? "cut" : "whole"));
        reasons.append(QString::fromUtf8(reason));
    }
    void failed() override { log.append(QStringLiteral("F")); }

    QStringList log;
    QStringList reasons;
    std::size_t received = 0;
};

struct Notices
{
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
    static void notify(void* self)
    {
        auto* n = static_cast<Notices*>(self);
        {
            std::lock_guard lock(n->mutex);
            ++n->count;
        }
        n->cv.notify_one();
    }
};

void put(AlsaInputQueue& queue, std::initializer_list<std::uint8_t> bytes, std::int64_t time = 0)
{
    const std::vector<std::uint8_t> v(bytes);
    QVERIFY(queue.put(v.data(), v.size(), time));
}

} // namespace

class tst_AlsaInputQueue : public QObject
{
    Q_OBJECT

private slots:
    void callsNothingUntilStarted();
    void pumpKeepsOrderAndBudget();
    void fullQueueDropsAndReports_data();
    void fullQueueDropsAndReports();
    void droppedRestOutlastsRealTimeAndPumps();
    void failedComesAfterEverythingBefore();
    void threadsHandOverEverything();
};

void tst_AlsaInputQueue::callsNothingUntilStarted()
{
    LogSink sink;
    AlsaInputQueue queue(&sink);
    const std::uint8_t note[] = {0x90, 60, 100};
    // Not started: the caller delivers as before.
    QVERIFY(!queue.put(note, sizeof note, 1));
    QVERIFY(!queue.putLoss(1, 3, false, "x"));
    QVERIFY(!queue.putFailed());
    QVERIFY(!queue.pump(SIZE_MAX));
    QVERIFY(sink.log.isEmpty());

    Notices notices;
    QVERIFY(!queue.start(nullptr, &notices));
    QVERIFY(queue.start(&Notices::notify, &notices));
    QCOMPARE(notices.count, 1); // whatever waited is asked for at once
    QVERIFY(!queue.start(&Notices::notify, &notices)); // once only
    QVERIFY(queue.put(note, sizeof note, 1));
    QCOMPARE(notices.count, 2);
    QVERIFY(sink.log.isEmpty()); // nothing but the pump calls the sink
}

void tst_AlsaInputQueue::pumpKeepsOrderAndBudget()
{
    LogSink sink;
    AlsaInputQueue queue(&sink);
    Notices notices;
    QVERIFY(queue.start(&Notices::notify, &notices));
    put(queue, {0x90, 60, 100}, 10);
    put(queue, {0xF0, 1, 2}, 11);
    put(queue, {0xF8}, 12);
    put(queue, {3, 0xF7}, 13);
    // Woken once for the lot: the queue went from empty to not once.
    QCOMPARE(notices.count, 2);

    // The budget is reached after the second record: the third waits for the next call.
    QVERIFY(queue.pump(4));
    QCOMPARE(sink.log, QStringList({"R 90 3C 64 @10", "R F0 01 02 @11"}));
    put(queue, {0x80, 60, 0}, 14); // while the pump has records still to read
    QVERIFY(!queue.pump(SIZE_MAX));
    QCOMPARE(sink.log, QStringList({"R 90 3C 64 @10", "R F0 01 02 @11", "R F8 @12",
                                    "R 03 F7 @13", "R 80 3C 00 @14"}));
    QVERIFY(!queue.pump(SIZE_MAX));
    QCOMPARE(sink.log.size(), 5);
}

void tst_AlsaInputQueue::fullQueueDropsAndReports_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QStringList>("heard");
    // A limit of two 3-byte records (16 bytes of header each).
    const QByteArray note("\x90\x3C\x64", 3);
    QTest::newRow("short messages dropped whole")
        << QList<QByteArray>{note, note, note, note}
        << QStringList{"R 90 3C 64 @0", "R 90 3C 64 @0", "L 2 6 whole"};
    QTest::newRow("System Exclusive under way cut, its rest dropped")
        << QList<QByteArray>{QByteArray("\xF0\x01\x02", 3), QByteArray("\x03\x04\x05", 3),
                             QByteArray("\x06\x07\x08", 3), QByteArray("\x09\xF7", 2)}
        << QStringList{"R F0 01 02 @0", "R 03 04 05 @0", "L 0 5 cut"};
    QTest::newRow("a real-time byte dropped inside System Exclusive cuts nothing")
        << QList<QByteArray>{QByteArray("\xF0\x01\x02", 3), QByteArray("\x03\x04\x05", 3),
                             QByteArray("\xF8", 1)}
        << QStringList{"R F0 01 02 @0", "R 03 04 05 @0", "L 1 1 whole"};
    QTest::newRow("System Exclusive dropped from its start, counted as one")
        << QList<QByteArray>{note, note, QByteArray("\xF0\x01\x02", 3),
                             QByteArray("\x03\xF7", 2)}
        << QStringList{"R 90 3C 64 @0", "R 90 3C 64 @0", "L 1 5 whole"};
}

void tst_AlsaInputQueue::fullQueueDropsAndReports()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QStringList, heard);
    LogSink sink;
    AlsaInputQueue queue(&sink, 2 * (16 + 3));
    Notices notices;
    QVERIFY(queue.start(&Notices::notify, &notices));
    for (const QByteArray& piece : pieces)
        QVERIFY(queue.put(reinterpret_cast<const std::uint8_t*>(piece.constData()),
                          std::size_t(piece.size()), 0));
    QVERIFY(!queue.pump(SIZE_MAX));
    QCOMPARE(sink.log, heard);
    QCOMPARE(sink.reasons.size(), 1);
    QVERIFY(sink.reasons.front().contains("buffer was full"));

    // Once taken, there is room again, and what follows a dropped rest arrives whole.
    put(queue, {0xF0, 0x7E, 0xF7});
    put(queue, {0x90, 1, 2});
    QVERIFY(!queue.pump(SIZE_MAX));
    QCOMPARE(sink.log.mid(heard.size()), QStringList({"R F0 7E F7 @0", "R 90 01 02 @0"}));
}

void tst_AlsaInputQueue::droppedRestOutlastsRealTimeAndPumps()
{
    // A System Exclusive message cut by a full queue: its later pieces are dropped even when
    // the queue has room again and a clock byte came between, so that the sink never gets its
    // pieces spliced around the hole.
    LogSink sink;
    AlsaInputQueue queue(&sink, 16 + 3);
    Notices notices;
    QVERIFY(queue.start(&Notices::notify, &notices));
    put(queue, {0xF0, 1, 2});
    put(queue, {3, 4, 5}); // no room: cut
    QVERIFY(!queue.pump(SIZE_MAX));
    put(queue, {0xF8});
    QVERIFY(!queue.pump(SIZE_MAX));
    put(queue, {6, 7, 8}); // room for it, but it is not wanted
    QVERIFY(!queue.pump(SIZE_MAX));
    put(queue, {9, 0xF7});
    QVERIFY(!queue.pump(SIZE_MAX));
    put(queue, {0x90, 1, 2});
    QVERIFY(!queue.pump(SIZE_MAX));
    QCOMPARE(sink.log, QStringList({"R F0 01 02 @0", "L 0 3 cut", "R F8 @0", "L 0 3 whole",
                                    "L 0 2 whole", "R 90 01 02 @0"}));
}

void tst_AlsaInputQueue::failedComesAfterEverythingBefore()
{
    LogSink sink;
    AlsaInputQueue queue(&sink);
    Notices notices;
    QVERIFY(queue.start(&Notices::notify, &notices));
    put(queue, {0x90, 60, 100}, 1);
    QVERIFY(queue.putLoss(1, 0, true, "overflowed"));
    QVERIFY(queue.putLoss(2, 5, false, "overflowed")); // joins the one before
    put(queue, {0x80, 60, 0}, 2);
    const int before = notices.count;
    QVERIFY(queue.putFailed());
    QCOMPARE(notices.count, before + 1); // told even though the queue was not empty
    QVERIFY(queue.pump(3)); // the budget leaves the end for later
    QVERIFY(!queue.pump(SIZE_MAX));
    QVERIFY(!queue.pump(SIZE_MAX));
    QCOMPARE(sink.log, QStringList({"R 90 3C 64 @1", "L 3 5 cut", "R 80 3C 00 @2", "F"}));
}

void tst_AlsaInputQueue::threadsHandOverEverything()
{
    // The input thread puts while the pumping thread takes, woken only by the notices: every
    // message arrives, in order, and nothing is reported lost.
    LogSink sink;
    AlsaInputQueue queue(&sink);
    Notices notices;
    QVERIFY(queue.start(&Notices::notify, &notices));
    constexpr int kMessages = 20000;
    std::thread input([&] {
        for (int i = 0; i < kMessages; ++i) {
            const std::uint8_t note[] = {0x90, std::uint8_t(i % 128), std::uint8_t(i / 128 % 128)};
            queue.put(note, sizeof note, i);
        }
        queue.putFailed();
    });
    int seen = 0;
    while (!sink.log.contains(QStringLiteral("F"))) {
        {
            std::unique_lock lock(notices.mutex);
            QVERIFY(notices.cv.wait_for(lock, std::chrono::seconds(30),
                                        [&] { return notices.count > seen; }));
            seen = notices.count;
        }
        while (queue.pump(1024)) {
        }
    }
    input.join();
    QCOMPARE(sink.log.size(), kMessages + 1);
    for (int i = 0; i < kMessages; i += 997)
        QCOMPARE(sink.log.at(i), QStringLiteral("R 90 %1 %2 @%3")
                                     .arg(i % 128, 2, 16, QLatin1Char('0'))
                                     .arg(i / 128 % 128, 2, 16, QLatin1Char('0'))
                                     .arg(i)
                                     .toUpper());
    QCOMPARE(sink.log.back(), QStringLiteral("F"));
}

QTEST_GUILESS_MAIN(tst_AlsaInputQueue)
#include "tst_alsa_inputqueue.moc"
