// WinMM input over the virtual loopback: callbacks and their thread, start and stop, short
// messages, System Exclusive in buffers, loss without buffers, stop and reset.

#include "WinMMTestSupport.h"
#include "platform/backends/MonotonicClock_p.h"
#include "win32api/Extensions_p.h"

#include <QElapsedTimer>
#include <QTest>

// Checks what an application sees on a WinMM input when known bytes are fed into the virtual
// backend. A typical test opens input 0 with queued buffers, injects raw MIDI bytes, and compares
// the recorded callbacks, the header flags and the count of lost bytes with exact expectations.
// Callbacks arrive on another thread, so most checks of them retry until a timeout, while state
// that must hold as soon as a call returns is compared once. The handle, recorder and headers are
// shared members: they are prepared before each test and released after it, and a test that closes
// the input itself must clear the handle.
class tst_WinMMInput : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void callbacksOnLayerThreads();
    void discardedWhileStopped();
    void shortMessages_data();
    void shortMessages();
    void sysex_data();
    void sysex();
    void stopAndResetReturnBuffers();
    void bufferQueuedInsideMessage();
    void timestampsCountFromStart();
    void timesFromTheBackend();
    void withoutCallback();
    void pumpNotOffered();

private:
    // Opens input 0 with the recorder, queues `count` buffers of `size` bytes and starts it.
    void open(int count, DWORD size, bool start = true);
    // Several tests read the loss count or the header flags right after this call without
    // retrying, so they depend on the flush having the injected bytes processed first.
    void inject(const QByteArray& bytes)
    {
        QVERIFY(vm::inject(0, bytes));
        QVERIFY(vm::flushInput(0));
    }

    // Non-null tells cleanup() that there is an input to reset and close.
    HMIDIIN m_in = nullptr;
    // Its address is the callback instance, so it has to outlive the open input.
    Recorder m_rec;
    // The layer holds pointers to these headers while they are queued, so they are released only
    // after the input is closed or reset.
    std::unique_ptr<Headers> m_headers;
};

// Qt Test runs this before each data row as well, so neither backend state nor recorded calls
// carry over from one row to the next.
void tst_WinMMInput::init()
{
    QVERIFY(resetVirtual());
    m_rec.clear();
}

// Also runs after a failed test, when buffers may still be queued; the reset returns them so that
// they can be unprepared. The loop dereferences m_headers, so a test that leaves m_in open must
// have set it, even if only to an empty set.
void tst_WinMMInput::cleanup()
{
    if (m_in) {
        QCOMPARE(midiInReset(m_in), MMSYSERR_NOERROR);
        for (int i = 0; i < m_headers->count(); ++i)
            QCOMPARE(midiInUnprepareHeader(m_in, &(*m_headers)[i], kHdr), MMSYSERR_NOERROR);
        QCOMPARE(midiInClose(m_in), MMSYSERR_NOERROR);
        m_in = nullptr;
    }
    m_headers.reset();
}

// Buffers are queued in index order before the start, so header 0 is filled first and tests can
// predict which one comes back. A count of 0 leaves the input with no buffer.
void tst_WinMMInput::open(int count, DWORD size, bool start)
{
    QCOMPARE(midiInOpen(&m_in, 0, reinterpret_cast<DWORD_PTR>(&Recorder::inProc),
                        reinterpret_cast<DWORD_PTR>(&m_rec), CALLBACK_FUNCTION),
             MMSYSERR_NOERROR);
    m_headers = std::make_unique<Headers>(count, size);
    for (int i = 0; i < count; ++i) {
        QCOMPARE(midiInPrepareHeader(m_in, &(*m_headers)[i], kHdr), MMSYSERR_NOERROR);
        QCOMPARE(midiInAddBuffer(m_in, &(*m_headers)[i], kHdr), MMSYSERR_NOERROR);
    }
    if (start)
        QCOMPARE(midiInStart(m_in), MMSYSERR_NOERROR);
}

