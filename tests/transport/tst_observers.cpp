// Removing observers, observer options, and what an observer can ask about the message it is
// handed: its time of arrival, and how much of a message still arriving is in.

#include "TestTransport.h"

#include <QTest>

#include <chrono>
#include <thread>

namespace {

struct Owned
{
    TestTransport* t = new TestTransport;
    ~Owned() { t->Release(); }
    TestTransport* operator->() const { return t; }
};

// What an observer does inside its first delivery: remove (true) or register (false) the
// observer with the given id.
using Step = QPair<bool, int>;

// Counts its calls; `inside` is shared by every observer of a test and catches two deliveries
// under way at once.
struct RaceObserver : TMIDIReaderRefConInterface
{
    explicit RaceObserver(std::atomic<int>& insideAny) : inside(insideAny) {}
    int read(int length, const void* data, bool, bool) override
    {
        if (inside.fetch_add(1) != 0)
            overlaps.fetch_add(1);
        active.fetch_add(1);
        if (removed.load())
            late.fetch_add(1);
        if (length > 0 && (*static_cast<const unsigned char*>(data) & 0xF0) != 0xB0)
            posted.fetch_add(1); // not one of doEvent's
        calls.fetch_add(1);
        active.fetch_sub(1);
        inside.fetch_sub(1);
        return length;
    }
    std::atomic<int>& inside;
    std::atomic<int> overlaps{0}, active{0}, late{0}, posted{0}, calls{0};
    std::atomic<bool> removed{false};
};

// Polls without QTRY's pauses, for loops of many rounds; false once `ms` have passed.
template <typename Predicate> bool soon(Predicate done, int ms = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

QList<int> order(const Journal& journal)
{
    QList<int> ids;
    for (const Delivery& d : journal.entries())
        ids.append(d.observer);
    return ids;
}

} // namespace

class tst_Observers : public QObject
{
    Q_OBJECT

private slots:
    void removalDuringDelivery_data();
    void removalDuringDelivery();
    void removalFromAnotherThreadWaitsForTheDelivery();
    void removalRacesDeliveries_data();
    void removalRacesDeliveries();
    void removalAndOptionsOfUnknownObservers();
    void messageTimeInsideDeliveries();
    void incomingBytesOfAnAssembly();
};

void tst_Observers::removalDuringDelivery_data()
{
    QTest::addColumn<int>("actor");
    QTest::addColumn<QList<Step>>("steps");
    QTest::addColumn<QList<int>>("expected"); // two messages, observers 1, 2, 3 registered

    QTest::newRow("none") << 0 << QList<Step>{} << QList<int>{1, 2, 3, 1, 2, 3};
    QTest::newRow("itself") << 2 << QList<Step>{{true, 2}} << QList<int>{1, 2, 3, 1, 3};
    QTest::newRow("a later one") << 1 << QList<Step>{{true, 3}} << QList<int>{1, 2, 1, 2};
    // Removing one that was already called must not make the walk skip the next one.
    QTest::newRow("an earlier one") << 2 << QList<Step>{{true, 1}} << QList<int>{1, 2, 3, 2, 3};
    QTest::newRow("every one") << 1 << QList<Step>{{true, 1}, {true, 2}, {true, 3}}
                               << QList<int>{1};
    // Back at the end of the list, for the next message only.
    QTest::newRow("removed and registered again")
        << 3 << QList<Step>{{true, 1}, {false, 1}} << QList<int>{1, 2, 3, 2, 3, 1};
    QTest::newRow("itself, then registered again")
        << 1 << QList<Step>{{true, 1}, {false, 1}} << QList<int>{1, 2, 3, 2, 3, 1};
}

void tst_Observers::removalDuringDelivery()
{
    QFETCH(int, actor);
    QFETCH(QList<Step>, steps);
    QFETCH(QList<int>, expected);

    Owned t;
    Journal journal;
    JournalObserver a(1, journal), b(2, journal), c(3, journal);
    JournalObserver* all[] = {&a, &b, &c};
    bool done = false;
    if (actor > 0) {
        all[actor - 1]->action = [&] {
            if (std::exchange(done, true))
                return;
            for (const Step& step : steps) {
                if (step.first)
                    QVERIFY(t->unregisterMIDIobserver(all[step.second - 1]));
                else
                    t->registerMIDIobserver(all[step.second - 1]);
            }
        };
    }
    for (JournalObserver* o : all)
        t->registerMIDIobserver(o);

    t->parse(bytes({0x90, 0x3C, 0x64}));
    t->parse(bytes({0xF0, 0x01, 0xF7}));
    QCOMPARE(order(journal), expected);
}

void tst_Observers::removalFromAnotherThreadWaitsForTheDelivery()
{
    Owned t;
    Journal journal;
    JournalObserver held(1, journal), witness(2, journal);
    std::binary_semaphore entered{0}, leave{0};
    std::atomic<bool> first{true};
    held.action = [&] {
        if (first.exchange(false)) {
            entered.release();
            leave.acquire();
        }
    };
    t->registerMIDIobserver(&held);
    t->registerMIDIobserver(&witness);
    t->start();
    t->post(bytes({0x90, 0x3C, 0x64}));
    entered.acquire();

    std::atomic<bool> removed{false}, found{false};
    std::thread remover([&] {
        found = t->unregisterMIDIobserver(&held);
        removed = true;
    });
    // While the observer is still inside its read, removing it must not return: the caller
    // could free it under the running call.
    QTest::qWait(100);
    QVERIFY(!removed);
    leave.release();
    remover.join();
    QVERIFY(found);

    t->post(bytes({0x80, 0x3C, 0x00}));
    QTRY_COMPARE(journal.size(), 3);
    QCOMPARE(order(journal), (QList<int>{1, 2, 2})); // never called again
    t->stop();
}

void tst_Observers::removalRacesDeliveries_data()
{
    QTest::addColumn<QByteArray>("traffic"); // what the device brings, over and over
    QTest::addColumn<bool>("doEvents");      // another thread delivers through doEvent meanwhile

    const QByteArray note = bytes({0x90, 0x3C, 0x64});
    const QByteArray dump = bytes({0xF0, 0x01, 0x02, 0xF7});
    QTest::newRow("channel messages") << note << false;
    QTest::newRow("System Exclusive") << dump << false;
    QTest::newRow("both kinds") << note + dump + note << false;
    QTest::newRow("channel messages, doEvent alongside") << note << true;
    QTest::newRow("both kinds, doEvent alongside") << note + dump << true;
}

// Whatever the push thread is delivering, an observer that unregisterMIDIobserver() returned
// for is not running and is never called again, and deliveries never overlap.
void tst_Observers::removalRacesDeliveries()
{
    QFETCH(QByteArray, traffic);
    QFETCH(bool, doEvents);

    Owned t;
    std::atomic<int> inside{0};
    RaceObserver witness(inside);
    t->registerMIDIobserver(&witness);
    t->start();

    std::atomic<bool> stop{false};
    // One batch in the inbox at a time, so that it stays small.
    std::thread device([&] {
        while (!stop.load()) {
            const int before = witness.posted.load();
            t->post(traffic);
            while (!stop.load() && witness.posted.load() == before)
                std::this_thread::yield();
        }
    });
    std::thread other;
    if (doEvents) {
        other = std::thread([&] {
            TMIDIEvent control(bytes({0xB0, 0x07, 0x40}));
            while (!stop.load()) {
                t->doEvent(control);
                std::this_thread::yield();
            }
        });
    }

    for (int round = 0; round < 100; ++round) {
        RaceObserver removed(inside);
        t->registerMIDIobserver(&removed);
        QVERIFY(soon([&] { return removed.posted.load() > round % 3; }));
        QVERIFY(t->unregisterMIDIobserver(&removed));
        QCOMPARE(removed.active.load(), 0);
        removed.removed = true;
        // Deliveries go on after the removal: two more batches reach the witness.
        const int seen = witness.posted.load();
        QVERIFY(soon([&] { return witness.posted.load() > seen + 1; }));
        QCOMPARE(removed.late.load(), 0);
        QCOMPARE(removed.overlaps.load(), 0);
    }
    stop = true;
    device.join();
    if (other.joinable())
        other.join();
    t->stop();
    QCOMPARE(witness.overlaps.load(), 0);
}

void tst_Observers::removalAndOptionsOfUnknownObservers()
{
    Owned t;
    Journal journal;
    JournalObserver a(1, journal), b(2, journal);
    QVERIFY(!t->unregisterMIDIobserver(&a));
    QVERIFY(!t->unregisterMIDIobserver(nullptr));
    t->registerMIDIobserver(&a);
    t->registerMIDIobserver(&b, TMIDITransport::observeRealTime);
    // New options keep the observer's place; a plain registration keeps its options.
    t->registerMIDIobserver(&a, TMIDITransport::observeSystemCommon);
    t->registerMIDIobserver(&a);
    QVERIFY(t->unregisterMIDIobserver(&b));
    QVERIFY(!t->unregisterMIDIobserver(&b));
    t->registerMIDIobserver(&b);

    t->parse(bytes({0x90, 0x3C, 0x64}));
    QCOMPARE(order(journal), (QList<int>{1, 2}));
}

void tst_Observers::messageTimeInsideDeliveries()
{
    Owned t;
    Journal journal;
    JournalObserver a(1, journal);
    QList<qint64> times;
    TMIDIEvent answer(bytes({0xB0, 0x07, 0x7F}));
    a.action = [&] {
        times.append(t->messageTime());
        if (times.size() == 1) {
            t->doEvent(answer); // nested: its own time, and the outer one back afterwards
            times.append(t->messageTime());
        }
    };
    t->registerMIDIobserver(&a);
    QCOMPARE(t->messageTime(), qint64(-1));
    QCOMPARE(t->lastInputTime(), qint64(-1));

    const qint64 before = TMIDITransport::clockMicroseconds();
    t->parse(bytes({0x90, 0x3C, 0x64}));
    const qint64 after = TMIDITransport::clockMicroseconds();
    QCOMPARE(times.size(), 3);
    QVERIFY(times[0] >= before && times[0] <= after);
    QVERIFY(times[1] >= times[0] && times[1] <= after); // the doEvent call
    QCOMPARE(times[2], times[0]);
    QVERIFY(t->lastInputTime() >= before && t->lastInputTime() <= times[0]);
    QCOMPARE(t->messageTime(), qint64(-1));

    // Another thread is not inside the delivery, whatever it asks meanwhile.
    qint64 elsewhere = 0;
    a.action = [&] { std::thread([&] { elsewhere = t->messageTime(); }).join(); };
    t->parse(bytes({0x80, 0x3C, 0x00}));
    QCOMPARE(elsewhere, qint64(-1));
}

void tst_Observers::incomingBytesOfAnAssembly()
{
    Owned t;
    Journal journal;
    JournalObserver a(1, journal);
    qsizetype duringDelivery = -1;
    a.action = [&] { duringDelivery = t->incomingBytes(); };
    t->registerMIDIobserver(&a);

    QCOMPARE(t->incomingBytes(), 0);
    t->parse(bytes({0xF0, 0x7D, 0x01}));
    QCOMPARE(t->incomingBytes(), 3);
    t->parse(bytes({0x90, 0x3C, 0x64})); // a channel message leaves the assembly alone
    QCOMPARE(t->incomingBytes(), 3);
    QCOMPARE(duringDelivery, 3);
    t->parse(bytes({0x02, 0x03}));
    QCOMPARE(t->incomingBytes(), 5);
    t->parse(bytes({0xF7}));
    QCOMPARE(t->incomingBytes(), 0);
    QCOMPARE(duringDelivery, 0); // the whole message is being delivered, nothing more is due
    QCOMPARE(journal.entries().last().bytes, bytes({0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7}));
}

QTEST_GUILESS_MAIN(tst_Observers)
#include "tst_observers.moc"
