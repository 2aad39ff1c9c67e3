/*
 * Exercises a byte ring of fixed capacity: its exact size, wrapping, all-or-nothing writes,
 * reading in place, and one writer thread against one reader thread. Most cases go through put and
 * take with bytes that depend on their position, so lost or misplaced data shows in a plain
 * comparison. advance comes first where a case needs the data to start at a chosen place, since
 * wrapping depends on where the positions stand. Functions ending in _data supply the rows for the
 * case of the same name, and no ring is shared between cases.
 */
#include "utilities/CircularBuffer.h"

#include <QTest>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Byte i is seed * 131 + i * 7, cut to eight bits: seed 1 gives 131, 138, 145 and so on. The
// values repeat only after 256 bytes, so a shift by less than that is noticed.
QByteArray pattern(long length, int seed)
{
    QByteArray b(length, '\0');
    for (qsizetype i = 0; i < b.size(); ++i)
        b[i] = static_cast<char>((seed * 131 + i * 7) & 0xFF);
    return b;
}

long put(tq3::CircularBuffer& ring, const QByteArray& b)
{
    return ring.write(reinterpret_cast<const unsigned char*>(b.constData()), b.size());
}

// The result is cut to the count the ring returned, so a short read compares directly with the
// bytes expected and an empty ring gives an empty array.
QByteArray take(tq3::CircularBuffer& ring, long length)
{
    QByteArray b(length, '\0');
    const long n = ring.read(reinterpret_cast<unsigned char*>(b.data()), length);
    b.truncate(n);
    return b;
}

// Moves both positions on by `offset` so the next write starts there.
void advance(tq3::CircularBuffer& ring, long offset)
{
    // Steps are at most the capacity, because a larger write would be refused. The ring must be
    // empty on entry. For 24000 in a ring of 4099, five full steps and one of 3505 leave both
    // positions 3505 bytes past the start.
    for (long step; offset > 0; offset -= step) {
        step = std::min(offset, ring.capacity());
        QCOMPARE(put(ring, QByteArray(step, 'x')), step);
        QCOMPARE(ring.read(nullptr, step), step);
    }
}

} // namespace

class tst_CircularBuffer : public QObject
{
    Q_OBJECT

private slots:
    void capacityIsExactlyAsConstructed_data();
    void capacityIsExactlyAsConstructed();
    void nonPositiveCapacityIsRefused();
    void bytesComeOutInOrderAcrossTheEnd_data();
    void bytesComeOutInOrderAcrossTheEnd();
    void readTakesWhatThereIsAndNullSkips();
    void contiguousOnlyForOnePiece_data();
    void contiguousOnlyForOnePiece();
    void writeThatDoesNotFitWritesNothing_data();
    void writeThatDoesNotFitWritesNothing();
    void recordIsWrittenWholeOrNotAtAll();
    void clearDropsEverythingUnread();
    void oneWriterOneReaderLoseNoByte();
};

void tst_CircularBuffer::capacityIsExactlyAsConstructed_data()
{
    QTest::addColumn<long>("size");
    // A power of two, an odd size and the smallest size: rounding the capacity up would show in
    // the second row.
    QTest::newRow("input ring") << 524288L;
    QTest::newRow("odd") << 7L;
    QTest::newRow("one byte") << 1L;
}

void tst_CircularBuffer::capacityIsExactlyAsConstructed()
{
    QFETCH(long, size);
    tq3::CircularBuffer ring(size);
    QCOMPARE(ring.capacity(), size);
    QCOMPARE(ring.space(), size);
    QCOMPARE(ring.avail(), 0L);
    // Exactly `size` bytes fit, one more does not.
    QCOMPARE(put(ring, pattern(size, 1)), size);
    // Full and empty must stay distinguishable without giving up a byte: the ring takes all `size`
    // bytes and then refuses even one.
    QCOMPARE(ring.space(), 0L);
    QCOMPARE(put(ring, QByteArray(1, 'y')), 0L);
    QCOMPARE(take(ring, size), pattern(size, 1));
}

void tst_CircularBuffer::nonPositiveCapacityIsRefused()
{
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, tq3::CircularBuffer(0));
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, tq3::CircularBuffer(-16));
}

void tst_CircularBuffer::bytesComeOutInOrderAcrossTheEnd_data()
{
    QTest::addColumn<long>("size");
    QTest::addColumn<long>("offset");
    QTest::addColumn<long>("length");
    QTest::newRow("no wrap") << 64L << 0L << 40L;
    QTest::newRow("ends at the end") << 64L << 24L << 40L;
    // 39 bytes fit before the end and one goes to the start; with offset 24 in the row above, the
    // last byte is also the last of the ring.
    QTest::newRow("wraps by one") << 64L << 25L << 40L;
    QTest::newRow("starts at the end") << 64L << 63L << 40L;
    QTest::newRow("full ring, wrapped") << 64L << 33L << 64L;
    QTest::newRow("odd size") << 4099L << 4000L << 4096L;
    // The offset goes round five times and leaves 3505, so 594 bytes lie before the end and 3505
    // after it.
    QTest::newRow("odd size, full, far on") << 4099L << 24000L << 4099L;
}

