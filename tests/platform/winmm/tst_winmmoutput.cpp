// WinMM output over the virtual ports: short message lengths, long messages in order and their
// flags, reset during output, pacing, close, and the output callback.

#include "WinMMTestSupport.h"

#include <QTest>

#include <atomic>

class tst_WinMMOutput : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void shortMessages_data();
    void shortMessages();
    void longMessagesInOrder();
    void shortMessageWaitsForLongOnes();
    void resetDuringPacedOutput();
    void resetOfHeldOutput();
    void resetEndsMessageLeftOpen();
    void pacingAtDinRate();
    void closeWithMessagesQueued();
    void outputCallback();
    void sendingFromCallbacks();
    void failedSendFailsWhatFollows();
    void shortSendsPacedOrNot_data();
    void shortSendsPacedOrNot();
    void longMessageTakenAtOnce_data();
    void longMessageTakenAtOnce();

private:
    void open(DWORD_PTR callback = 0, DWORD_PTR instance = 0, DWORD flags = CALLBACK_NULL);
    MMRESULT sendLong(int i, const QByteArray& bytes)
    {
        MIDIHDR& h = m_headers.load(i, bytes);
        h.dwFlags = 0;
        const MMRESULT r = midiOutPrepareHeader(m_out, &h, kHdr);
        return r ? r : midiOutLongMsg(m_out, &h, kHdr);
    }
    bool done(int i) { return flagsOf(m_headers[i]) & MHDR_DONE; }

    HMIDIOUT m_out = nullptr;
    Headers m_headers{9, 0};
};

void tst_WinMMOutput::init()
{
    QVERIFY(resetVirtual());
    QVERIFY(vm::setCapture(0, true));
}

void tst_WinMMOutput::cleanup()
{
    if (m_out) {
        QCOMPARE(midiOutReset(m_out), MMSYSERR_NOERROR);
        for (int i = 0; i < m_headers.count(); ++i)
            QCOMPARE(midiOutUnprepareHeader(m_out, &m_headers[i], kHdr), MMSYSERR_NOERROR);
        QCOMPARE(midiOutClose(m_out), MMSYSERR_NOERROR);
        m_out = nullptr;
    }
}

void tst_WinMMOutput::open(DWORD_PTR callback, DWORD_PTR instance, DWORD flags)
{
    QCOMPARE(midiOutOpen(&m_out, 0, callback, instance, flags), MMSYSERR_NOERROR);
}

void tst_WinMMOutput::shortMessages_data()
{
    QTest::addColumn<QList<DWORD>>("words");
    QTest::addColumn<QList<MMRESULT>>("results");
    QTest::addColumn<QByteArray>("sent");
    using W = QList<DWORD>;
    using R = QList<MMRESULT>;
    const MMRESULT ok = MMSYSERR_NOERROR, bad = MMSYSERR_INVALPARAM;
    QTest::newRow("note on") << W{0x403C90} << R{ok} << hex("903c40");
    QTest::newRow("top byte ignored") << W{0xAB403C90} << R{ok} << hex("903c40");
    QTest::newRow("program change") << W{0x1205C0} << R{ok} << hex("c005");
    QTest::newRow("channel pressure") << W{0x7F40D0} << R{ok} << hex("d040");
    QTest::newRow("timing clock") << W{0x3C3CF8} << R{ok} << hex("f8");
    QTest::newRow("song position") << W{0x0201F2} << R{ok} << hex("f20102");
    QTest::newRow("quarter frame") << W{0x7723F1} << R{ok} << hex("f123");
    QTest::newRow("tune request") << W{0x0101F6} << R{ok} << hex("f6");
    QTest::newRow("running status") << W{0x403C90, 0x413E} << R{ok, ok} << hex("903c40903e41");
    QTest::newRow("running status over real-time")
        << W{0x403C90, 0xF8, 0x4140} << R{ok, ok, ok} << hex("903c40f8904041");
    QTest::newRow("running status without status") << W{0x403C} << R{bad} << QByteArray();
    QTest::newRow("running status after system common")
        << W{0xF6, 0x403C} << R{ok, bad} << hex("f6");
    QTest::newRow("System Exclusive start") << W{0x7E7EF0} << R{bad} << QByteArray();
    QTest::newRow("System Exclusive end") << W{0xF7} << R{bad} << QByteArray();
    QTest::newRow("status byte as data") << W{0x803C90} << R{bad} << QByteArray();
}

