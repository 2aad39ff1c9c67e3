// How the parser holds a System Exclusive message that arrives in pieces: the size limit
// (dropped whole, counted, the next message intact), out of memory, and messages far larger
// than the memory it keeps between messages.

#include "TestTransport.h"
#include "win32api/Win32Api_p.h"

#include "platform/win32/Win32Faults_p.h"
#include "transport/TMIDIAssembly_p.h"

#include <QTest>

#include <climits>

namespace {

char patternByte(qsizetype i, int seed)
{
    return static_cast<char>((i * 37 + (i >> 11) + seed) & 0x7F);
}

// F0, data, F7: `total` bytes in all.
QByteArray message(qsizetype total, int seed)
{
    QByteArray m(total, Qt::Uninitialized);
    for (qsizetype i = 1; i + 1 < total; ++i)
        m[i] = patternByte(i, seed);
    m[0] = char(0xF0);
    m[total - 1] = char(0xF7);
    return m;
}

// Feeds `m` to the parser in pieces of the sizes given, the last size repeated to the end.
void feed(TestTransport* t, const QByteArray& m, const QList<qsizetype>& sizes)
{
    qsizetype at = 0;
    for (qsizetype k = 0; at < m.size(); ++k) {
        const qsizetype n = std::min(sizes.at(std::min(k, sizes.size() - 1)), m.size() - at);
        t->parse(static_cast<int>(n), m.constData() + at);
        at += n;
    }
}

// Checks every delivered message against the pattern as it comes, without keeping copies of
// messages of many MiB.
class PatternObserver : public TMIDIReaderRefConInterface
{
public:
    int read(int length, const void* data, bool, bool) override
    {
        const auto* b = static_cast<const char*>(data);
        bool ok = length >= 2 && b[0] == char(0xF0) && b[length - 1] == char(0xF7);
        for (qsizetype i = 1; ok && i + 1 < length; ++i)
            ok = b[i] == patternByte(i, seed);
        lengths.append(length);
        intact.append(ok);
        return length;
    }
    int seed = 0;
    QList<qsizetype> lengths;
    QList<bool> intact;
};

} // namespace

class tst_SysexLimit : public QObject
{
    Q_OBJECT

private slots:
    void init() { tq3::faults::reset(); }
    void cleanup() { tq3::faults::reset(); }

    void limitDropsTheWholeMessage_data();
    void limitDropsTheWholeMessage();
    void limitIsClamped();
    void outOfMemoryDropsTheMessage_data();
    void outOfMemoryDropsTheMessage();
    void largeMessagesArriveWhole();
};

void tst_SysexLimit::limitDropsTheWholeMessage_data()
{
    QTest::addColumn<qsizetype>("limit");
    QTest::addColumn<qsizetype>("total");
    QTest::addColumn<QList<qsizetype>>("pieces");
    QTest::addColumn<qsizetype>("lowerTo"); // after the first piece; 0: not
    QTest::addColumn<bool>("delivered");

    using Sizes = QList<qsizetype>;
    QTest::newRow("exactly the limit, in pieces")
        << qsizetype(10000) << qsizetype(10000) << Sizes{4096} << qsizetype(0) << true;
    QTest::newRow("one byte over, in pieces")
        << qsizetype(10000) << qsizetype(10001) << Sizes{4096} << qsizetype(0) << false;
    QTest::newRow("over in its first piece, the rest skipped")
        << qsizetype(100) << qsizetype(8202) << Sizes{4096} << qsizetype(0) << false;
    QTest::newRow("one piece at the limit")
        << qsizetype(200) << qsizetype(200) << Sizes{200} << qsizetype(0) << true;
    QTest::newRow("one piece over the limit")
        << qsizetype(200) << qsizetype(201) << Sizes{201} << qsizetype(0) << false;
    QTest::newRow("limit lowered under way")
        << TMIDITransport::kDefaultSysexLimit << qsizetype(12288) << Sizes{4096} << qsizetype(5000)
        << false;
    QTest::newRow("limit lowered under way, message still within it")
        << TMIDITransport::kDefaultSysexLimit << qsizetype(4500) << Sizes{4096} << qsizetype(5000)
        << true;
}

