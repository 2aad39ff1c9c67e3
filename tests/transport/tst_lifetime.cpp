/*
 * Checks how a transport lives and ends: its reference count, its wake-up event, and the push
 * thread that reads posted input and delivers it to observers. A typical test registers observers
 * that write to a shared journal, starts the thread, posts bytes, waits for the journal or the
 * read counter to reach a number, then stops and compares. The journal and observers are mostly
 * declared after the transport and so destroyed before it, which is why tests call stop() before
 * they return.
 */
#include "TestTransport.h"
#include "win32api/Win32Api_p.h"

#ifndef _WIN32 // the system's Win32 cannot be made to fail
#include "platform/win32/Win32Faults_p.h"
#endif

#include <QTest>

#include <thread>

namespace {

// Holds the one reference a new transport begins with and gives it back at scope end, also when a
// failed check returns early from the test.
struct Owned
{
    TestTransport* t = new TestTransport;
    ~Owned()
    {
        if (t)
            t->Release();
    }
    TestTransport* operator->() const { return t; }
};

// A transport that drains in read(), as the reader interface allows, and leaves drainInput()
// as it is: each wake-up must still reach its read() as an empty chunk.
class ReadDrainedTransport : public ParserOnlyTransport
{
public:
    void start() { startPusherThread(); }
    void stop() { stopPusherThread(); }
    // Atomic because the push thread counts while the test thread polls.
    std::atomic<int> emptyChunks{0};

protected:
    // The thread must end while this class is still whole: once this destructor has finished,
    // virtual calls no longer reach the read() below and the counter is gone.
    ~ReadDrainedTransport() override { stopPusherThread(); }
    int read(int length, const void* data, bool strict, bool reserved) override
    {
        // Counts just the wake-up form of the call, with no bytes and a null pointer; a read that
        // carries data goes to the base uncounted.
        if (length == 0 && !data && strict && !reserved)
            ++emptyChunks;
        return TMIDITransport::read(length, data, strict, reserved);
    }
};

// Gives the push thread a moment to do something it must not do.
void settle()
{
    // A check after this pause shows only that nothing happened within 100 ms: a slow machine can
    // hide an error here.
    QTest::qWait(100);
}

} // namespace

class tst_Lifetime : public QObject
{
    Q_OBJECT

private slots:
#ifndef _WIN32
    // Qt Test runs this after each test function and data row, failed ones included, so an armed
    // fault cannot reach the next test.
    void cleanup() { tq3::faults::reset(); }
    void constructionFailsWithoutItsEvent_data();
    void constructionFailsWithoutItsEvent();
#endif

    void referenceCountEndsTheTransport();
    void wakeupEventIsCreatedSetAndResetsItself();
    void stopWithoutThreadOnlySetsTheEvent();
    void firstReadComesRightAfterStart();
    void transportThatDrainsInReadIsWoken();
    void secondStartKeepsOneThread();
    void restartedThreadDeliversAsTheFirst();
    void signalsDuringReadCollapseIntoOneMore();
    void inputReachesObserversInOrderOnThePushThread();
    void terminateSilencesObserversButThreadRuns();
    void releaseDuringDeliverySkipsTheRest();
    void pendingAssemblyIsDroppedAtDestruction();
    void observerMayStopThePushThread();
    void registrationAndEventsFromOtherThreadsWhileDelivering();
};

// The count goes 1, 2, 3, 2, 1, 0. Destruction runs inside the last Release(), so `ended` is
// already true when that call returns.
void tst_Lifetime::referenceCountEndsTheTransport()
{
    auto* t = new TestTransport;
    bool ended = false;
    t->onDestroy = [&] {
        ended = true;
        QVERIFY(t->terminated()); // set before destruction begins
    };
    QCOMPARE(t->AddRef(), 2u);
    QCOMPARE(t->AddRef(), 3u);
    QCOMPARE(t->Release(), 2u);
    QCOMPARE(t->Release(), 1u);
    QVERIFY(!ended);
    QVERIFY(!t->terminated());
    QCOMPARE(t->Release(), 0u);
    QVERIFY(ended);
}

// No thread is started, so nothing else can take the signal. A wait of 0 ms only polls: the first
// finds the event set and clears it, the second times out.
void tst_Lifetime::wakeupEventIsCreatedSetAndResetsItself()
{
    Owned t;
    QVERIFY(t->event());
    QCOMPARE(WaitForSingleObject(t->event(), 0), WAIT_OBJECT_0);
    QCOMPARE(WaitForSingleObject(t->event(), 0), WAIT_TIMEOUT);
}