void tst_WinMMInput::callbacksOnLayerThreads()
{
    open(2, 16);
    QTRY_COMPARE_WITH_TIMEOUT(m_rec.count(MIM_OPEN), 1, 10000);
    inject(hex("903c64"));
    QTRY_COMPARE_WITH_TIMEOUT(m_rec.count(MIM_DATA), 1, 10000);

    // Reset hands both buffers back before it returns, and close calls MIM_CLOSE before it
    // returns: the application may free at once what they used.
    QCOMPARE(midiInReset(m_in), MMSYSERR_NOERROR);
    QCOMPARE(m_rec.count(MIM_LONGDATA), 2);
    for (int i = 0; i < 2; ++i)
        QCOMPARE(midiInUnprepareHeader(m_in, &(*m_headers)[i], kHdr), MMSYSERR_NOERROR);
    QCOMPARE(midiInClose(m_in), MMSYSERR_NOERROR);
    // Keeps cleanup() from using the closed handle. The headers stay alive, as their addresses are
    // compared below.
    m_in = nullptr;
    const QList<Recorder::Call> calls = m_rec.calls();
    // One open, one short message, two returned buffers and one close. Indexes 2 and 3 are
    // therefore the buffers, in the order they were queued.
    QCOMPARE(calls.size(), 5);
    QCOMPARE(calls.first().msg, MIM_OPEN);
    QCOMPARE(calls.last().msg, MIM_CLOSE);
    QCOMPARE(calls[2].param1, reinterpret_cast<DWORD_PTR>(&(*m_headers)[0]));
    QCOMPARE(calls[3].param1, reinterpret_cast<DWORD_PTR>(&(*m_headers)[1]));
    for (const Recorder::Call& c : calls)
        QVERIFY(c.thread != std::this_thread::get_id());
}

void tst_WinMMInput::discardedWhileStopped()
{
    open(1, 16, false);
    inject(hex("903c64f00102f7"));
    // A stopped input counts short messages as lost too: 3 bytes plus 4 of System Exclusive make
    // 7. Starting does not clear the count, so the second batch brings it to 14.
    QCOMPARE(vm::lostInputBytes(0), std::uint64_t(7));
    QCOMPARE(midiInStart(m_in), MMSYSERR_NOERROR);
    inject(hex("903c64"));
    QTRY_COMPARE_WITH_TIMEOUT(m_rec.trace(), QStringList{"D:643c90"}, 10000);
    QCOMPARE(midiInStop(m_in), MMSYSERR_NOERROR);
    inject(hex("803c40f00102f7"));
    QCOMPARE(vm::lostInputBytes(0), std::uint64_t(14));
    // The discarded message never reached the buffer, and stopping leaves an empty buffer queued.
    QCOMPARE(flagsOf((*m_headers)[0]), MHDR_PREPARED | MHDR_INQUEUE);
    unsigned long long lost = 0;
    QCOMPARE(tq3midiInGetLostBytes(m_in, &lost), MMSYSERR_NOERROR);
    QCOMPARE(lost, 14ull);
    QCOMPARE(m_rec.trace(), QStringList{"D:643c90"});
}

void tst_WinMMInput::shortMessages_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // D is a short message, L a returned buffer, E bytes that form no valid short message, and X a
    // System Exclusive message cut off. D and E show the packed value in hex with the status in
    // the lowest byte, so 90 3c 64 reads 643c90.
    QTest::addColumn<QStringList>("trace");
    QTest::newRow("note on") << hex("903c64") << QStringList{"D:643c90"};
    QTest::newRow("running status") << hex("903c643e70") << QStringList{"D:643c90", "D:703e90"};
    // The final 41 has no status of its own and reuses d1, which takes a single data byte.
    QTest::newRow("two-byte messages")
        << hex("c005d14041") << QStringList{"D:5c0", "D:40d1", "D:41d1"};
    QTest::newRow("real-time inside a message")
        << hex("90f83c64") << QStringList{"D:f8", "D:643c90"};
    // The number of data bytes depends on the status: one after f1 and f3, two after f2, none
    // after f6.
    QTest::newRow("system common")
        << hex("f123f20102f305f6") << QStringList{"D:23f1", "D:201f2", "D:5f3", "D:f6"};
    // The f6 clears the running status, so the 3c after it belongs to nothing and is an error.
    QTest::newRow("system common ends running status")
        << hex("903c64f63c") << QStringList{"D:643c90", "D:f6", "E:3c"};
    QTest::newRow("real-time keeps running status")
        << hex("903c64fe3e70") << QStringList{"D:643c90", "D:fe", "D:703e90"};
    QTest::newRow("data without status") << hex("3c") << QStringList{"E:3c"};
    // The unfinished 90 3c is reported as one error when 80 arrives, and the 80 then starts a
    // message of its own.
    QTest::newRow("cut short by a status byte")
        << hex("903c803c40") << QStringList{"E:3c90", "D:403c80"};
    QTest::newRow("end without start") << hex("f7") << QStringList{"E:f7"};
    QTest::newRow("System Exclusive ends running status")
        << hex("903c64f001f73c") << QStringList{"D:643c90", "L:f0 01 f7", "E:3c"};
}

