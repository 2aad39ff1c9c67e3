// The input path: records that the callback writes, the drain on the push thread, and what
// happens when the ring is full.

#include "WinMIDITestSupport.h"

#include <QTest>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

using State = TWinMIDIDeviceState;
using vm::Function;

namespace {

// Holds the push thread inside an observer call for as long as the test wants.
class Gate
{
public:
    void block()
    {
        std::unique_lock lock(m_mutex);
        ++m_entered;
        m_cv.wait(lock, [this] { return m_open; });
        m_open = false;
    }
    int entered() const
    {
        std::lock_guard lock(m_mutex);
        return m_entered;
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_entered = 0;
    bool m_open = false;
};

const QByteArray kGateNote = bytes({0x9F, 0x7F, 0x7F});

} // namespace

class tst_Input : public QObject
{
    Q_OBJECT

private slots:
    void init() { QVERIFY(vm::reset()); }

    // The callback and the drain driven directly, with no device open.
    void shortRecordPackedExactly()
    {
        RecordingObserver collector;
        TransportPtr transport = makeTransport();
        transport->registerMIDIobserver(&collector);
        State* s = stateOf(transport);

        const qint64 before = TMIDITransport::clockMicroseconds();
        TWinMIDITestAccess::inputCallback(transport.get(), MIM_DATA, 0x5A643C90u);
        const qint64 after = TMIDITransport::clockMicroseconds();
        QCOMPARE(s->records.ring().avail(), TWinMIDIInputRecords::kShortBytes);
        // The word as delivered, bits 24-31 included, and when the callback had it.
        TWinMIDIInputRecords::Record record;
        QVERIFY(s->records.readNext(&record));
        QCOMPARE(record.kind, TWinMIDIInputRecords::Record::Short);
        QCOMPARE(record.message, DWORD(0x5A643C90u));
        QVERIFY(record.time >= before && record.time <= after);
        QCOMPARE(s->records.ring().avail(), 0);

        TWinMIDITestAccess::inputCallback(transport.get(), MIM_DATA, 0x5A643C90u);
        QCOMPARE(TWinMIDITestAccess::drain(transport.get()), 0);
        QCOMPARE(collector.messages(), QList<QByteArray>{bytes({0x90, 0x3C, 0x64, 0x5A})});
        QCOMPARE(collector.strictFlags(), QList<bool>{true});
        QCOMPARE(s->records.ring().avail(), 0);
    }

    void shortMessageOverTheDevice()
    {
        RecordingObserver collector;
        TransportPtr transport = makeTransport();
        transport->registerMIDIobserver(&collector);
        QVERIFY(transport->openInput(kLoopbackPort));
        QVERIFY(vm::inject(kLoopbackId, bytes({0x90, 0x3C, 0x64})));
        QTRY_COMPARE(collector.count(), 1);
        QCOMPARE(collector.at(0), bytes({0x90, 0x3C, 0x64, 0x00}));
    }

    void zeroLengthLongRecord()
    {
        RecordingObserver collector;
        TransportPtr transport = makeTransport();
        transport->registerMIDIobserver(&collector);
        State* s = stateOf(transport);
        MIDIHDR* header = &s->inputHeaders[5];
        header->dwBytesRecorded = 0;
        header->dwFlags = MHDR_DONE | MHDR_PREPARED;

        TWinMIDITestAccess::inputCallback(transport.get(), MIM_LONGDATA,
                                          reinterpret_cast<DWORD_PTR>(header));
        QCOMPARE(s->records.ring().avail(), TWinMIDIInputRecords::kHeadBytes);
        vm::clearCallLog();
        TWinMIDITestAccess::drain(transport.get());

        QCOMPARE(collector.count(), 0);
        QCOMPARE(header->dwFlags, DWORD(MHDR_PREPARED));
        QCOMPARE(header->dwBytesRecorded, DWORD(0));
        const auto adds = loggedCalls(Function::midiInAddBuffer);
        QCOMPARE(adds.size(), 1);
        QCOMPARE(adds[0].header, header);
        QCOMPARE(adds[0].size, UINT(sizeof(MIDIHDR)));
    }

    void callbacksThatWriteNothing_data()
    {
        QTest::addColumn<UINT>("msg");
        QTest::addColumn<bool>("withHeader");
        QTest::newRow("long data without a header") << MIM_LONGDATA << false;
        QTest::newRow("open") << MIM_OPEN << true;
        QTest::newRow("close") << MIM_CLOSE << true;
        QTest::newRow("error") << MIM_ERROR << true;
        QTest::newRow("more data") << MIM_MOREDATA << true;
    }