#ifndef _WIN32
void tst_Lifetime::constructionFailsWithoutItsEvent_data()
{
    QTest::addColumn<int>("call");
    QTest::newRow("event") << static_cast<int>(tq3::faults::Call::CreateEvent);
    QTest::newRow("event name") << static_cast<int>(tq3::faults::Call::CoTaskMemAlloc);
}

void tst_Lifetime::constructionFailsWithoutItsEvent()
{
    QFETCH(int, call);
    // A baseline, since blocks from elsewhere may be live already: the comparison below asks for
    // no change, not for zero.
    const long taskBlocks = tq3::faults::taskMemBlocksLive();
    tq3::faults::failNth(static_cast<tq3::faults::Call>(call), 1);
    // What was built is undone; the leak checker confirms the observer list went too.
    QVERIFY_THROWS_EXCEPTION(std::bad_alloc, new TestTransport);
    QCOMPARE(tq3::faults::taskMemBlocksLive(), taskBlocks);

    // The fault was armed for the first call only and is used up, so this transport must be built
    // and work normally.
    Owned next;
    QVERIFY(next->event());
    next->start();
    QTRY_COMPARE(next->reads.load(), 1);
    next->stop();
}
#endif

void tst_Lifetime::stopWithoutThreadOnlySetsTheEvent()
{
    Owned t;
    // Clears the signal the event was created with; otherwise the last wait would succeed even if
    // stop() had set nothing.
    QCOMPARE(WaitForSingleObject(t->event(), 0), WAIT_OBJECT_0);
    t->stop();
    QVERIFY(!t->hasThread());
    QCOMPARE(t->reads.load(), 0);
    QCOMPARE(WaitForSingleObject(t->event(), 0), WAIT_OBJECT_0);
}

// Nothing is posted: the read comes from the event being created set.
void tst_Lifetime::firstReadComesRightAfterStart()
{
    Owned t;
    t->start();
    QVERIFY(t->hasThread());
    QTRY_COMPARE(t->reads.load(), 1);
    QVERIFY(t->readThread.load() != QThread::currentThread());
    QCOMPARE(t->readPriority.load(), static_cast<int>(QThread::HighestPriority));
    t->stop();
    QVERIFY(!t->hasThread());
}

void tst_Lifetime::transportThatDrainsInReadIsWoken()
{
    auto* t = new ReadDrainedTransport;
    t->start();
    QTRY_COMPARE(t->emptyChunks.load(), 1);
    // Stopping wakes the thread (a drain), which drains once more before it ends.
    t->stop();
    // One chunk from the start, one from the wake-up by stop() and one from the last drain make 3.
    // There is no polling here because stop() returns after the thread has ended.
    QVERIFY(t->emptyChunks.load() >= 3);
    t->Release();
}

void tst_Lifetime::secondStartKeepsOneThread()
{
    Owned t;
    t->start();
    t->start();
    QTRY_COMPARE(t->reads.load(), 1);
    t->stop();
    QVERIFY(!t->hasThread());
    // A second thread left behind by the second start would still wake up.
    const int reads = t->reads.load();
    // The count above is taken after stop(), as stopping may add reads itself. A rise from here on
    // could only come from a thread that took this signal.
    SetEvent(t->event());
    settle();
    QCOMPARE(t->reads.load(), reads);
}

void tst_Lifetime::restartedThreadDeliversAsTheFirst()
{
    Owned t;
    Journal journal;
    JournalObserver o(1, journal);
    t->registerMIDIobserver(&o);

    t->start();
    t->post(bytes({0x90, 0x3C, 0x64}));
    QTRY_COMPARE(journal.size(), 1);
    // Kept only for comparing, as stop() ends this thread. It is not compared with the second
    // thread's pointer, because a new object may get the same address.
    QThread* const first = journal.entries().at(0).thread;
    t->stop();
    QVERIFY(!t->hasThread());

    t->start();
    QVERIFY(t->hasThread());
    t->post(bytes({0x80, 0x3C, 0x00}));
    QTRY_COMPARE(journal.size(), 2);
    const Delivery d = journal.entries().at(1);
    QCOMPARE(d.bytes, bytes({0x80, 0x3C, 0x00}));
    QVERIFY(d.thread != QThread::currentThread());
    QVERIFY(first != QThread::currentThread());
    t->stop();
}