void tst_WinMMInput::shortMessages()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, trace);
    open(1, 16);
    inject(bytes);
    QTRY_COMPARE_WITH_TIMEOUT(m_rec.trace(), trace, 10000);
    // Malformed bytes are reported as errors and not counted as lost, so this is 0 for the error
    // rows too.
    QCOMPARE(vm::lostInputBytes(0), std::uint64_t(0));
}

void tst_WinMMInput::sysex_data()
{
    QTest::addColumn<int>("buffers");
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("byteByByte");
    QTest::addColumn<QStringList>("trace");
    // Bytes of System Exclusive that found no buffer, counting f0 and f7.
    QTest::addColumn<int>("lost");
    // Buffers expected to remain with the layer, neither filled nor handed back.
    QTest::addColumn<int>("stillQueued");

    QTest::newRow("in one buffer")
        << 2 << 16 << hex("f0010203f7") << false << QStringList{"L:f0 01 02 03 f7"} << 0 << 1;
    // The f7 lands in the last free byte, so no second buffer is touched and one stays queued.
    QTest::newRow("fills the buffer exactly")
        << 2 << 5 << hex("f0010203f7") << false << QStringList{"L:f0 01 02 03 f7"} << 0 << 1;
    QTest::newRow("across buffers") << 3 << 4 << hex("f0010203040506f7") << false
                                    << QStringList{"L:f0 01 02 03", "L:04 05 06 f7"} << 0 << 1;
    // Same expectation as the row above: how the bytes are split on arrival must not change the
    // result.
    QTest::newRow("across buffers, byte by byte")
        << 3 << 4 << hex("f0010203040506f7") << true
        << QStringList{"L:f0 01 02 03", "L:04 05 06 f7"} << 0 << 1;
    // The first four bytes fill a buffer, so f7 needs the second one, which comes back holding a
    // single byte.
    QTest::newRow("end alone in a buffer")
        << 2 << 4 << hex("f0010203f7") << false << QStringList{"L:f0 01 02 03", "L:f7"} << 0 << 0;
    // Real-time bytes are delivered at once, ahead of the message around them, and are left out of
    // its buffer.
    QTest::newRow("real-time inside") << 1 << 16 << hex("f001f802fe03f7") << false
                                      << QStringList{"D:f8", "D:fe", "L:f0 01 02 03 f7"} << 0 << 0;
    // The first buffer is full after f0 01 and comes back before f8 is seen, hence the order L, D,
    // L.
    QTest::newRow("real-time at a buffer boundary")
        << 2 << 2 << hex("f001f802f7") << false << QStringList{"L:f0 01", "D:f8", "L:02 f7"} << 0
        << 0;
    QTest::newRow("no buffer") << 0 << 16 << hex("f00102f7") << false << QStringList{} << 4 << 0;
    // Seven bytes meet one buffer of four: the buffer is returned full, and 04 05 f7 are the three
    // lost.
    QTest::newRow("too few buffers")
        << 1 << 4 << hex("f00102030405f7") << false << QStringList{"L:f0 01 02 03"} << 3 << 0;
    QTest::newRow("real-time is not lost without buffers")
        << 0 << 4 << hex("f001f8f7") << false << QStringList{"D:f8"} << 3 << 0;
    QTest::newRow("cut short by a status byte") << 2 << 16 << hex("f00102903c64") << false
                                                << QStringList{"X:f0 01 02", "D:643c90"} << 0 << 1;
    // The cut message keeps its buffer and the new one takes another, so two buffers are used up.
    QTest::newRow("cut short by a new start")
        << 2 << 16 << hex("f001f002f7") << false << QStringList{"X:f0 01", "L:f0 02 f7"} << 0 << 0;
    // A message end returns the buffer even with room left; the second message never shares it.
    QTest::newRow("two messages, two buffers") << 3 << 16 << hex("f001f7f002f7") << false
                                               << QStringList{"L:f0 01 f7", "L:f0 02 f7"} << 0 << 1;
    QTest::newRow("between short messages")
        << 1 << 16 << hex("903c64f001f7803c40") << false
        << QStringList{"D:643c90", "L:f0 01 f7", "D:403c80"} << 0 << 0;
}