// A message over the limit reaches no observer and is counted, bytes and all; a channel
// message in the middle of it still goes out; the next message arrives whole.
void tst_SysexLimit::limitDropsTheWholeMessage()
{
    QFETCH(qsizetype, limit);
    QFETCH(qsizetype, total);
    QFETCH(QList<qsizetype>, pieces);
    QFETCH(qsizetype, lowerTo);
    QFETCH(bool, delivered);

    OwnedTransport t;
    Journal journal;
    JournalObserver o(1, journal);
    t->registerMIDIobserver(&o);
    t->setSysexLimit(limit);
    QCOMPARE(t->sysexLimit(), limit);

    const QByteArray m = message(total, 1);
    const qsizetype first = std::min(pieces.first(), total);
    t->parse(static_cast<int>(first), m.constData());
    const QByteArray note = bytes({0x90, 0x3C, 0x40, 0x00});
    t->parse(note);
    if (lowerTo)
        t->setSysexLimit(lowerTo);
    feed(t.t, m.mid(first), pieces);

    const QByteArray next = bytes({0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7});
    t->parse(next.left(2));
    t->parse(next.mid(2, 2));
    t->parse(next.mid(4));

    // A message in one piece goes out before the note that follows it.
    QList<QByteArray> expected{note};
    if (delivered)
        expected.insert(first == total ? 0 : 1, m);
    expected.append(next);
    QList<QByteArray> got;
    for (const Delivery& d : journal.entries())
        got.append(d.bytes);
    QCOMPARE(got, expected);
    QCOMPARE(t->droppedMessages(), quint64(delivered ? 0 : 1));
    QCOMPARE(t->droppedBytes(), quint64(delivered ? 0 : total));
}

void tst_SysexLimit::limitIsClamped()
{
    OwnedTransport t;
    QCOMPARE(t->sysexLimit(), qsizetype(64) << 20);
    t->setSysexLimit(0);
    QCOMPARE(t->sysexLimit(), qsizetype(1));
    t->setSysexLimit(qsizetype(1) << 40);
    QCOMPARE(t->sysexLimit(), qsizetype(INT_MAX));
}

void tst_SysexLimit::outOfMemoryDropsTheMessage_data()
{
    QTest::addColumn<int>("nth");
    // A fresh transport reserves its address space, then commits 64 KiB, then doubles.
    QTest::newRow("reserving") << 1;
    QTest::newRow("first commit") << 2;
    QTest::newRow("a later commit") << 4;
}

void tst_SysexLimit::outOfMemoryDropsTheMessage()
{
    QFETCH(int, nth);
    OwnedTransport t;
    PatternObserver o;
    o.seed = 2;
    t->registerMIDIobserver(&o);
    tq3::faults::failNth(tq3::faults::Call::VirtualAlloc, nth);
    const QByteArray big = message(300000, 2);
    feed(t.t, big, {4096});
    QVERIFY(o.lengths.isEmpty());
    QCOMPARE(t->droppedMessages(), quint64(1));
    QCOMPARE(t->droppedBytes(), quint64(big.size()));
    // The memory is there again: the same message arrives whole.
    feed(t.t, big, {4096});
    QCOMPARE(o.lengths, QList<qsizetype>{big.size()});
    QCOMPARE(o.intact, QList<bool>{true});
    QCOMPARE(t->droppedMessages(), quint64(1));
}

// Messages in pieces of uneven sizes, larger than the memory kept between messages and up to
// the default limit itself, each delivered once, whole and byte for byte, also after a large
// one has given memory back.
void tst_SysexLimit::largeMessagesArriveWhole()
{
    OwnedTransport t;
    PatternObserver o;
    o.seed = 3;
    t->registerMIDIobserver(&o);
    const QList<qsizetype> totals = {3 << 20, TMIDIAssembly::kKeptBytes + 12345, 5000,
                                     TMIDIAssembly::kKeptBytes * 2 + 1,
                                     TMIDITransport::kDefaultSysexLimit};
    const QList<qsizetype> uneven = {1, 4095, 3, 4096, 70000, 1 << 20, 4096};
    for (qsizetype total : totals)
        feed(t.t, message(total, 3),
             total == TMIDITransport::kDefaultSysexLimit ? QList<qsizetype>{4096} : uneven);
    QCOMPARE(o.lengths, totals);
    QCOMPARE(o.intact, QList<bool>(totals.size(), true));
    QCOMPARE(t->droppedMessages(), quint64(0));
}

QTEST_GUILESS_MAIN(tst_SysexLimit)
#include "tst_sysexlimit.moc"
