// The stop flag of a run and the wait of the console's close event. The flag is the process's
// own, so the cases build on one another, in order.

#include "Stop.h"

#include <QTest>

#include <atomic>
#include <thread>

using namespace tq3midi;

class tst_Stop : public QObject
{
    Q_OBJECT

private slots:
    // The first Ctrl+C asks the command to wind up; the second is to end the tool at once.
    void interrupts()
    {
        QVERIFY(!stopRequested());
        QVERIFY(requestStop(StopEvent::Interrupt));
        QVERIFY(stopRequested());
        QVERIFY(!requestStop(StopEvent::Interrupt));
    }

    // A command that does not wind up does not hold the close for good.
    void closeWaitIsBounded()
    {
        QVERIFY(requestStop(StopEvent::Close, std::chrono::milliseconds(20)));
    }

    // Closing the console: the handler returns (and the process ends) only once the command has
    // committed its file and closed its devices.
    void closeWaitsForTheCommand()
    {
        std::atomic<bool> returned{false};
        std::thread handler([&] {
            requestStop(StopEvent::Close, std::chrono::minutes(1));
            returned.store(true);
        });
        QTest::qWait(100); // a handler that did not wait would have returned by now
        QVERIFY(!returned.load());
        finished();
        handler.join();
        QVERIFY(returned.load());
        // Later events find the command finished.
        QVERIFY(requestStop(StopEvent::Close, std::chrono::minutes(1)));
    }
};

QTEST_GUILESS_MAIN(tst_Stop)
#include "tst_stop.moc"
