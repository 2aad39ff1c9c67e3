// The records of the input ring on their own: what the callback writes comes back as written,
// wherever it lies in the ring, and a record that does not fit leaves the ring as it was.

#include "winmidi/TWinMIDIInputRecords_p.h"

#include <QByteArray>
#include <QTest>

using Records = TWinMIDIInputRecords;
using Record = TWinMIDIInputRecords::Record;

Q_DECLARE_METATYPE(Record::Kind)

namespace {

constexpr long kRing = 256;

QByteArray pattern(int length, int seed)
{
    QByteArray b(length, '\0');
    for (int i = 0; i < length; ++i)
        b[i] = char((seed * 31 + i * 7) & 0x7F);
    return b;
}

// Moves the ring's positions on by `offset`, so that the next record starts there.
void advance(Records& records, long offset)
{
    const QByteArray filler(offset, 'x');
    QCOMPARE(records.ring().write(reinterpret_cast<const unsigned char*>(filler.constData()),
                                  offset),
             offset);
    QCOMPARE(records.ring().read(nullptr, offset), offset);
}

// A buffer as the device hands it back, holding `bytes`.
struct Buffer
{
    explicit Buffer(const QByteArray& bytes) : data(bytes)
    {
        header.lpData = data.data();
        header.dwBytesRecorded = DWORD(data.size());
    }
    QByteArray data;
    MIDIHDR header{};
};

bool write(Records& records, Record::Kind kind, Buffer& buffer, bool dropFirst, qint64 time)
{
    switch (kind) {
    case Record::Short:
        return records.writeShort(0xA57F3C90u, time);
    case Record::Long:
        return records.writeLong(&buffer.header, buffer.header.dwBytesRecorded, dropFirst, time);
    case Record::Cut:
        return records.writeCut(&buffer.header, time);
    default:
        return false;
    }
}

} // namespace

class tst_InputRecords : public QObject
{
    Q_OBJECT

private slots:
    void recordComesBackAsWritten_data();
    void recordComesBackAsWritten();
    void recordThatDoesNotFitWritesNothing_data();
    void recordThatDoesNotFitWritesNothing();
    void headCutShortEmptiesTheRing();
};

void tst_InputRecords::recordComesBackAsWritten_data()
{
    QTest::addColumn<Record::Kind>("kind");
    QTest::addColumn<int>("length"); // of a long record's bytes
    QTest::addColumn<bool>("dropFirst");
    QTest::addColumn<long>("offset"); // where in the ring it starts
    QTest::addColumn<bool>("wrapped");
    const long head = Records::kHeadBytes;
    QTest::newRow("short") << Record::Short << 0 << false << 0L << false;
    QTest::newRow("short, head across the end") << Record::Short << 0 << false << kRing - 3
                                                << false;
    QTest::newRow("long") << Record::Long << 40 << false << 0L << false;
    QTest::newRow("long, drop first") << Record::Long << 40 << true << 0L << false;
    QTest::newRow("long, no bytes") << Record::Long << 0 << true << 10L << false;
    QTest::newRow("long, bytes up to the end") << Record::Long << 40 << false
                                               << kRing - head - 40 << false;
    QTest::newRow("long, bytes across the end") << Record::Long << 40 << false
                                                << kRing - head - 39 << true;
    QTest::newRow("long, head across the end") << Record::Long << 40 << false << kRing - 5
                                               << false;
    QTest::newRow("long, fills the ring") << Record::Long << int(kRing - head) << false << 100L
                                          << true;
    QTest::newRow("cut") << Record::Cut << 0 << false << 0L << false;
    QTest::newRow("cut, head across the end") << Record::Cut << 0 << false << kRing - 1 << false;
}

