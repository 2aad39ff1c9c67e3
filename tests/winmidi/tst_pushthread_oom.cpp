// Memory running out just as openInput starts the push thread. This executable replaces the
// global operator new so that one chosen allocation of the test thread fails.

#include "WinMIDITestSupport.h"

#include "transport/TMIDIEventPushThread_p.h"

#include <QTest>

#include <cstdlib>
#include <future>
#include <new>

namespace {

// Only allocations of the thread that arms them are counted.
thread_local bool t_counting = false;
thread_local long t_count = 0;
thread_local long t_failAt = 0;
thread_local long t_lastPushThreadSized = 0;

void* allocate(std::size_t size)
{
    if (t_counting) {
        ++t_count;
        if (size == sizeof(TMIDIEventPushThread))
            t_lastPushThreadSized = t_count;
        if (t_count == t_failAt)
            throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void startCounting(long failAt)
{
    t_count = 0;
    t_failAt = failAt;
    t_lastPushThreadSized = 0;
    t_counting = true;
}

} // namespace

void* operator new(std::size_t size)
{
    return allocate(size);
}
void* operator new[](std::size_t size)
{
    return allocate(size);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

class TestPushThreadOom : public QObject
{
    Q_OBJECT

private slots:
    void init() { QVERIFY(vm::reset()); }

    void deviceClosedAndMutexFree()
    {
        Collector collector;
        TransportPtr transport = makeTransport();
        transport->registerMIDIobserver(&collector);
        // Once for whatever is set up on first use, then once counted: the push thread object
        // is the last allocation of its size in a successful open.
        QVERIFY(transport->openInput(kLoopbackPort));
        QCOMPARE(transport->closeInput(), 0);
        startCounting(0);
        QVERIFY(transport->openInput(kLoopbackPort));
        t_counting = false;
        const long pushThreadAllocation = t_lastPushThreadSized;
        QVERIFY(pushThreadAllocation > 0);
        QCOMPARE(transport->closeInput(), 0);

        startCounting(pushThreadAllocation);
        bool threw = false;
        try {
            transport->openInput(kLoopbackPort);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        t_counting = false;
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

QTEST_GUILESS_MAIN(TestPushThreadOom)
#include "tst_pushthread_oom.moc"
