#include "platform/win32/Win32Faults_p.h"
#include "utilities/GuidConversion.h"
#include "win32api/Win32Api_p.h"

#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace {
const WCHAR* wide(const char16_t* s)
{
    return s;
}
} // namespace

class tst_Win32 : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { tq3::faults::reset(); }

    void autoResetEventReleasesOneWait()
    {
        HANDLE e = CreateEventW(nullptr, FALSE, TRUE, nullptr);
        QVERIFY(e);
        QCOMPARE(WaitForSingleObject(e, 0), WAIT_OBJECT_0); // created set
        QCOMPARE(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // and reset by that wait
        SetEvent(e);
        SetEvent(e); // two signals before a wait collapse into one
        QCOMPARE(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        QCOMPARE(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        QVERIFY(CloseHandle(e));
    }

    void manualResetEventStaysSet()
    {
        HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        QCOMPARE(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        SetEvent(e);
        QCOMPARE(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        QCOMPARE(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        ResetEvent(e);
        QCOMPARE(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        CloseHandle(e);
    }

    void infiniteWaitWakesOnSetFromAnotherThread()
    {
        HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        std::atomic<bool> woke{false};
        std::thread waiter([&] {
            QCOMPARE(WaitForMultipleObjects(1, &e, TRUE, INFINITE), WAIT_OBJECT_0);
            woke = true;
        });
        SetEvent(e);
        waiter.join();
        QVERIFY(woke);
        CloseHandle(e);
    }

    // Threads asleep on one event: a set lets one of them go for an automatic-reset event, every
    // one for a manual-reset event; timed waits as infinite ones (also when both kinds wait on
    // one event, as they sleep in different ways), and a timed wait that nothing sets ends with
    // a time-out.
    void setReleasesWaiters_data()
    {
        QTest::addColumn<bool>("manual");
        QTest::addColumn<DWORD>("timeout");
        QTest::addColumn<bool>("mixed"); // every other waiter without a time limit
        QTest::newRow("automatic, infinite") << false << DWORD(INFINITE) << false;
        QTest::newRow("automatic, timed") << false << DWORD(60000) << false;
        QTest::newRow("automatic, both") << false << DWORD(60000) << true;
        QTest::newRow("manual, infinite") << true << DWORD(INFINITE) << false;
        QTest::newRow("manual, timed") << true << DWORD(60000) << false;
        QTest::newRow("manual, both") << true << DWORD(60000) << true;
    }
    void setReleasesWaiters()
    {
        QFETCH(bool, manual);
        QFETCH(DWORD, timeout);
        QFETCH(bool, mixed);
        HANDLE e = CreateEventW(nullptr, manual, FALSE, nullptr);
        constexpr int kWaiters = 4;
        std::atomic<int> released{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < kWaiters; ++i)
            waiters.emplace_back([&, i] {
                const DWORD limit = mixed && i % 2 ? INFINITE : timeout;
                if (WaitForSingleObject(e, limit) == WAIT_OBJECT_0)
                    ++released;
            });
        // A moment for them to fall asleep, so that the set has to wake each kind of sleeper
        // rather than meet them on their way in.
        QTest::qWait(100);
        SetEvent(e);
        if (manual) {
            QTRY_COMPARE_WITH_TIMEOUT(released.load(), kWaiters, 60000);
            QCOMPARE(WaitForSingleObject(e, 0), WAIT_OBJECT_0); // still set
        } else {
            // Each set is taken once, by one waiter (or by none yet, if it came before them).
            for (int i = 1; i <= kWaiters; ++i) {
                QTRY_COMPARE_WITH_TIMEOUT(released.load(), i, 60000);
                QCOMPARE(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
                if (i < kWaiters)
                    SetEvent(e);
            }
        }
        for (std::thread& t : waiters)
            t.join();
        QCOMPARE(released.load(), kWaiters);
        ResetEvent(e);
        QCOMPARE(WaitForSingleObject(e, 1), WAIT_TIMEOUT);
        CloseHandle(e);
    }

    // Bursts of SetEvent into a waiter that is taking the signal meanwhile: a set that finds the
    // event still set does nothing, and the waiter must still see what was written before it.
    // A wake-up lost that way leaves the waiter asleep and the burst unanswered.
    void noWakeUpLostWhileTheWaiterTakesTheSignal()
    {
        HANDLE posts = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HANDLE acks = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        constexpr long kBursts = 20000;
        std::atomic<long> posted{0}, acked{0};
        std::atomic<bool> stuck{false};
        std::thread waiter([&] {
            long seen = 0;
            while (seen < 3 * kBursts) {
                if (WaitForSingleObject(posts, 10000) != WAIT_OBJECT_0) {
                    stuck = true;
                    break;
                }
                seen = posted.load(std::memory_order_acquire);
                acked.store(seen, std::memory_order_release);
                SetEvent(acks);
            }
        });
        for (long b = 0; b < kBursts && !stuck; ++b) {
            for (int i = 0; i < 3; ++i) {
                posted.fetch_add(1, std::memory_order_release);
                SetEvent(posts);
            }
            const long target = 3 * (b + 1);
            while (acked.load(std::memory_order_acquire) < target && !stuck)
                if (WaitForSingleObject(acks, 10000) != WAIT_OBJECT_0)
                    stuck = true;
        }
        waiter.join();
        QVERIFY2(!stuck, qPrintable(QStringLiteral("posted %1, seen %2")
                                         .arg(posted.load())
                                         .arg(acked.load())));
        CloseHandle(posts);
        CloseHandle(acks);
    }

    void waitAnyAndWaitAll()
    {
        HANDLE h[2] = {CreateEventW(nullptr, FALSE, FALSE, nullptr),
                       CreateEventW(nullptr, FALSE, FALSE, nullptr)};
        SetEvent(h[1]);
        QCOMPARE(WaitForMultipleObjects(2, h, FALSE, 0), WAIT_OBJECT_0 + 1);
        SetEvent(h[0]);
        QCOMPARE(WaitForMultipleObjects(2, h, TRUE, 0), WAIT_TIMEOUT); // only one set
        // Wait-all takes nothing until all are set.
        QCOMPARE(WaitForSingleObject(h[0], 0), WAIT_OBJECT_0);
        std::thread setter([&] {
            SetEvent(h[0]);
            SetEvent(h[1]);
        });
        QCOMPARE(WaitForMultipleObjects(2, h, TRUE, INFINITE), WAIT_OBJECT_0);
        setter.join();
        QCOMPARE(WaitForMultipleObjects(2, h, FALSE, 0), WAIT_TIMEOUT);
        CloseHandle(h[0]);
        CloseHandle(h[1]);
    }

    void badArguments()
    {
        HANDLE none = nullptr;
        QCOMPARE(WaitForMultipleObjects(0, &none, TRUE, 0), WAIT_FAILED);
        QCOMPARE(WaitForMultipleObjects(1, &none, TRUE, 0), WAIT_FAILED);
        QVERIFY(!SetEvent(nullptr));
        QVERIFY(!CloseHandle(nullptr));
    }

    void namedEventIsOpenedWithinTheProcess()
    {
        HANDLE a = CreateEventW(nullptr, FALSE, FALSE, wide(u"tq3 test event"));
        HANDLE b = CreateEventW(nullptr, FALSE, FALSE, wide(u"tq3 test event"));
        QCOMPARE(a, b);
        SetEvent(a);
        QCOMPARE(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
        CloseHandle(a);
        // Still open through b.
        SetEvent(b);
        QCOMPARE(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
        CloseHandle(b);
        HANDLE c = CreateEventW(nullptr, FALSE, FALSE, wide(u"tq3 test event"));
        QCOMPARE(WaitForSingleObject(c, 0), WAIT_TIMEOUT); // a new event, not the old one
        CloseHandle(c);
    }

    void heapZeroesAndFaultsFailTheChosenCall()
    {
        HANDLE heap = GetProcessHeap();
        const long live = tq3::faults::heapBlocksLive();
        auto* p = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 4096));
        QVERIFY(p);
        for (int i = 0; i < 4096; ++i)
            QCOMPARE(int(p[i]), 0);
        QCOMPARE(tq3::faults::heapBlocksLive(), live + 1);
        tq3::faults::failNth(tq3::faults::Call::HeapAlloc, 2);
        void* first = HeapAlloc(heap, 0, 16);
        void* second = HeapAlloc(heap, 0, 16);
        void* third = HeapAlloc(heap, 0, 16);
        QVERIFY(first);
        QVERIFY(!second);
        QVERIFY(third);
        HeapFree(heap, 0, first);
        HeapFree(heap, 0, third);
        HeapFree(heap, 0, p);
        QCOMPARE(tq3::faults::heapBlocksLive(), live);
    }

    void faultsFromOnAndOtherCalls()
    {
        tq3::faults::failFrom(tq3::faults::Call::CoTaskMemAlloc, 1);
        QVERIFY(!CoTaskMemAlloc(8));
        QVERIFY(!CoTaskMemAlloc(8));
        tq3::faults::reset();
        void* m = CoTaskMemAlloc(8);
        QVERIFY(m);
        CoTaskMemFree(m);

        tq3::faults::failNth(tq3::faults::Call::CreateEvent, 1);
        QVERIFY(!CreateEventW(nullptr, FALSE, FALSE, nullptr));

        GUID g{};
        tq3::faults::failNth(tq3::faults::Call::CoCreateGuid, 1);
        QVERIFY(CoCreateGuid(&g) != S_OK);
        QVERIFY(uuidFromGUID(g).isNull());
        QCOMPARE(CoCreateGuid(&g), S_OK);
        QVERIFY(!uuidFromGUID(g).isNull());
    }

    // A time-critical thread is real-time at the lowest real-time priority where the process
    // may have one (and keeps its policy where it may not); normal ends that; only the calling
    // thread's own handle is taken.
    void threadPriorities()
    {
        bool mayBeRealTime = false;
        std::thread([&] {
            sched_param probe{};
            probe.sched_priority = sched_get_priority_min(SCHED_FIFO);
            mayBeRealTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &probe) == 0;
        }).join();
        int policy = -1;
        int priority = -1;
        int policyAfterNormal = -1;
        BOOL timeCritical = FALSE;
        BOOL normal = FALSE;
        BOOL bogus = TRUE;
        std::thread([&] {
            timeCritical = SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
            sched_param param{};
            pthread_getschedparam(pthread_self(), &policy, &param);
            priority = param.sched_priority;
            normal = SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
            pthread_getschedparam(pthread_self(), &policyAfterNormal, &param);
            bogus = SetThreadPriority(GetCurrentThread(), 7);
        }).join();
        QVERIFY(timeCritical);
        if (mayBeRealTime) {
            QCOMPARE(policy, SCHED_FIFO);
            QCOMPARE(priority, sched_get_priority_min(SCHED_FIFO));
        } else {
            QCOMPARE(policy, SCHED_OTHER);
        }
        QVERIFY(normal);
        QCOMPARE(policyAfterNormal, SCHED_OTHER);
        QVERIFY(!bogus);
        QVERIFY(!SetThreadPriority(reinterpret_cast<HANDLE>(std::intptr_t(1)), 0));
    }

    void guidRoundTripsThroughQUuid()
    {
        const QUuid u(QStringLiteral("{01234567-89ab-cdef-0123-456789abcdef}"));
        const GUID g = guidFromUuid(u);
        QCOMPARE(g.Data1, 0x01234567u);
        QCOMPARE(g.Data2, quint16(0x89ab));
        QCOMPARE(g.Data3, quint16(0xcdef));
        QCOMPARE(int(g.Data4[0]), 0x01);
        QCOMPARE(int(g.Data4[7]), 0xef);
        QCOMPARE(uuidFromGUID(g), u);
    }
};

QTEST_GUILESS_MAIN(tst_Win32)
#include "tst_win32.moc"