void tst_InputRecords::recordComesBackAsWritten()
{
    QFETCH(Record::Kind, kind);
    QFETCH(int, length);
    QFETCH(bool, dropFirst);
    QFETCH(long, offset);
    QFETCH(bool, wrapped);
    Records records(kRing);
    advance(records, offset);
    Buffer buffer(pattern(length, 1));
    const qint64 time = 0x0123456789ABCDEFll;
    QVERIFY(write(records, kind, buffer, dropFirst, time));
    // A short message after it, where there is room: where one record ends, the next begins.
    const long used = Records::kHeadBytes + (kind == Record::Long ? length : 0);
    const bool second = kRing - used >= Records::kShortBytes;
    QCOMPARE(records.writeShort(0x00402080u, 7), second);

    Record r;
    QVERIFY(records.readNext(&r));
    QCOMPARE(r.kind, kind);
    QCOMPARE(r.time, time);
    if (kind == Record::Short) {
        QCOMPARE(r.header, nullptr);
        QCOMPARE(r.message, DWORD(0xA57F3C90u));
    } else {
        QCOMPARE(r.header, &buffer.header);
    }
    if (kind == Record::Long) {
        QCOMPARE(r.length, DWORD(length));
        QCOMPARE(r.dropAssemblyFirst, dropFirst);
        unsigned char spare[kRing];
        const unsigned char* bytes = records.bytes(&r, spare);
        QVERIFY(bytes);
        QCOMPARE(r.wrapped, wrapped);
        QCOMPARE(bytes == spare, wrapped);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(bytes), length), buffer.data);
        // Bytes read in place stay in the ring, safe from the writer, until the reader is done.
        const long unread = records.ring().avail();
        records.finish(&r);
        QCOMPARE(unread - records.ring().avail(), wrapped ? 0L : long(length));
    }
    records.finish(&r);
    if (second) {
        QVERIFY(records.readNext(&r));
        QCOMPARE(r.kind, Record::Short);
        QCOMPARE(r.message, DWORD(0x00402080u));
        QCOMPARE(r.time, qint64(7));
        records.finish(&r);
    }
    QVERIFY(!records.readNext(&r));
    QCOMPARE(records.ring().space(), kRing);
}

void tst_InputRecords::recordThatDoesNotFitWritesNothing_data()
{
    QTest::addColumn<Record::Kind>("kind");
    QTest::addColumn<int>("length");
    QTest::addColumn<long>("room"); // left in the ring before the write
    const long head = Records::kHeadBytes;
    QTest::newRow("short, one byte short") << Record::Short << 0 << head - 1;
    QTest::newRow("short, exactly") << Record::Short << 0 << head;
    QTest::newRow("long, head fits, bytes do not") << Record::Long << 30 << head + 29;
    QTest::newRow("long, exactly") << Record::Long << 30 << head + 30;
    QTest::newRow("cut, one byte short") << Record::Cut << 0 << head - 1;
    QTest::newRow("cut, exactly") << Record::Cut << 0 << head;
}

void tst_InputRecords::recordThatDoesNotFitWritesNothing()
{
    QFETCH(Record::Kind, kind);
    QFETCH(int, length);
    QFETCH(long, room);
    Records records(kRing);
    advance(records, 100); // so that the free space wraps
    // What is already there: one long record that leaves `room`.
    Buffer first(pattern(int(kRing - room - Records::kHeadBytes), 2));
    QVERIFY(records.writeLong(&first.header, first.header.dwBytesRecorded, false, 1));
    QCOMPARE(records.ring().space(), room);

    Buffer buffer(pattern(length, 3));
    const bool fits = room >= Records::kHeadBytes + length;
    QCOMPARE(write(records, kind, buffer, false, 2), fits);
    QCOMPARE(records.ring().space(), fits ? 0 : room);

    Record r;
    QVERIFY(records.readNext(&r));
    QCOMPARE(r.header, &first.header);
    unsigned char spare[kRing];
    const unsigned char* bytes = records.bytes(&r, spare);
    QVERIFY(bytes);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(bytes), first.data.size()), first.data);
    records.finish(&r);
    QCOMPARE(records.readNext(&r), fits);
    if (fits) {
        QCOMPARE(r.kind, kind);
        records.finish(&r);
    }
    QVERIFY(!records.readNext(&r));
}

// Less than a head in the ring cannot come from the writer: the reader says so once and finds
// the ring empty after.
void tst_InputRecords::headCutShortEmptiesTheRing()
{
    Records records(kRing);
    QVERIFY(records.writeShort(0x90, 1));
    const unsigned char stray[5] = {1, 2, 3, 4, 5};
    QCOMPARE(records.ring().write(stray, 5), 5L);
    Record r;
    QVERIFY(records.readNext(&r));
    QCOMPARE(r.kind, Record::Short);
    QVERIFY(records.readNext(&r));
    QCOMPARE(r.kind, Record::Broken);
    QCOMPARE(records.ring().avail(), 0L);
    QVERIFY(!records.readNext(&r));
}

QTEST_GUILESS_MAIN(tst_InputRecords)
#include "tst_inputrecords.moc"