void tst_WinMMInput::sysex()
{
    QFETCH(int, buffers);
    QFETCH(int, size);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, byteByByte);
    QFETCH(QStringList, trace);
    QFETCH(int, lost);
    QFETCH(int, stillQueued);
    open(buffers, DWORD(size));
    if (byteByByte) {
        for (char b : bytes)
            QVERIFY(vm::inject(0, QByteArray(1, b)));
        QVERIFY(vm::flushInput(0));
    } else {
        inject(bytes);
    }
    // Waiting for the trace first lets the callbacks finish before the count and flags are read
    // once.
    QTRY_COMPARE_WITH_TIMEOUT(m_rec.trace(), trace, 10000);
    QCOMPARE(vm::lostInputBytes(0), std::uint64_t(lost));
    int queued = 0;
    for (int i = 0; i < buffers; ++i) {
        const DWORD f = flagsOf((*m_headers)[i]);
        // At rest a buffer is either queued or done, never both and never neither.
        QVERIFY(bool(f & MHDR_INQUEUE) != bool(f & MHDR_DONE));
        queued += bool(f & MHDR_INQUEUE);
    }
    QCOMPARE(queued, stillQueued);
}

void tst_WinMMInput::stopAndResetReturnBuffers()
{
    open(3, 8);
    inject(hex("f0010203"));
    // Four bytes neither fill the eight-byte buffer nor end the message, so nothing is returned
    // yet.
    QCOMPARE(m_rec.count(MIM_LONGDATA), 0);

    // Stop hands back the buffer it was filling, with what it holds; empty ones stay queued.
    QCOMPARE(midiInStop(m_in), MMSYSERR_NOERROR);
    QCOMPARE(m_rec.trace(), QStringList{"L:f0 01 02 03"});
    QCOMPARE((*m_headers)[0].dwBytesRecorded, DWORD(4));
    QCOMPARE(flagsOf((*m_headers)[0]), MHDR_PREPARED | MHDR_DONE);
    QCOMPARE(flagsOf((*m_headers)[1]), MHDR_PREPARED | MHDR_INQUEUE);
    inject(hex("0405f7"));
    QCOMPARE(vm::lostInputBytes(0), std::uint64_t(3));

    // After a new start the rest of the cut message belongs to nothing.
    QCOMPARE(midiInStart(m_in), MMSYSERR_NOERROR);
    inject(hex("06f7f00a"));
    // Without an argument count() includes MIM_OPEN, which the trace leaves out: the open, the
    // buffer from the stop, and errors for 06 and f7 make four. The new f0 0a is still being
    // gathered in the second buffer.
    QTRY_COMPARE_WITH_TIMEOUT(m_rec.count(), 4, 10000);

    // Reset hands back every queued buffer in order, the partly filled one first, and stops.
    QCOMPARE(midiInReset(m_in), MMSYSERR_NOERROR);
    // The final L is the third buffer, returned empty by the reset.
    QCOMPARE(m_rec.trace(), (QStringList{"L:f0 01 02 03", "E:6", "E:f7", "L:f0 0a", "L:"}));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(flagsOf((*m_headers)[i]), MHDR_PREPARED | MHDR_DONE);
    QCOMPARE((*m_headers)[2].dwBytesRecorded, DWORD(0));
    inject(hex("903c64"));
    // Reset also stopped the input, so these three bytes join the three lost earlier.
    QCOMPARE(vm::lostInputBytes(0), std::uint64_t(6));
    QCOMPARE(midiInReset(m_in), MMSYSERR_NOERROR); // nothing queued: nothing to do
    QCOMPARE(m_rec.count(MIM_LONGDATA), 3);
}