void tst_Lifetime::signalsDuringReadCollapseIntoOneMore()
{
    Owned t;
    // Set before the start, so that the very first read is held.
    t->holdReads = true;
    t->start();
    t->entered.acquire(); // the first read, held
    // The event holds one signal, not a count: three sets while the thread is busy leave one
    // wake-up, so 1 + 1 = 2 reads.
    SetEvent(t->event());
    SetEvent(t->event());
    SetEvent(t->event());
    // Cleared before the held read is let go, or the second read could stop at the gate too and
    // never be released.
    t->holdReads = false;
    t->leave.release();
    QTRY_COMPARE(t->reads.load(), 2);
    // The poll above ends as soon as the count is 2; the pause gives a wrong third read time to
    // show.
    settle();
    QCOMPARE(t->reads.load(), 2);
    t->stop();
}

void tst_Lifetime::inputReachesObserversInOrderOnThePushThread()
{
    Owned t;
    Journal journal;
    JournalObserver a(1, journal), b(2, journal);
    t->registerMIDIobserver(&a);
    t->registerMIDIobserver(&b);
    t->start();

    // Channel messages and a dump in pieces, posted faster than the thread wakes up.
    constexpr int kMessages = 300;
    QList<QByteArray> expected;
    for (int i = 0; i < kMessages; ++i) {
        if (i % 10 == 5) {
            // For i = 5 the pieces F0 43 05 and 01 02 F7 must arrive as one message of six bytes.
            // The mask keeps data bytes below 0x80: i = 200 gives 72.
            t->post(bytes({0xF0, 0x43, i & 0x7F}));
            t->post(bytes({0x01, 0x02, 0xF7}));
            expected.append(bytes({0xF0, 0x43, i & 0x7F, 0x01, 0x02, 0xF7}));
        } else {
            t->post(bytes({0x90, 0x3C, i & 0x7F}));
            expected.append(bytes({0x90, 0x3C, i & 0x7F}));
        }
    }
    QTRY_COMPARE(journal.size(), 2 * kMessages);
    t->stop();

    const QList<Delivery> got = journal.entries();
    for (int i = 0; i < kMessages; ++i) {
        for (int o = 0; o < 2; ++o) {
            // Both observers get a message before the next one is delivered: message 7 is at
            // entries 14 and 15.
            const Delivery& d = got.at(2 * i + o);
            QCOMPARE(d.observer, o + 1);
            QCOMPARE(d.bytes, expected.at(i));
            QVERIFY(d.thread != QThread::currentThread());
        }
    }
    // There are 270 + 2 * 30 = 330 posts, so 601 is a loose limit; it catches a thread that keeps
    // reading without being woken.
    QVERIFY(t->reads.load() <= 2 * kMessages + 1);
}

void tst_Lifetime::terminateSilencesObserversButThreadRuns()
{
    Owned t;
    Journal journal;
    JournalObserver o(1, journal);
    t->registerMIDIobserver(&o);
    t->start();
    t->post(bytes({0x90, 0x3C, 0x64}));
    QTRY_COMPARE(journal.size(), 1);

    t->terminate();
    const int reads = t->reads.load();
    t->post(bytes({0x80, 0x3C, 0x00}));
    // Without this wait, the journal could be checked before the thread had any chance to wake for
    // the new input.
    QTRY_VERIFY(t->reads.load() > reads);
    QVERIFY(t->hasThread());
    QVERIFY(t->valid());
    QCOMPARE(journal.size(), 1);
    t->stop();
}

