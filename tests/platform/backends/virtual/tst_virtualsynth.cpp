// The simulated synthesizer of the virtual backend: identity and dump requests and their
// replies, received through the WinMM input like any device's.

#include "WinMMTestSupport.h"

#include <QTest>

namespace synth = vm::synth;

// Each test sends requests as long messages to output 1 and gathers what comes back on input 1, so
// request and reply cross the whole WinMM layer. open() must run before send(), since it queues
// the input buffers and makes both handles. Recorder::inProc fills m_rec, received() joins the
// returned buffers, and the tests compare that stream with the synth helpers or with bytes worked
// out by hand. cleanup() takes the headers back before it closes, so nothing carries over to the
// next row.
class tst_VirtualSynth : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void protocolHelpers();
    void identityRequest_data();
    void identityRequest();
    void dumpRequest_data();
    void dumpRequest();
    void replyAtTheCableRate();

private:
    void open(int buffers, DWORD size);
    void send(const QList<QByteArray>& messages);
    // The bytes of every returned buffer, in order.
    QByteArray received() const
    {
        // A reply longer than one buffer arrives in pieces, so joining them lets a test compare it
        // whole, however it was cut.
        QByteArray all;
        for (const Recorder::Call& c : m_rec.calls())
            if (c.msg == MIM_LONGDATA)
                all += c.bytes;
        return all;
    }

    HMIDIIN m_in = nullptr;
    HMIDIOUT m_out = nullptr;
    Recorder m_rec;
    // Made anew by open(), because the number and size of buffers differ from test to test.
    std::unique_ptr<Headers> m_inHeaders;
    Headers m_outHeaders{4, 0};
};

void tst_VirtualSynth::init()
{
    QVERIFY(resetVirtual());
    m_rec.clear();
}

void tst_VirtualSynth::cleanup()
{
    // Reset comes first because a queued header can be neither unprepared nor closed over. The
    // loop covers all four slots, also those send() did not use: unpreparing an unprepared header
    // succeeds.
    if (m_out) {
        QCOMPARE(midiOutReset(m_out), MMSYSERR_NOERROR);
        for (int i = 0; i < m_outHeaders.count(); ++i)
            QCOMPARE(midiOutUnprepareHeader(m_out, &m_outHeaders[i], kHdr), MMSYSERR_NOERROR);
        QCOMPARE(midiOutClose(m_out), MMSYSERR_NOERROR);
        m_out = nullptr;
    }
    if (m_in) {
        QCOMPARE(midiInReset(m_in), MMSYSERR_NOERROR);
        for (int i = 0; i < m_inHeaders->count(); ++i)
            QCOMPARE(midiInUnprepareHeader(m_in, &(*m_inHeaders)[i], kHdr), MMSYSERR_NOERROR);
        QCOMPARE(midiInClose(m_in), MMSYSERR_NOERROR);
        m_in = nullptr;
    }
}

