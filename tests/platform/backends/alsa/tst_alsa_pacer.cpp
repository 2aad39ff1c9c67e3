// The schedule by which an output paces its events, on a clock of its own (nothing waits).

#include "platform/backends/alsa/AlsaPacer_p.h"

#include <QTest>

using namespace tq3::backend;
using namespace std::chrono_literals;
using Clock = AlsaPacer::Clock;

class tst_AlsaPacer : public QObject
{
    Q_OBJECT

private slots:
    void burstGoesAtOnceThenTheRate();
    void pieceLargerThanBurstWaitsForAnEmptyReceiver();
    void idleTimeIsNotSavedUp();
    void sendingNeverOutrunsTheReceiverByMoreThanTheBurst_data();
    void sendingNeverOutrunsTheReceiverByMoreThanTheBurst();
    void hardwarePaceFitsAMidiCable();
};

void tst_AlsaPacer::burstGoesAtOnceThenTheRate()
{
    AlsaPacer pacer(1000, 300); // a byte a millisecond
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(pacer.delay(100, t0), Clock::duration::zero());
        pacer.sent(100, t0);
    }
    // The receiver holds 300 bytes: the next 100 wait until it has taken 100.
    QCOMPARE(std::chrono::round<std::chrono::microseconds>(pacer.delay(100, t0)), 100'000us);
    QCOMPARE(std::chrono::round<std::chrono::microseconds>(pacer.delay(100, t0 + 60ms)), 40'000us);
    QCOMPARE(pacer.delay(100, t0 + 100ms), Clock::duration::zero());
}

void tst_AlsaPacer::pieceLargerThanBurstWaitsForAnEmptyReceiver()
{
    AlsaPacer pacer(1000, 100);
    const Clock::time_point t0 = Clock::now();
    QCOMPARE(pacer.delay(250, t0), Clock::duration::zero()); // nothing waiting: goes
    pacer.sent(250, t0);
    QCOMPARE(std::chrono::round<std::chrono::milliseconds>(pacer.delay(250, t0)), 250ms);
    QCOMPARE(pacer.delay(250, t0 + 250ms), Clock::duration::zero());
}

void tst_AlsaPacer::idleTimeIsNotSavedUp()
{
    AlsaPacer pacer(1000, 200);
    const Clock::time_point t0 = Clock::now();
    pacer.sent(200, t0);
    // A long pause does not earn more than one burst.
    const Clock::time_point later = t0 + 10s;
    pacer.sent(200, later);
    QVERIFY(pacer.delay(1, later) > Clock::duration::zero());
}

void tst_AlsaPacer::sendingNeverOutrunsTheReceiverByMoreThanTheBurst_data()
{
    QTest::addColumn<int>("piece");
    QTest::newRow("short messages") << 3;
    QTest::newRow("sysex pieces") << 256;
    QTest::newRow("odd pieces") << 77;
}

void tst_AlsaPacer::sendingNeverOutrunsTheReceiverByMoreThanTheBurst()
{
    QFETCH(int, piece);
    // A receiver that takes exactly the rate: whatever the sender does, what it holds stays
    // within the burst (plus the piece that started on an empty receiver).
    const double rate = 3000;
    const std::size_t burst = 1024;
    AlsaPacer pacer(rate, burst);
    Clock::time_point now = Clock::now();
    const Clock::time_point start = now;
    double sentBytes = 0;
    for (int i = 0; i < 2000; ++i) {
        now += pacer.delay(std::size_t(piece), now);
        pacer.sent(std::size_t(piece), now);
        sentBytes += piece;
        const double taken = std::chrono::duration<double>(now - start).count() * rate;
        QVERIFY2(sentBytes - taken <= double(burst) + 1e-6,
                 qPrintable(QStringLiteral("held %1 bytes").arg(sentBytes - taken)));
    }
    // ... and the sender keeps up with the receiver: no needless waiting.
    const double seconds = std::chrono::duration<double>(now - start).count();
    QVERIFY(seconds <= (sentBytes - double(burst)) / rate + 0.01);
}

void tst_AlsaPacer::hardwarePaceFitsAMidiCable()
{
    // 31250 baud, ten bits a byte.
    QVERIFY(AlsaPacer::forHardware().bytesPerSecond() <= 3125);
    QVERIFY(AlsaPacer::forHardware().burstBytes() < 4096); // a hardware port's usual buffer
    QVERIFY(AlsaPacer::forSoftware().bytesPerSecond() > AlsaPacer::forHardware().bytesPerSecond());
}

QTEST_GUILESS_MAIN(tst_AlsaPacer)
#include "tst_alsa_pacer.moc"