void tst_CircularBuffer::bytesComeOutInOrderAcrossTheEnd()
{
    QFETCH(long, size);
    QFETCH(long, offset);
    QFETCH(long, length);
    tq3::CircularBuffer ring(size);
    advance(ring, offset);
    // In two writes and three reads of uneven sizes, so every piece boundary is crossed.
    const QByteArray data = pattern(length, 3);
    // A length of 40 is written as 13 and 27, then read as 5, 20 and the remaining 15; the last
    // read asks for more than is left.
    QCOMPARE(put(ring, data.left(length / 3)), length / 3);
    QCOMPARE(put(ring, data.mid(length / 3)), length - length / 3);
    QCOMPARE(ring.avail(), length);
    QByteArray out = take(ring, 5);
    out += take(ring, length / 2);
    out += take(ring, length);
    QCOMPARE(out, data);
    QCOMPARE(ring.avail(), 0L);
    QCOMPARE(ring.space(), size);
}

void tst_CircularBuffer::readTakesWhatThereIsAndNullSkips()
{
    tq3::CircularBuffer ring(32);
    put(ring, pattern(10, 4));
    QCOMPARE(ring.read(nullptr, 4), 4L); // skipped, not copied
    QCOMPARE(ring.avail(), 6L);
    // Four bytes were skipped, so the next one out is number 4 of the pattern; asking for 100
    // yields the six that remain.
    QCOMPARE(take(ring, 100), pattern(10, 4).mid(4));
    QCOMPARE(take(ring, 1), QByteArray());
    unsigned char b = 0;
    QCOMPARE(ring.read(&b, 0), 0L);
    QCOMPARE(ring.read(&b, -3), 0L);
    QCOMPARE(ring.read(nullptr, 5), 0L);
}

void tst_CircularBuffer::contiguousOnlyForOnePiece_data()
{
    QTest::addColumn<long>("offset");
    QTest::addColumn<long>("stored");
    QTest::addColumn<long>("asked");
    QTest::addColumn<bool>("given");
    QTest::newRow("in one piece") << 10L << 30L << 30L << true;
    QTest::newRow("up to the end") << 34L << 30L << 30L << true;
    // From offset 40 there are 24 bytes up to the end of 64. Asking for 24 succeeds although the
    // stored data goes on; asking for 25 would cross the end.
    QTest::newRow("first part before the end") << 40L << 30L << 24L << true;
    QTest::newRow("across the end") << 40L << 30L << 25L << false;
    QTest::newRow("more than stored") << 0L << 30L << 31L << false;
    // A request for zero bytes gives a non-null pointer even on an empty ring, so null means
    // refusal alone. The threaded case relies on this for records without payload.
    QTest::newRow("nothing asked") << 40L << 0L << 0L << true;
    QTest::newRow("negative") << 0L << 10L << -1L << false;
}

void tst_CircularBuffer::contiguousOnlyForOnePiece()
{
    QFETCH(long, offset);
    QFETCH(long, stored);
    QFETCH(long, asked);
    QFETCH(bool, given);
    tq3::CircularBuffer ring(64);
    advance(ring, offset);
    const QByteArray data = pattern(stored, 5);
    put(ring, data);

    const unsigned char* p = ring.contiguous(asked);
    QCOMPARE(p != nullptr, given);
    if (p && asked > 0)
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(p), asked), data.left(asked));
    QCOMPARE(ring.avail(), stored); // consumes nothing
    QCOMPARE(take(ring, stored), data);
}

void tst_CircularBuffer::writeThatDoesNotFitWritesNothing_data()
{
    QTest::addColumn<long>("offset");
    QTest::newRow("at the start") << 0L;
    // 14 of the 40 old bytes lie before the end and 26 at the start, so the free 24 are in the
    // middle of the storage.
    QTest::newRow("wrapped") << 50L;
}

void tst_CircularBuffer::writeThatDoesNotFitWritesNothing()
{
    QFETCH(long, offset);
    tq3::CircularBuffer ring(64);
    advance(ring, offset);
    const QByteArray old = pattern(40, 6);
    put(ring, old);
    QCOMPARE(ring.space(), 24L);

    QCOMPARE(put(ring, pattern(25, 7)), 0L);
    QCOMPARE(ring.avail(), 40L);
    const unsigned char one = 1;
    // There is room for four bytes here, so the null source is what causes the refusal.
    QCOMPARE(ring.write(nullptr, 4), 0L);
    QCOMPARE(ring.write(&one, 0), 0L);
    QCOMPARE(ring.write(&one, -1), 0L);
    QCOMPARE(ring.avail(), 40L);

    QCOMPARE(put(ring, pattern(24, 8)), 24L); // what fits exactly still goes in
    QCOMPARE(take(ring, 64), old + pattern(24, 8));
}