void tst_Lifetime::releaseDuringDeliverySkipsTheRest()
{
    auto* t = new TestTransport;
    Journal journal;
    JournalObserver first(1, journal), second(2, journal);
    TestSemaphore inFirst, letFirstGo, destroying;
    first.action = [&] {
        inFirst.release();
        letFirstGo.acquire();
    };
    t->registerMIDIobserver(&first);
    t->registerMIDIobserver(&second);
    t->onDestroy = [&] { destroying.release(); };
    t->start();
    t->post(bytes({0x90, 0x3C, 0x64}));
    inFirst.acquire();

    // Starts at a value other than 0, so that the final comparison shows what Release() returned.
    std::atomic<unsigned int> count{99};
    std::atomic<bool> released{false};
    // Release() waits for the push thread, which waits in the first observer for letFirstGo.
    // Called on the test's own thread, it would never return.
    std::thread owner([&] {
        count = t->Release();
        released = true;
    });
    destroying.acquire(); // Release has set the terminate flag and is destroying
    QVERIFY(!released.load());
    letFirstGo.release();
    owner.join(); // returns only once the push thread has finished

    QCOMPARE(count.load(), 0u);
    const QList<Delivery> got = journal.entries();
    QCOMPARE(got.size(), 1);
    QCOMPARE(got.at(0).observer, 1);
}

void tst_Lifetime::pendingAssemblyIsDroppedAtDestruction()
{
    Journal journal;
    // Declared outside the block, so the observer and journal outlive the transport and would
    // record a delivery made during its destruction.
    JournalObserver o(1, journal);
    {
        Owned t;
        t->registerMIDIobserver(&o);
        t->start();
        t->post(bytes({0xF0, 0x43, 0x10}));
        t->post(bytes({0x01, 0x02, 0x03}));
        // This read may have come before the second piece was posted; the drain in stop() takes in
        // whatever is left.
        QTRY_VERIFY(t->reads.load() >= 1);
        t->stop(); // drained: the assembly is pending
    }
    // Released, not delivered; the leak checker sees an assembly that was not freed.
    QCOMPARE(journal.size(), 0);
}

void tst_Lifetime::observerMayStopThePushThread()
{
    Owned t;
    Journal journal;
    JournalObserver o(1, journal);
    std::atomic<bool> stopped{false};
    o.action = [&] {
        // Runs on the push thread, which cannot wait for its own end. The exchange limits it to
        // the first delivery, so the restarted thread is not stopped by the second.
        if (!stopped.exchange(true))
            t->stop();
    };
    t->registerMIDIobserver(&o);
    t->start();
    t->post(bytes({0x90, 0x3C, 0x64}));
    QTRY_COMPARE(journal.size(), 1);

    // The thread ends after that read: later input waits for a new thread.
    t->post(bytes({0x80, 0x3C, 0x00}));
    settle();
    QCOMPARE(journal.size(), 1);

    t->start(); // joins the stopped thread, starts a new one, which drains what waited
    QTRY_COMPARE(journal.size(), 2);
    QCOMPARE(journal.entries().at(1).bytes, bytes({0x80, 0x3C, 0x00}));
    t->stop();
    QVERIFY(!t->hasThread());
}

void tst_Lifetime::registrationAndEventsFromOtherThreadsWhileDelivering()
{
    Owned t;
    Journal journal;
    JournalObserver first(0, journal);
    t->registerMIDIobserver(&first);
    t->start();

    constexpr int kLate = 20;
    std::vector<std::unique_ptr<JournalObserver>> late;
    for (int i = 1; i <= kLate; ++i)
        late.push_back(std::make_unique<JournalObserver>(i, journal));

    std::atomic<bool> done{false};
    std::thread feeder([&] {
        while (!done.load())
            t->post(bytes({0x90, 0x3C, 0x64}));
    });
    // Its bytes differ from the feeder's note message, which is how the count at the end tells the
    // two apart.
    TMIDIEvent event(bytes({0xB0, 0x07, 0x7F}));
    for (auto& o : late) {
        t->registerMIDIobserver(o.get());
        t->doEvent(event);
    }
    done = true;
    feeder.join();
    // The push thread must be done before the journal is counted and before the observers,
    // declared after the transport, are destroyed.
    t->stop();

    // Each late observer heard every doEvent from its own registration on, and the first one
    // every message the push thread delivered meanwhile.
    QList<int> events(kLate + 1, 0);
    for (const Delivery& d : journal.entries()) {
        if (d.bytes == QByteArray(event))
            ++events[d.observer];
    }
    // Observer 1 is registered before the first of the 20 events and hears 20; observer 20 hears
    // just the last, 20 - 20 + 1 = 1. Observer 0 was there from the start and hears all 20.
    for (int i = 0; i <= kLate; ++i)
        QCOMPARE(events.at(i), i == 0 ? kLate : kLate - i + 1);
}

QTEST_GUILESS_MAIN(tst_Lifetime)
#include "tst_lifetime.moc"
