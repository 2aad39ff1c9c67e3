// Memory running out just as openInput starts the push thread. The test kit's failing allocator
// (FailingAllocator.h) makes one chosen allocation of the test thread fail.

#include "FailingAllocator.h"
#include "WinMIDITestSupport.h"

#include "transport/TMIDIEventPushThread_p.h"

#include <QTest>

#include <future>

class tst_PushThreadOom : public QObject
{
    Q_OBJECT

private slots:
    void init() { QVERIFY(vm::reset()); }

    void deviceClosedAndMutexFree()
    {
        RecordingObserver collector;
        TransportPtr transport = makeTransport();
        transport->registerMIDIobserver(&collector);
        // Once for whatever is set up on first use, then once counted: the push thread object
        // is the last allocation of its size in a successful open.
        QVERIFY(transport->openInput(kLoopbackPort));
        QCOMPARE(transport->closeInput(), 0);
        testkit::watchSize(sizeof(TMIDIEventPushThread));
        testkit::resetAllocations(0);
        testkit::setCounting(true);
        QVERIFY(transport->openInput(kLoopbackPort));
        testkit::setCounting(false);
        const long pushThreadAllocation = testkit::lastWatchedAllocation();
        QVERIFY(pushThreadAllocation > 0);
        QCOMPARE(transport->closeInput(), 0);

        // Failed wherever that allocation is made, Qt included.
        testkit::resetAllocations(pushThreadAllocation, false);
        testkit::setCounting(true);
        bool threw = false;
        try {
            transport->openInput(kLoopbackPort);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        testkit::setCounting(false);
        QVERIFY(threw);

        // The device is closed again and no lock stays taken.
        QVERIFY(!vm::isInputOpen(kLoopbackId));
        QVERIFY(!transport->openInput(0));
        QVERIFY(!TWinMIDITestAccess::hasPushThread(transport.get()));
        TWinMIDIDeviceState* s = stateOf(transport);
        auto other = std::async(std::launch::async, [s] {
            const bool device = s->deviceMutex.try_lock();
            if (device)
                s->deviceMutex.unlock();
            const bool input = s->inputMutex.try_lock();
            if (input)
                s->inputMutex.unlock();
            return device && input;
        });
        QVERIFY(other.get());

        // And the input opens and works afterwards.
        QVERIFY(transport->openInput(kLoopbackPort));
        QVERIFY(vm::inject(kLoopbackId, bytes({0x90, 0x3C, 0x64})));
        QTRY_COMPARE(collector.count(), 1);
    }
};

QTEST_GUILESS_MAIN(tst_PushThreadOom)
#include "tst_pushthread_oom.moc"