void tst_WinMMInput::bufferQueuedInsideMessage()
{
    open(0, 8);
    // Replaces the empty set made by open(), so that cleanup() unprepares the buffer queued late.
    m_headers = std::make_unique<Headers>(1, 8);
    inject(hex("f00102"));
    QCOMPARE(vm::lostInputBytes(0), std::uint64_t(3));
    QCOMPARE(midiInPrepareHeader(m_in, &(*m_headers)[0], kHdr), MMSYSERR_NOERROR);
    QCOMPARE(midiInAddBuffer(m_in, &(*m_headers)[0], kHdr), MMSYSERR_NOERROR);
    inject(hex("0304f7"));
    // A buffer queued in mid-message takes the rest from that point, without the f0. The three
    // earlier bytes stay lost and no more are added.
    QTRY_COMPARE_WITH_TIMEOUT(m_rec.trace(), QStringList{"L:03 04 f7"}, 10000);
    QCOMPARE(vm::lostInputBytes(0), std::uint64_t(3));
}

void tst_WinMMInput::timestampsCountFromStart()
{
    // Bounds only: a stamp is never less than the time the test has waited since the start,
    // nor more than the time since just before it.
    QElapsedTimer beforeStart;
    beforeStart.start();
    open(1, 16);
    // Begun after the start, so its reading cannot exceed the true time since then; beforeStart
    // gives the upper bound.
    QElapsedTimer afterStart;
    afterStart.start();
    QTest::qWait(40);
    const qint64 waited = afterStart.elapsed();
    inject(hex("903c64"));
    QTRY_COMPARE_WITH_TIMEOUT(m_rec.count(MIM_DATA), 1, 10000);
    const qint64 bound = beforeStart.elapsed();
    const DWORD first = DWORD(m_rec.calls().last().param2);
    QVERIFY2(first >= waited && first <= bound,
             qPrintable(QStringLiteral("%1 not in [%2, %3]").arg(first).arg(waited).arg(bound)));

    // A new start counts from 0 again.
    QCOMPARE(midiInStop(m_in), MMSYSERR_NOERROR);
    QElapsedTimer restart;
    restart.start();
    QCOMPARE(midiInStart(m_in), MMSYSERR_NOERROR);
    inject(hex("f001f7"));
    QTRY_COMPARE_WITH_TIMEOUT(m_rec.count(MIM_LONGDATA), 1, 10000);
    // The timer was begun just before midiInStart, so its reading is an upper bound for a stamp
    // that counts from the new start.
    QVERIFY(DWORD(m_rec.calls().last().param2) <= restart.elapsed());
}