    void callbacksThatWriteNothing()
    {
        QFETCH(UINT, msg);
        QFETCH(bool, withHeader);
        TransportPtr transport = makeTransport();
        State* s = stateOf(transport);
        const HANDLE event = TWinMIDITestAccess::wakeupEvent(transport.get());
        WaitForSingleObject(event, 0); // created set; take that signal away
        s->inputHeaders[0].dwBytesRecorded = 10;
        TWinMIDITestAccess::inputCallback(
            transport.get(), msg,
            withHeader ? reinterpret_cast<DWORD_PTR>(&s->inputHeaders[0]) : DWORD_PTR(0));
        QCOMPARE(s->records.ring().avail(), 0);
        QCOMPARE(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    }

    // What the callback drops is counted: an invalid message the driver received, and the bytes
    // of a buffer that the device gave back as the close began (midiInStop's buffer, whose
    // callback may come once the input is marked closing). The empty buffers that the reset
    // gives back lose nothing.
    void dropsThatCount_data()
    {
        QTest::addColumn<UINT>("msg");
        QTest::addColumn<bool>("closing");
        QTest::addColumn<int>("recorded"); // bytes in the header given back
        QTest::addColumn<ulong>("records");
        QTest::addColumn<ulong>("lostBytes");
        QTest::newRow("invalid message") << MIM_ERROR << false << 0 << 1ul << 3ul;
        QTest::newRow("buffer given back as the close began")
            << MIM_LONGDATA << true << 100 << 1ul << 100ul;
        QTest::newRow("message cut as the close began") << MIM_LONGERROR << true << 7 << 1ul << 7ul;
        QTest::newRow("empty buffer from the reset") << MIM_LONGDATA << true << 0 << 0ul << 0ul;
    }

    void dropsThatCount()
    {
        QFETCH(UINT, msg);
        QFETCH(bool, closing);
        QFETCH(int, recorded);
        QFETCH(ulong, records);
        QFETCH(ulong, lostBytes);
        TransportPtr transport = makeTransport();
        State* s = stateOf(transport);
        MIDIHDR& header = s->inputHeaders[3];
        header.dwBytesRecorded = DWORD(recorded);
        std::memset(header.lpData, 0x11, size_t(recorded));
        s->inputClosing.store(closing);
        TWinMIDITestAccess::inputCallback(transport.get(), msg,
                                          msg == MIM_ERROR ? DWORD_PTR(0x00403C90u)
                                                           : reinterpret_cast<DWORD_PTR>(&header));
        s->inputClosing.store(false);
        QCOMPARE(s->records.ring().avail(), 0);
        QCOMPARE(transport->lostInputRecords(), records);
        QCOMPARE(transport->lostInputBytes(), lostBytes);
    }

    void drainOfAnEmptyRing()
    {
        RecordingObserver collector;
        TransportPtr transport = makeTransport();
        transport->registerMIDIobserver(&collector);
        vm::clearCallLog();
        QCOMPARE(TWinMIDITestAccess::drain(transport.get()), 0);
        QCOMPARE(collector.count(), 0);
        QVERIFY(loggedCalls().isEmpty());
    }

    // Records that cannot come from the callback: the drain neither overruns its buffer nor
    // trusts a header that is not one of its own.
    void recordsThatCannotBeTrusted_data()
    {
        QTest::addColumn<bool>("foreignHeader");
        QTest::addColumn<bool>("nextRecordRead");
        QTest::newRow("longer than a buffer") << false << true;
        QTest::newRow("not one of the input headers") << true << false;
    }

    void recordsThatCannotBeTrusted()
    {
        QFETCH(bool, foreignHeader);
        QFETCH(bool, nextRecordRead);
        RecordingObserver collector;
        TransportPtr transport = makeTransport();
        transport->registerMIDIobserver(&collector);
        State* s = stateOf(transport);

        MIDIHDR stranger{};
        const DWORD_PTR header =
            reinterpret_cast<DWORD_PTR>(foreignHeader ? &stranger : &s->inputHeaders[3]);
        const DWORD length = foreignHeader ? 8 : 5000;
        // Written as the callback never would: from a buffer of the test's, for a header that
        // is not one of ours or with more bytes than an input buffer holds.
        QByteArray payload = sysexMessage(int(length) - 2);
        auto* target = reinterpret_cast<MIDIHDR*>(header);
        const LPSTR own = target->lpData;
        target->lpData = payload.data();
        QVERIFY(s->records.writeLong(target, length, false, 0));
        target->lpData = own;
        QVERIFY(s->records.writeShort(0x00643C90u, 0));

        TWinMIDITestAccess::drain(transport.get());
        QCOMPARE(s->records.ring().avail(), 0);
        QCOMPARE(transport->lostInputRecords(), 1ul);
        QCOMPARE(collector.messages(), nextRecordRead
                                           ? QList<QByteArray>{bytes({0x90, 0x3C, 0x64, 0x00})}
                                           : QList<QByteArray>{});
        QCOMPARE(stranger.dwFlags, DWORD(0)); // never touched
    }

    // A record that a late callback left behind after the last drain of a close is not read by
    // the next open, whose buffers are all queued anew.
    void nothingOfAnEarlierOpenIsRead()
    {
        RecordingObserver collector;
        TransportPtr transport = makeTransport();
        transport->registerMIDIobserver(&collector);
        QVERIFY(transport->openInput(kLoopbackPort));
        QCOMPARE(transport->closeInput(), 0);
        TWinMIDITestAccess::inputCallback(transport.get(), MIM_DATA, 0x00111190u);
        QCOMPARE(stateOf(transport)->records.ring().avail(), TWinMIDIInputRecords::kShortBytes);

        QVERIFY(transport->openInput(kLoopbackPort));
        QVERIFY(vm::inject(kLoopbackId, bytes({0x80, 0x22, 0x22})));
        QTRY_COMPARE(collector.count(), 1);
        QCOMPARE(collector.at(0), bytes({0x80, 0x22, 0x22, 0x00}));
    }

    // Enough System Exclusive traffic to go round the ring several times: the records that lie
    // across its end arrive exactly as the others do.
    void recordsAcrossTheEndOfTheRing()
    {
        RecordingObserver collector;
        TransportPtr transport = makeTransport();
        transport->registerMIDIobserver(&collector);
        QVERIFY(transport->openInput(kLoopbackPort));
        QVERIFY(transport->openOutput(kLoopbackPort));
        QVERIFY(vm::setRate(kLoopbackId, kFastBytesPerSecond));

        QList<QByteArray> sent;
        qint64 total = 0;
        for (int i = 0; total < 5 * State::kRingBytes; ++i) {
            sent.append(sysexMessage(3000 + (i * 1237) % 9000, i));
            total += sent.last().size();
            QVERIFY(transport->outputData(int(sent.last().size()), sent.last().constData()));
        }
        QTRY_COMPARE_WITH_TIMEOUT(collector.totalBytes(), total, 60000);
        QCOMPARE(vm::lostInputBytes(kLoopbackId), std::uint64_t(0));
        const QList<QByteArray> got = collector.messages();
        QCOMPARE(got.size(), sent.size());
        for (int i = 0; i < sent.size(); ++i)
            QVERIFY2(got[i] == sent[i], qPrintable(QString("message %1").arg(i)));
        QVERIFY(stateOf(transport)->wrappedRecords.load() > 0);
        QCOMPARE(transport->lostInputRecords(), 0ul);
    }

    // The push thread is held while input keeps coming: records that do not fit are lost whole
    // and counted, and the buffers of lost long records go back to the device.
    void ringOverflow()
    {
        Gate gate;
        RecordingObserver collector;
        collector.hook = [&](const QByteArray& m) {
            if (m.startsWith(kGateNote))
                gate.block();
        };
        TransportPtr transport = makeTransport();
        transport->registerMIDIobserver(&collector);
        QVERIFY(transport->openInput(kLoopbackPort));

        QVERIFY(vm::inject(kLoopbackId, kGateNote));
        QTRY_COMPARE(gate.entered(), 1);

        // The ring is empty now and takes kFit short records.
        constexpr int kShorts = 50000;
        constexpr int kFit = State::kRingBytes / TWinMIDIInputRecords::kShortBytes;
        QByteArray shorts;
        for (int i = 0; i < kShorts; ++i)
            shorts += bytes({0x90, (i >> 7) & 0x7F, i & 0x7F});
        QVERIFY(vm::inject(kLoopbackId, shorts));
        QTRY_COMPARE(transport->lostInputRecords(), ulong(kShorts - kFit));

        // Every input buffer fills and none of them fits.
        const QByteArray big = sysexMessage(State::kInputBuffers * State::kBufferBytes - 2, 1);
        QVERIFY(vm::inject(kLoopbackId, big));
        QTRY_COMPARE(transport->lostInputRecords(), ulong(kShorts - kFit + State::kInputBuffers));
        // A lost note counts its 3 bytes on the wire, not the 4-byte word that carried it.
        QCOMPARE(transport->lostInputBytes(),
                 ulong((kShorts - kFit) * 3 + State::kInputBuffers * State::kBufferBytes));

        // What fitted arrives whole and in order: the first kFit messages.
        gate.open();
        QTRY_COMPARE(collector.count(), 1 + kFit);
        const QList<QByteArray> got = collector.messages();
        for (int i = 0; i < kFit; ++i)
            QCOMPARE(got[1 + i], shorts.mid(3 * i, 3) + '\0');

        // All 64 buffers are queued again: with the push thread held once more, a message that
        // needs every one of them loses nothing.
        QVERIFY(vm::inject(kLoopbackId, kGateNote));
        QTRY_COMPARE(gate.entered(), 2);
        const std::uint64_t lostBefore = vm::lostInputBytes(kLoopbackId);
        const QByteArray again = sysexMessage(State::kInputBuffers * State::kBufferBytes - 2, 2);
        QVERIFY(vm::inject(kLoopbackId, again));
        QVERIFY(vm::flushInput(kLoopbackId));
        QCOMPARE(vm::lostInputBytes(kLoopbackId), lostBefore);
        gate.open();
        QTRY_COMPARE(collector.count(), 1 + kFit + 2);
        QCOMPARE(collector.at(1 + kFit + 1), again);
    }
    // A message that the device reports cut short (a status byte arrived in the middle of
    // it) gives its buffer back and is dropped whole: the next message is not glued onto the
    // part that was already assembled, and the buffers stay in circulation.
    void messageCutShort()
    {
        RecordingObserver collector;
        TransportPtr transport = makeTransport();
        transport->registerMIDIobserver(&collector);
        QVERIFY(transport->openInput(kLoopbackPort));

        // More rounds than there are input buffers: each one ends in a cut-short buffer.
        constexpr int kRounds = State::kInputBuffers + 16;
        for (int round = 0; round < kRounds; ++round) {
            QByteArray cut = sysexMessage(State::kBufferBytes + 900, round);
            cut.chop(1); // no F7: the note below cuts it
            const QByteArray note = bytes({0x90, 0x3C, round & 0x7F});
            const QByteArray whole = sysexMessage(20, round);
            QVERIFY(vm::inject(kLoopbackId, cut + note + whole));
            QTRY_COMPARE(collector.count(), 2 * (round + 1));
            QCOMPARE(collector.at(2 * round), note + '\0');
            QCOMPARE(collector.at(2 * round + 1), whole);
        }
        QVERIFY(transport->lostInputRecords() >= ulong(kRounds));
        QCOMPARE(vm::lostInputBytes(kLoopbackId), std::uint64_t(0));
    }

    // A dump over the application's limit is dropped whole and counted among the lost bytes;
    // the message after it arrives whole.
    void dumpOverTheLimit()
    {
        RecordingObserver collector;
        TransportPtr transport = makeTransport();
        transport->registerMIDIobserver(&collector);
        transport->setSysexLimit(10000);
        QVERIFY(transport->openInput(kLoopbackPort));
        const QByteArray over = sysexMessage(3 * State::kBufferBytes, 1);
        const QByteArray next = sysexMessage(5000, 2);
        QVERIFY(vm::inject(kLoopbackId, over + next));
        QTRY_COMPARE(collector.count(), 1);
        QCOMPARE(collector.at(0), next);
        QCOMPARE(transport->lostInputBytes(), ulong(over.size()));
        QCOMPARE(transport->lostInputRecords(), ulong(1));
    }

    // Clock and active sensing inside a dump that spans buffers do not end up in the dump, and
    // on their own they reach no observer.
    void realTimeBytesInsideALongMessage()
    {
        RecordingObserver collector;
        TransportPtr transport = makeTransport();
        transport->registerMIDIobserver(&collector);
        QVERIFY(transport->openInput(kLoopbackPort));
        constexpr int kBuffer = State::kBufferBytes;
        const QByteArray dump = sysexMessage(3 * kBuffer, 7);
        QByteArray wire = dump;
        for (int at : {3 * kBuffer, 2 * kBuffer + 10, 5000})
            wire.insert(at, at % 2 ? char(0xFE) : char(0xF8));
        QVERIFY(vm::inject(kLoopbackId, wire + bytes({0xF8, 0xFE, 0x90, 0x3C, 0x40})));
        QTRY_COMPARE(collector.count(), 2);
        QCOMPARE(collector.at(0), dump);
        QCOMPARE(collector.at(1), bytes({0x90, 0x3C, 0x40, 0x00}));
    }
};

QTEST_GUILESS_MAIN(tst_Input)
#include "tst_input.moc"