// Pair 1 is "Virtual Synth".
void tst_VirtualSynth::open(int buffers, DWORD size)
{
    QCOMPARE(midiInOpen(&m_in, 1, reinterpret_cast<DWORD_PTR>(&Recorder::inProc),
                        reinterpret_cast<DWORD_PTR>(&m_rec), CALLBACK_FUNCTION),
             MMSYSERR_NOERROR);
    // All buffers are queued before the input starts, and the output is opened last, so a reply
    // has somewhere to go.
    m_inHeaders = std::make_unique<Headers>(buffers, size);
    for (int i = 0; i < buffers; ++i) {
        QCOMPARE(midiInPrepareHeader(m_in, &(*m_inHeaders)[i], kHdr), MMSYSERR_NOERROR);
        QCOMPARE(midiInAddBuffer(m_in, &(*m_inHeaders)[i], kHdr), MMSYSERR_NOERROR);
    }
    QCOMPARE(midiInStart(m_in), MMSYSERR_NOERROR);
    QCOMPARE(midiOutOpen(&m_out, 1, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
}

void tst_VirtualSynth::send(const QList<QByteArray>& messages)
{
    // Message i takes header slot i, and slots start at 0 on each call, so a test sends all its
    // messages in one call, at most four.
    QVERIFY(messages.size() <= m_outHeaders.count());
    for (int i = 0; i < messages.size(); ++i) {
        MIDIHDR& h = m_outHeaders.load(i, messages[i]);
        QCOMPARE(midiOutPrepareHeader(m_out, &h, kHdr), MMSYSERR_NOERROR);
        QCOMPARE(midiOutLongMsg(m_out, &h, kHdr), MMSYSERR_NOERROR);
    }
}

void tst_VirtualSynth::protocolHelpers()
{
    QCOMPARE(synth::identityRequest(), hex("f07e7f0601f7"));
    QCOMPARE(synth::identityReply().left(6), hex("f07e1006027d"));
    // F0 7E, device, 06 02, one maker byte, two bytes each of family and member, four of version
    // and F7 make 15.
    QCOMPARE(synth::identityReply().size(), 15);
    QCOMPARE(synth::dumpRequest(0x0FFFFFFF, 0x7F), hex("f07d7f017f7f7f7ff7"));
    // The size travels as four 7-bit bytes, highest first: 300 = 2 * 128 + 44 gives 00 00 02 2C.
    QCOMPARE(synth::dumpRequest(300), hex("f07d10010000022cf7"));
    // Four 7-bit bytes hold 28 bits, so 1 << 28 is the first size with no encoding, and the helper
    // returns nothing.
    QVERIFY(synth::dumpRequest(1u << 28).isEmpty());
    QCOMPARE(int(synth::dumpPayloadByte(1)), 37);
    QCOMPARE(int(synth::dumpPayloadByte(300)), (300 * 37 + 1) & 0x7F);
    QCOMPARE(int(synth::dumpChecksum(0)), 0);
    // The payload 0, 37, 74 adds up to 111, so the checksum is 17. The outer modulo turns 128 into
    // 0 when the sum is a multiple of 128.
    QCOMPARE(int(synth::dumpChecksum(3)), (128 - (0 + 37 + 74) % 128) % 128);
    const QByteArray reply = synth::dumpReply(5);
    QCOMPARE(reply.size(), 5 + int(synth::kDumpReplyOverhead));
    QCOMPARE(reply.left(8), hex("f07d100200000005"));
    QCOMPARE(quint8(reply.at(reply.size() - 2)), synth::dumpChecksum(5));
}

void tst_VirtualSynth::identityRequest_data()
{
    QTest::addColumn<QList<QByteArray>>("request");
    QTest::addColumn<bool>("answered");
    using L = QList<QByteArray>;
    QTest::newRow("all devices") << L{synth::identityRequest(0x7F)} << true;
    QTest::newRow("its own device") << L{synth::identityRequest(synth::kDeviceId)} << true;
    QTest::newRow("another device") << L{synth::identityRequest(0x05)} << false;
    // F8 is a real-time byte, which may fall inside a system exclusive message without ending it.
    QTest::newRow("real-time inside") << L{hex("f07e7ff80601f7")} << true;
    QTest::newRow("in two long messages") << L{hex("f07e7f"), hex("0601f7")} << true;
    QTest::newRow("one byte too many") << L{hex("f07e7f060100f7")} << false;
    // 90 is a status byte before F7, so the unfinished request is dropped and not answered.
    QTest::newRow("cut short by a status byte") << L{hex("f07e7f0601903c40")} << false;
}

void tst_VirtualSynth::identityRequest()
{
    QFETCH(QList<QByteArray>, request);
    QFETCH(bool, answered);
    open(4, 64);
    // A request that is always answered follows, so that a missing answer shows as one reply.
    send(request + QList<QByteArray>{synth::identityRequest()});
    const int replies = answered ? 2 : 1;
    QTRY_COMPARE_WITH_TIMEOUT(m_rec.count(MIM_LONGDATA), replies, 10000);
    QCOMPARE(received(), synth::identityReply().repeated(replies));
    // Counting again after the flush catches a surplus reply that came after the wait had already
    // been satisfied.
    QVERIFY(vm::flushInput(1));
    QCOMPARE(m_rec.count(MIM_LONGDATA), replies);
}

void tst_VirtualSynth::dumpRequest_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("device");
    QTest::newRow("empty") << 0 << 0x10;
    QTest::newRow("one byte") << 1 << 0x10;
    // 4086 payload bytes and 10 of overhead fill 4096 exactly; one more byte needs a second
    // buffer.
    QTest::newRow("one whole buffer") << 4086 << 0x7F;
    QTest::newRow("one byte over") << 4087 << 0x10;
    QTest::newRow("100,000 bytes") << 100000 << 0x10;
}

void tst_VirtualSynth::dumpRequest()
{
    QFETCH(int, size);
    QFETCH(int, device);
    open(32, 4096);
    send({synth::dumpRequest(quint32(size), quint8(device))});
    const int total = size + int(synth::kDumpReplyOverhead);
    // Rounds up: 100,000 bytes make 100,010 in all, hence 25 buffers, within the 32 that were
    // queued.
    const int buffers = (total + 4095) / 4096;
    QTRY_COMPARE_WITH_TIMEOUT(m_rec.count(MIM_LONGDATA), buffers, 20000);
    const QByteArray r = received();
    QCOMPARE(r.size(), total);
    // Checked against the documented format, not only against the helper.
    QCOMPARE(r.left(4), hex("f07d1002"));
    // Puts the four 7-bit groups together again; 100,000 arrives as 00 06 0D 20.
    QCOMPARE((quint32(quint8(r[4])) << 21) | (quint32(quint8(r[5])) << 14) |
                 (quint32(quint8(r[6])) << 7) | quint32(quint8(r[7])),
             quint32(size));
    unsigned sum = 0;
    for (int i = 0; i < size; ++i) {
        const quint8 b = quint8(r[8 + i]);
        // i * 37 alone repeats every 128 bytes; the i >> 8 term changes the pattern from one
        // 256-byte block to the next, so a lost or swapped block shows.
        if (b != ((i * 37 + (i >> 8)) & 0x7F))
            QFAIL(qPrintable(QStringLiteral("payload byte %1 is %2").arg(i).arg(b)));
        sum += b;
    }
    // The checksum follows the payload directly and brings the sum to a multiple of 128.
    QCOMPARE((sum + quint8(r[8 + size])) % 128, 0u);
    QCOMPARE(quint8(r.back()), quint8(0xF7));
    QCOMPARE(r, synth::dumpReply(quint32(size)));
    QCOMPARE(vm::lostInputBytes(1), std::uint64_t(0));
}

void tst_VirtualSynth::replyAtTheCableRate()
{
    // 3,125 bytes at 31,250 bytes a second take 100 ms; the last 1024-byte buffer begins with
    // byte 3,072, which cannot arrive before 98 ms after the start (by the layer's own stamps).
    open(4, 1024);
    QVERIFY(vm::setRate(1, 31250));
    send({synth::dumpRequest(3115)});
    QTRY_COMPARE_WITH_TIMEOUT(m_rec.count(MIM_LONGDATA), 4, 20000);
    QCOMPARE(received(), synth::dumpReply(3115));
    // For MIM_LONGDATA the second parameter is the time in milliseconds since midiInStart. Only a
    // lower bound is tested, as a busy machine can make the reply later but not earlier.
    const DWORD last = DWORD(m_rec.calls().last().param2);
    QVERIFY2(last >= 98, qPrintable(QString::number(last)));
}

QTEST_GUILESS_MAIN(tst_VirtualSynth)
#include "tst_virtualsynth.moc"