// The backend's times: told to the microsecond inside each callback (a buffer's is that of its
// last byte), and as milliseconds since midiInStart in dwParam2 (a buffer's from its first).
void tst_WinMMInput::timesFromTheBackend()
{
    // The exact start time is unknown, so it is bracketed by one reading before open() and one
    // after it.
    const std::int64_t beforeStart = tq3::platform::monotonicMicroseconds();
    open(2, 16);
    const std::int64_t afterStart = tq3::platform::monotonicMicroseconds();
    const auto injectAt = [](const QByteArray& bytes, std::int64_t time) {
        QVERIFY(vm::injectAt(0, bytes, time));
        QVERIFY(vm::flushInput(0));
    };
    // Stamped before the start that let it in: 0 ms.
    injectAt(hex("903c64"), beforeStart - 5'000'000);
    injectAt(hex("913c64"), afterStart + 50'000);
    // One message in two parts 20 ms apart tells the two times of a buffer apart: its microsecond
    // time is that of the f7, at 90'000, while dwParam2 counts to the f0, at about 70 ms.
    injectAt(hex("f00102"), afterStart + 70'000);
    injectAt(hex("03f7"), afterStart + 90'000);
    QTRY_COMPARE_WITH_TIMEOUT(m_rec.trace(),
                              (QStringList{"D:643c90", "D:643c91", "L:f0 01 02 03 f7"}), 10000);
    const QList<Recorder::Call> calls = m_rec.calls();
    QList<long long> times;
    QList<DWORD> stamps;
    for (const Recorder::Call& c : calls) {
        // Skips MIM_OPEN, so that indexes 0 to 2 match the three injected messages.
        if (c.msg == MIM_DATA || c.msg == MIM_LONGDATA) {
            times << c.time;
            stamps << DWORD(c.param2);
        }
    }
    QCOMPARE(times,
             (QList<long long>{beforeStart - 5'000'000, afterStart + 50'000, afterStart + 90'000}));
    // The start lies between the two readings around midiInStart.
    const DWORD slack = DWORD((afterStart - beforeStart) / 1000 + 1);
    QCOMPARE(stamps[0], DWORD(0));
    // The real start may be earlier than afterStart, so a stamp can exceed 50 by up to the gap
    // between the readings. A gap of 2500 microseconds gives a slack of 2500 / 1000 + 1 = 3 and
    // allows 50 to 53; the 1 covers the fraction dropped by the division.
    QVERIFY2(stamps[1] >= 50 && stamps[1] <= 50 + slack, qPrintable(QString::number(stamps[1])));
    QVERIFY2(stamps[2] >= 70 && stamps[2] <= 70 + slack, qPrintable(QString::number(stamps[2])));
    // Only inside a callback.
    long long outside = 0;
    QCOMPARE(tq3midiInGetMessageTime(m_in, &outside), MMSYSERR_INVALHANDLE);
}

void tst_WinMMInput::withoutCallback()
{
    // CALLBACK_NULL: buffers still fill and come back through their flags.
    QCOMPARE(midiInOpen(&m_in, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    m_headers = std::make_unique<Headers>(1, 16);
    QCOMPARE(midiInPrepareHeader(m_in, &(*m_headers)[0], kHdr), MMSYSERR_NOERROR);
    QCOMPARE(midiInAddBuffer(m_in, &(*m_headers)[0], kHdr), MMSYSERR_NOERROR);
    QCOMPARE(midiInStart(m_in), MMSYSERR_NOERROR);
    inject(hex("903c64f00102f7"));
    QCOMPARE(flagsOf((*m_headers)[0]), MHDR_PREPARED | MHDR_DONE);
    // The short message has no callback to go to and does not end up in the buffer, which holds
    // only the System Exclusive bytes.
    QCOMPARE(m_headers->recorded(0), hex("f00102f7"));
}

// The virtual backend delivers on its own thread only: asked to call back inside a pump, the
// layer says it cannot, and the input calls back as before.
void tst_WinMMInput::pumpNotOffered()
{
    open(2, 16);
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    QCOMPARE(tq3midiInSetPump(m_in, event), MMSYSERR_NOTSUPPORTED);
    BOOL more = TRUE;
    QCOMPARE(tq3midiInPump(m_in, 0, &more), MMSYSERR_NOTSUPPORTED);
    QCOMPARE(tq3midiInPumpIdle(m_in), MMSYSERR_NOTSUPPORTED);
    // Invalid arguments get their own error codes, even though the pump itself is not supported
    // here.
    QCOMPARE(tq3midiInSetPump(nullptr, event), MMSYSERR_INVALHANDLE);
    QCOMPARE(tq3midiInSetPump(m_in, nullptr), MMSYSERR_INVALPARAM);
    inject(hex("903c64"));
    QTRY_COMPARE_WITH_TIMEOUT(m_rec.count(MIM_DATA), 1, 10000);
    // A zero timeout only polls: the message came through the callback and the refused event was
    // never signalled.
    QCOMPARE(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

QTEST_GUILESS_MAIN(tst_WinMMInput)
#include "tst_winmminput.moc"