void tst_CircularBuffer::recordIsWrittenWholeOrNotAtAll()
{
    tq3::CircularBuffer ring(32);
    advance(ring, 20);
    const quint32 kind = 0x11223344;
    const QByteArray payload = pattern(12, 9);
    const quint32 length = static_cast<quint32>(payload.size());
    // Starting at 20 of 32, the two heads and four payload bytes reach the end and eight wrap to
    // the start. The last piece shows that null is accepted with length zero.
    const tq3::CircularBuffer::Piece record[] = {
        {&kind, 4}, {&length, 4}, {payload.constData(), long(payload.size())}, {nullptr, 0}};

    QCOMPARE(ring.writeRecord(record, 4), 20L);
    QCOMPARE(ring.avail(), 20L);
    // Twelve bytes are left: the next record of twenty does not go in, not even its head.
    QCOMPARE(ring.writeRecord(record, 3), 0L);
    QCOMPARE(ring.avail(), 20L);
    // Eight bytes would fit in the twelve left, so a refusal is due to the faulty second piece.
    // The good first piece must not be left behind either, hence the check of avail below.
    const tq3::CircularBuffer::Piece bad[] = {{&kind, 4}, {&length, -4}};
    QCOMPARE(ring.writeRecord(bad, 2), 0L);
    const tq3::CircularBuffer::Piece missing[] = {{&kind, 4}, {nullptr, 4}};
    QCOMPARE(ring.writeRecord(missing, 2), 0L);
    QCOMPARE(ring.writeRecord(nullptr, 2), 0L);
    QCOMPARE(ring.avail(), 20L);

    QByteArray expected(reinterpret_cast<const char*>(&kind), 4);
    expected += QByteArray(reinterpret_cast<const char*>(&length), 4);
    expected += payload;
    QCOMPARE(take(ring, 32), expected);
}

void tst_CircularBuffer::clearDropsEverythingUnread()
{
    tq3::CircularBuffer ring(16);
    advance(ring, 10);
    // Six bytes before the end and six after it, so clear has to drop wrapped data too.
    put(ring, pattern(12, 10));
    ring.clear();
    QCOMPARE(ring.avail(), 0L);
    QCOMPARE(ring.space(), 16L);
    QCOMPARE(put(ring, pattern(16, 11)), 16L);
    QCOMPARE(take(ring, 16), pattern(16, 11));
}

// Records of varying size, each a 4-byte length and a payload whose bytes follow from the
// record's number, go through a small ring of odd size; the reader checks every byte, reading
// in place where the record lies in one piece and copying where it wraps.
void tst_CircularBuffer::oneWriterOneReaderLoseNoByte()
{
    constexpr long kRing = 4099;
    constexpr quint32 kRecords = 40000;
    tq3::CircularBuffer ring(kRing);

    auto payloadByte = [](quint32 record, quint32 i) {
        return static_cast<unsigned char>((record * 2654435761u + i * 40503u) >> 13);
    };
    // Lengths run from 0 to 1499: record 0 has no payload, record 1 has 419 bytes. With its head
    // the longest record is 1503 bytes, so it fits the ring once the reader has caught up.
    auto payloadLength = [](quint32 record) { return (record * 7919u) % 1500u; };

    std::thread writer([&] {
        std::vector<unsigned char> payload(1500);
        for (quint32 r = 0; r < kRecords; ++r) {
            const quint32 n = payloadLength(r);
            for (quint32 i = 0; i < n; ++i)
                payload[i] = payloadByte(r, i);
            const tq3::CircularBuffer::Piece record[] = {{&n, 4}, {payload.data(), long(n)}};
            // A written record counts at least its 4-byte head, so 0 can only mean that it did not
            // fit yet; nothing was stored and the same record is tried again.
            while (ring.writeRecord(record, 2) == 0)
                std::this_thread::yield();
        }
    });

    quint32 bad = 0;
    quint32 inPlace = 0, copied = 0;
    std::vector<unsigned char> copy(1500);
    for (quint32 r = 0; r < kRecords; ++r) {
        while (ring.avail() == 0)
            std::this_thread::yield();
        // A record is visible whole or not at all.
        quint32 n = 0;
        QCOMPARE(ring.read(reinterpret_cast<unsigned char*>(&n), 4), 4L);
        QCOMPARE(n, payloadLength(r));
        QVERIFY(ring.avail() >= long(n));
        // The pointer leads into the ring itself and consumes nothing, so the payload stays
        // unread, and protected from the writer, until the skip at the end of the loop.
        const unsigned char* p = ring.contiguous(n);
        if (p) {
            ++inPlace;
        } else {
            ++copied;
            QCOMPARE(ring.read(copy.data(), n), long(n));
            p = copy.data();
        }
        for (quint32 i = 0; i < n; ++i)
            bad += p[i] != payloadByte(r, i);
        // Only a record checked in place is still unread here; the copying read has already
        // consumed its bytes. Skipping before the check would let the writer overwrite them.
        if (p != copy.data())
            ring.read(nullptr, n);
    }
    writer.join();
    QCOMPARE(bad, 0u);
    QCOMPARE(ring.avail(), 0L);
    // Guards the test itself: a run that never wrapped a payload, or always did, would leave one
    // of the two ways of reading unchecked.
    QVERIFY(inPlace > 0 && copied > 0);
}

QTEST_GUILESS_MAIN(tst_CircularBuffer)
#include "tst_circularbuffer.moc"