void tst_WinMMOutput::shortMessages()
{
    QFETCH(QList<DWORD>, words);
    QFETCH(QList<MMRESULT>, results);
    QFETCH(QByteArray, sent);
    open();
    QList<MMRESULT> got;
    for (DWORD w : words)
        got << midiOutShortMsg(m_out, w);
    QCOMPARE(got, results);
    // midiOutShortMsg returns when its bytes have gone out.
    QCOMPARE(vm::captured(0), sent);
}

void tst_WinMMOutput::longMessagesInOrder()
{
    HMIDIIN in = nullptr;
    Headers inHeaders(2, 64);
    QCOMPARE(midiInOpen(&in, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(midiInPrepareHeader(in, &inHeaders[i], kHdr), MMSYSERR_NOERROR);
        QCOMPARE(midiInAddBuffer(in, &inHeaders[i], kHdr), MMSYSERR_NOERROR);
    }
    QCOMPARE(midiInStart(in), MMSYSERR_NOERROR);

    // A System Exclusive message in three long messages, a lone clock byte, a five-byte run
    // that begins like a note on, and more: any run of bytes is a long message.
    const QList<QByteArray> parts = {hex("f07d1001"),   hex("0203"), hex("0405f7"), hex("f8"),
                                     hex("903c40803c"), hex("40"),   hex("f001f7"), hex("fe")};
    open();
    QVERIFY(vm::holdOutput(0));
    for (int i = 0; i < parts.size(); ++i) {
        QCOMPARE(sendLong(i, parts[i]), MMSYSERR_NOERROR);
        QCOMPARE(flagsOf(m_headers[i]), MHDR_PREPARED | MHDR_INQUEUE);
    }
    QCOMPARE(vm::captured(0), QByteArray());
    QVERIFY(vm::releaseOutput(0));
    QTRY_VERIFY_WITH_TIMEOUT(done(7), 10000);
    for (int i = 0; i < parts.size(); ++i)
        QCOMPARE(flagsOf(m_headers[i]), MHDR_PREPARED | MHDR_DONE);
    QCOMPARE(vm::captured(0), parts.join());

    // What came in on the loopback: the split message whole, then the second one.
    QTRY_VERIFY_WITH_TIMEOUT(flagsOf(inHeaders[1]) & MHDR_DONE, 10000);
    QCOMPARE(inHeaders.recorded(0), hex("f07d100102030405f7"));
    QCOMPARE(inHeaders.recorded(1), hex("f001f7"));
    QCOMPARE(midiInReset(in), MMSYSERR_NOERROR);
    for (int i = 0; i < 2; ++i)
        QCOMPARE(midiInUnprepareHeader(in, &inHeaders[i], kHdr), MMSYSERR_NOERROR);
    QCOMPARE(midiInClose(in), MMSYSERR_NOERROR);
}

void tst_WinMMOutput::shortMessageWaitsForLongOnes()
{
    open();
    QVERIFY(vm::holdOutput(0));
    QCOMPARE(sendLong(0, hex("f00102f7")), MMSYSERR_NOERROR);
    std::atomic<bool> returned{false};
    std::atomic<MMRESULT> result{99};
    std::thread sender([&] {
        result = midiOutShortMsg(m_out, 0x403C90);
        returned = true;
    });
    QTest::qWait(50);
    QVERIFY(!returned); // it may not overtake the long message, nor return before it went
    QVERIFY(vm::releaseOutput(0));
    QTRY_VERIFY_WITH_TIMEOUT(returned.load(), 10000);
    sender.join();
    QCOMPARE(result.load(), MMSYSERR_NOERROR);
    QCOMPARE(vm::captured(0), hex("f00102f7903c40"));
}

void tst_WinMMOutput::resetDuringPacedOutput()
{
    open();
    QVERIFY(vm::setRate(0, vm::kDinBytesPerSecond));
    // Notes 60 and 70 sound; 64 was turned off again by a velocity of 0.
    for (DWORD w : {0x403C90u, 0x404090u, 0x404699u, 0x004090u})
        QCOMPARE(midiOutShortMsg(m_out, w), MMSYSERR_NOERROR);
    const QByteArray notes = vm::captured(0);
    QCOMPARE(notes.size(), 12);
    QByteArray sysex = vm::synth::dumpReply(4086);
    QCOMPARE(sysex.size(), 4096);
    QCOMPARE(sendLong(0, sysex), MMSYSERR_NOERROR);
    QCOMPARE(sendLong(1, sysex), MMSYSERR_NOERROR);
    QTRY_VERIFY_WITH_TIMEOUT(vm::captured(0).size() > notes.size() + 8, 10000);

    QCOMPARE(midiOutReset(m_out), MMSYSERR_NOERROR);
    QCOMPARE(flagsOf(m_headers[0]), MHDR_PREPARED | MHDR_DONE);
    QCOMPARE(flagsOf(m_headers[1]), MHDR_PREPARED | MHDR_DONE);
    const QByteArray out = vm::captured(0);
    const QByteArray cleanUp = hex("f7803c40894640");
    QVERIFY2(out.endsWith(cleanUp), out.right(16).toHex(' ').constData());
    // The messages as far as they got (normally into the first), then the end.
    const QByteArray cut = out.mid(notes.size(), out.size() - notes.size() - cleanUp.size());
    QVERIFY(cut.size() < 2 * sysex.size());
    QCOMPARE(cut, (sysex + sysex).left(cut.size()));
    const QList<vm::SendRecord> records = vm::sendRecords(0);
    QVERIFY(std::any_of(records.begin(), records.end(),
                        [](const vm::SendRecord& r) { return r.cancelled && r.sent < r.length; }));

    // The output goes on; nothing sounds any more, so a second reset sends nothing.
    vm::takeCaptured(0);
    QCOMPARE(midiOutShortMsg(m_out, 0xFE), MMSYSERR_NOERROR);
    QCOMPARE(midiOutReset(m_out), MMSYSERR_NOERROR);
    QCOMPARE(vm::captured(0), hex("fe"));
}

void tst_WinMMOutput::resetOfHeldOutput()
{
    open();
    QVERIFY(vm::holdOutput(0));
    QCOMPARE(sendLong(0, hex("f00102f7")), MMSYSERR_NOERROR);
    QCOMPARE(sendLong(1, hex("f00304f7")), MMSYSERR_NOERROR);
    QCOMPARE(midiOutReset(m_out), MMSYSERR_NOERROR);
    QCOMPARE(flagsOf(m_headers[0]), MHDR_PREPARED | MHDR_DONE);
    QCOMPARE(flagsOf(m_headers[1]), MHDR_PREPARED | MHDR_DONE);
    QVERIFY(!vm::captured(0).contains('\xF0')); // nothing of them went out
    // The reset ended the hold.
    QCOMPARE(midiOutShortMsg(m_out, 0xF8), MMSYSERR_NOERROR);
    QVERIFY(vm::captured(0).endsWith('\xF8'));
}

void tst_WinMMOutput::resetEndsMessageLeftOpen()
{
    // The first part of a System Exclusive message went out whole; the rest never comes.
    open();
    QCOMPARE(sendLong(0, hex("f07d0102")), MMSYSERR_NOERROR);
    QTRY_VERIFY_WITH_TIMEOUT(done(0), 10000);
    QCOMPARE(midiOutReset(m_out), MMSYSERR_NOERROR);
    QCOMPARE(vm::captured(0), hex("f07d0102f7"));
    // A message that ended needs no end from the reset.
    QCOMPARE(sendLong(1, hex("f07d03f7")), MMSYSERR_NOERROR);
    QTRY_VERIFY_WITH_TIMEOUT(done(1), 10000);
    QCOMPARE(midiOutReset(m_out), MMSYSERR_NOERROR);
    QCOMPARE(vm::captured(0), hex("f07d0102f7f07d03f7"));
}

void tst_WinMMOutput::pacingAtDinRate()
{
    open();
    QVERIFY(vm::setRate(0, vm::kDinBytesPerSecond));
    const QByteArray sysex = vm::synth::dumpReply(4086);
    QCOMPARE(midiOutShortMsg(m_out, 0x403C90), MMSYSERR_NOERROR);
    QCOMPARE(sendLong(0, sysex), MMSYSERR_NOERROR);
    QTRY_VERIFY_WITH_TIMEOUT(done(0), 60000);
    QCOMPARE(vm::captured(0), hex("903c40") + sysex);

    // Measured by the backend's clock: 3 and 4096 bytes at 3125 bytes a second take at least
    // 0.96 ms and 1310.72 ms; the upper bound only catches a send that never paced at all.
    const QList<vm::SendRecord> records = vm::sendRecords(0);
    QCOMPARE(records.size(), 2);
    QCOMPARE(records[0].length, std::size_t(3));
    QVERIFY(records[0].endNs - records[0].startNs >= 960000);
    const vm::SendRecord& r = records[1];
    QCOMPARE(r.length, std::size_t(4096));
    QCOMPARE(r.sent, std::size_t(4096));
    QVERIFY(!r.cancelled);
    const std::int64_t ns = r.endNs - r.startNs;
    QVERIFY2(ns >= 1310720000 && ns < 20000000000, qPrintable(QStringLiteral("%1 ns").arg(ns)));
    QVERIFY(r.startNs >= records[0].endNs); // one after the other
}

void tst_WinMMOutput::closeWithMessagesQueued()
{
    open();
    QVERIFY(vm::holdOutput(0));
    QCOMPARE(sendLong(0, hex("f00102f7")), MMSYSERR_NOERROR);
    QCOMPARE(midiOutClose(m_out), MIDIERR_STILLPLAYING);
    QVERIFY(vm::isOutputOpen(0));
    QCOMPARE(midiOutReset(m_out), MMSYSERR_NOERROR);
    QCOMPARE(midiOutUnprepareHeader(m_out, &m_headers[0], kHdr), MMSYSERR_NOERROR);
    QCOMPARE(midiOutClose(m_out), MMSYSERR_NOERROR);
    QVERIFY(!vm::isOutputOpen(0));
    QCOMPARE(midiOutShortMsg(m_out, 0xF8), MMSYSERR_INVALHANDLE);
    m_out = nullptr;
}

void tst_WinMMOutput::outputCallback()
{
    Recorder rec;
    open(reinterpret_cast<DWORD_PTR>(&Recorder::outProc), reinterpret_cast<DWORD_PTR>(&rec),
         CALLBACK_FUNCTION);
    QCOMPARE(sendLong(0, hex("f001f7")), MMSYSERR_NOERROR);
    QCOMPARE(sendLong(1, hex("f002f7")), MMSYSERR_NOERROR);
    QTRY_COMPARE_WITH_TIMEOUT(rec.count(MOM_DONE), 2, 10000);
    // Headers that a reset hands back are reported before it returns.
    QVERIFY(vm::holdOutput(0));
    QCOMPARE(sendLong(2, hex("f003f7")), MMSYSERR_NOERROR);
    QCOMPARE(midiOutReset(m_out), MMSYSERR_NOERROR);
    QCOMPARE(rec.count(MOM_DONE), 3);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(midiOutUnprepareHeader(m_out, &m_headers[i], kHdr), MMSYSERR_NOERROR);
    QCOMPARE(midiOutClose(m_out), MMSYSERR_NOERROR);
    m_out = nullptr;
    const QList<Recorder::Call> calls = rec.calls();
    QCOMPARE(calls.size(), 5);
    QCOMPARE(calls[0].msg, MOM_OPEN);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(calls[1 + i].param1, reinterpret_cast<DWORD_PTR>(&m_headers[i]));
    QCOMPARE(calls[4].msg, MOM_CLOSE);
    for (const Recorder::Call& c : calls)
        QVERIFY(c.thread != std::this_thread::get_id());
}

struct Echo
{
    HMIDIOUT out = nullptr;
    std::atomic<int> sent{0};
};

static void echoIn(HMIDIIN, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR)
{
    auto* e = reinterpret_cast<Echo*>(instance);
    if (msg == MIM_DATA && midiOutShortMsg(e->out, DWORD(p1)) == MMSYSERR_NOERROR)
        ++e->sent;
}

static void echoOut(HMIDIOUT handle, UINT msg, DWORD_PTR instance, DWORD_PTR, DWORD_PTR)
{
    auto* e = reinterpret_cast<Echo*>(instance);
    if (msg == MOM_DONE && midiOutShortMsg(handle, 0x7F3090) == MMSYSERR_NOERROR)
        ++e->sent;
}

void tst_WinMMOutput::sendingFromCallbacks()
{
    // WinMM lets callbacks send short messages: from an input callback to another output, and
    // from an output callback to its own output while long messages wait behind it.
    Echo inEcho;
    HMIDIIN in = nullptr;
    QVERIFY(vm::setCapture(1, true));
    QCOMPARE(midiOutOpen(&inEcho.out, 1, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    QCOMPARE(midiInOpen(&in, 0, reinterpret_cast<DWORD_PTR>(&echoIn),
                        reinterpret_cast<DWORD_PTR>(&inEcho), CALLBACK_FUNCTION),
             MMSYSERR_NOERROR);
    QCOMPARE(midiInStart(in), MMSYSERR_NOERROR);
    QVERIFY(vm::inject(0, hex("903c40803c00")));
    QTRY_COMPARE_WITH_TIMEOUT(inEcho.sent.load(), 2, 10000);
    QCOMPARE(vm::captured(1), hex("903c40803c00"));
    QCOMPARE(midiInClose(in), MMSYSERR_NOERROR);
    QCOMPARE(midiOutClose(inEcho.out), MMSYSERR_NOERROR);

    Echo outEcho;
    open(reinterpret_cast<DWORD_PTR>(&echoOut), reinterpret_cast<DWORD_PTR>(&outEcho),
         CALLBACK_FUNCTION);
    QVERIFY(vm::holdOutput(0));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(sendLong(i, hex("f001f7")), MMSYSERR_NOERROR);
    QVERIFY(vm::releaseOutput(0));
    QTRY_COMPARE_WITH_TIMEOUT(outEcho.sent.load(), 3, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(done(2), 10000);
    // Each answer goes out between the long messages, right after the one it answers.
    QCOMPARE(vm::captured(0), hex("f001f790307ff001f790307ff001f790307f"));
}

void tst_WinMMOutput::failedSendFailsWhatFollows()
{
    // A long message goes out after midiOutLongMsg has returned, so its failure can only be told
    // by what follows: nothing more is sent, the next calls fail with the device's error until a
    // reset, and every queued header still comes back done.
    open();
    QVERIFY(vm::holdOutput(0));
    QCOMPARE(sendLong(0, hex("f00102f7")), MMSYSERR_NOERROR);
    QCOMPARE(sendLong(1, hex("f00304f7")), MMSYSERR_NOERROR);
    QVERIFY(vm::failSends(0, MMSYSERR_NOMEM, 1));
    QVERIFY(vm::releaseOutput(0));
    QTRY_VERIFY_WITH_TIMEOUT(done(0) && done(1), 10000);
    QCOMPARE(vm::captured(0), QByteArray()); // the second one would go out without its start
    QCOMPARE(sendLong(2, hex("f00506f7")), MMSYSERR_NOMEM);
    QCOMPARE(flagsOf(m_headers[2]), MHDR_PREPARED);
    QCOMPARE(midiOutShortMsg(m_out, 0x403C90), MMSYSERR_NOMEM);
    QCOMPARE(vm::captured(0), QByteArray());

    // The reset is a fresh start; it ends the message the failure may have left open.
    QCOMPARE(midiOutReset(m_out), MMSYSERR_NOERROR);
    QCOMPARE(vm::takeCaptured(0), hex("f7"));
    QCOMPARE(sendLong(2, hex("f00506f7")), MMSYSERR_NOERROR);
    QTRY_VERIFY_WITH_TIMEOUT(done(2), 10000);
    QCOMPARE(midiOutShortMsg(m_out, 0x403C90), MMSYSERR_NOERROR);
    QCOMPARE(vm::captured(0), hex("f00506f7903c40"));
}

// A short message to a port that takes it at once goes out with the device's lock held all along;
// one to a paced port with the lock let go meanwhile. Both must leave the same trace: what the
// reset silences, and a failure reported, by that call and by those after it.
void tst_WinMMOutput::shortSendsPacedOrNot_data()
{
    QTest::addColumn<std::uint32_t>("rate");
    QTest::newRow("unpaced") << vm::kUnlimited;
    QTest::newRow("DIN pace") << vm::kDinBytesPerSecond;
}

void tst_WinMMOutput::shortSendsPacedOrNot()
{
    QFETCH(std::uint32_t, rate);
    open();
    QVERIFY(vm::setRate(0, rate));
    // Notes 60 and 70 sound; 64 was turned off again by a velocity of 0.
    for (DWORD w : {0x403C90u, 0x404090u, 0x404699u, 0x004090u})
        QCOMPARE(midiOutShortMsg(m_out, w), MMSYSERR_NOERROR);
    QCOMPARE(vm::takeCaptured(0), hex("903c40904040994640904000"));
    QCOMPARE(midiOutReset(m_out), MMSYSERR_NOERROR);
    QCOMPARE(vm::takeCaptured(0), hex("803c40894640"));

    // The port fails the next send: that call says so, and so does the next, with nothing sent.
    QVERIFY(vm::failSends(0, MMSYSERR_NOMEM, 1));
    QCOMPARE(midiOutShortMsg(m_out, 0x403C90), MMSYSERR_NOMEM);
    QCOMPARE(midiOutShortMsg(m_out, 0x404090), MMSYSERR_NOMEM);
    QCOMPARE(vm::captured(0), QByteArray());
    // How far the failed note got is not known: the reset turns it off.
    QCOMPARE(midiOutReset(m_out), MMSYSERR_NOERROR);
    QCOMPARE(vm::takeCaptured(0), hex("803c40"));
    QCOMPARE(midiOutShortMsg(m_out, 0x404090), MMSYSERR_NOERROR);
    QCOMPARE(vm::captured(0), hex("904040"));
}

void tst_WinMMOutput::longMessageTakenAtOnce_data()
{
    QTest::addColumn<std::uint32_t>("rate");
    QTest::addColumn<bool>("atOnce");
    QTest::newRow("unpaced") << vm::kUnlimited << true;
    QTest::newRow("DIN pace") << vm::kDinBytesPerSecond << false;
}

// A long message that an idle port takes at once has gone out, and its header is done, when
// midiOutLongMsg returns; one that must wait is queued and goes out later, in order with what
// follows. Either way MOM_DONE comes from the layer's thread (see outputCallback).
void tst_WinMMOutput::longMessageTakenAtOnce()
{
    QFETCH(std::uint32_t, rate);
    QFETCH(bool, atOnce);
    Recorder rec;
    open(reinterpret_cast<DWORD_PTR>(&Recorder::outProc), reinterpret_cast<DWORD_PTR>(&rec),
         CALLBACK_FUNCTION);
    QVERIFY(vm::setRate(0, rate));
    QCOMPARE(sendLong(0, hex("f07d0102f7")), MMSYSERR_NOERROR);
    QCOMPARE(done(0), atOnce);
    if (atOnce)
        QCOMPARE(vm::captured(0), hex("f07d0102f7"));
    QCOMPARE(midiOutShortMsg(m_out, 0x403C90), MMSYSERR_NOERROR); // after it, either way
    QCOMPARE(vm::captured(0), hex("f07d0102f7903c40"));
    QTRY_COMPARE_WITH_TIMEOUT(rec.count(MOM_DONE), 1, 10000);
    // Closed here: the recorder hears MOM_CLOSE before it goes.
    QCOMPARE(midiOutUnprepareHeader(m_out, &m_headers[0], kHdr), MMSYSERR_NOERROR);
    QCOMPARE(midiOutClose(m_out), MMSYSERR_NOERROR);
    m_out = nullptr;
    for (const Recorder::Call& c : rec.calls())
        QVERIFY(c.thread != std::this_thread::get_id());
}

QTEST_GUILESS_MAIN(tst_WinMMOutput)
#include "tst_winmmoutput.moc"
