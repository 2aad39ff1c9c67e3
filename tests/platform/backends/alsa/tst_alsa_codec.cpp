// MIDI bytes to sequencer events and back, without a sequencer: what the output port writes
// and what the input thread hands to its sink.

#include "SysexPattern.h"
#include "platform/backends/alsa/AlsaDecoder_p.h"
#include "platform/backends/alsa/AlsaEncoder_p.h"
#include "win32api/Win32Api_p.h"

#include <QByteArray>
#include <QList>
#include <QTest>

#include <cstring>

using namespace tq3::backend;

namespace {

// What the recorder keeps of one emitted event. The bytes come from decoding the event, so a
// comparison with the input covers the encoder and the decoder together.
struct Emitted
{
    int type;
    QByteArray bytes; // the event decoded again
    // The byte count the encoder passed along with the event. It is kept apart from the decoded
    // bytes so that the tests can compare the two.
    std::size_t wire;
};

// Encodes runs of bytes and records every event as the receiving side decodes it.
class Recorder
{
public:
    // One encoder and one decoder live as long as the recorder, so running status and an open
    // System Exclusive message carry over from one send to the next.
    explicit Recorder(std::size_t pieceSize = kSysexPieceSize) : encoder(pieceSize) {}

    // Returns what the encoder returns: 0 when the whole run went through, or the code with which
    // an emit failed.
    unsigned send(const QByteArray& run)
    {
        return encoder.encode(reinterpret_cast<const std::uint8_t*>(run.constData()),
                              std::size_t(run.size()), sink());
    }
    unsigned abandon() { return encoder.abandon(sink()); }

    // Joins the decoded events in the order they were emitted. The borders between events are lost
    // here, so tests about pieces or event types look at `events` instead.
    QByteArray wire() const
    {
        QByteArray all;
        for (const Emitted& e : events)
            all += e.bytes;
        return all;
    }

    // The callback holds a pointer to this recorder. It is built anew for each encoder call, so a
    // change of `failAt` between sends takes effect.
    AlsaEncoder::Emit sink()
    {
        return [this](snd_seq_event_t& event, std::size_t wireBytes) -> unsigned {
            std::vector<std::uint8_t> out;
            decoder.decode(event, out);
            // The bytes are copied out of `out`, which is gone when the callback returns.
            events.append(
                {event.type,
                 QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(out.size())),
                 wireBytes});
            // The event is already in the list when this is checked, so the failing one is
            // recorded too: with failAt 2 the second call returns MIDIERR_NOTREADY and `events`
            // holds two entries.
            return failAt >= 0 && events.size() == failAt ? MIDIERR_NOTREADY : 0;
        };
    }

    AlsaEncoder encoder;
    AlsaDecoder decoder;
    QList<Emitted> events;
    int failAt = -1; // the emit that reports a failure (1-based), or none
};

} // namespace

class tst_AlsaCodec : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the function once for each row of its _data partner. Each run makes its own
    // Recorder, so no encoder state passes from row to row.
    void shortMessagesRoundTrip_data();
    void shortMessagesRoundTrip();
    void streamCleanup_data();
    void streamCleanup();
    void sysexPieces_data();
    void sysexPieces();
    void sysexSplitOverSends_data();
    void sysexSplitOverSends();
    void realTimeKeepsWireOrderInsideSysex();
    void abandonEndsSysexOnTheWire();
    void emitFailureStopsEncoding();
    void decoderSkipsNonMidiAndExpandsCompoundEvents();
};

void tst_AlsaCodec::shortMessagesRoundTrip_data()
{
    // Lengths are given explicitly because several messages hold a zero byte, at which a plain C
    // string would end.
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("type");
    QTest::newRow("note on") << QByteArray("\x90\x3C\x64", 3) << int(SND_SEQ_EVENT_NOTEON);
    // Velocity 0 must stay a note-on event; turning it into a note-off would change the bytes that
    // come back.
    QTest::newRow("note on, velocity 0")
        << QByteArray("\x9F\x3C\x00", 3) << int(SND_SEQ_EVENT_NOTEON);
    QTest::newRow("note off") << QByteArray("\x85\x40\x7F", 3) << int(SND_SEQ_EVENT_NOTEOFF);
    QTest::newRow("poly pressure") << QByteArray("\xA1\x40\x10", 3) << int(SND_SEQ_EVENT_KEYPRESS);
    QTest::newRow("control change")
        << QByteArray("\xB2\x07\x65", 3) << int(SND_SEQ_EVENT_CONTROLLER);
    QTest::newRow("program change") << QByteArray("\xC3\x05", 2) << int(SND_SEQ_EVENT_PGMCHANGE);
    QTest::newRow("channel pressure") << QByteArray("\xD4\x22", 2) << int(SND_SEQ_EVENT_CHANPRESS);
    // The two ends of the 14-bit range, 0 and 0x7F * 128 + 0x7F = 16383. ALSA stores the bend as a
    // signed value around a centre of 0, so a wrong offset would show at either end.
    QTest::newRow("pitch bend low")
        << QByteArray("\xE5\x00\x00", 3) << int(SND_SEQ_EVENT_PITCHBEND);
    QTest::newRow("pitch bend high")
        << QByteArray("\xE5\x7F\x7F", 3) << int(SND_SEQ_EVENT_PITCHBEND);
    QTest::newRow("quarter frame") << QByteArray("\xF1\x35", 2) << int(SND_SEQ_EVENT_QFRAME);
    // The two data bytes differ, so swapping the low and the high half would be noticed.
    QTest::newRow("song position") << QByteArray("\xF2\x11\x22", 3) << int(SND_SEQ_EVENT_SONGPOS);
    QTest::newRow("song select") << QByteArray("\xF3\x09", 2) << int(SND_SEQ_EVENT_SONGSEL);
    QTest::newRow("tune request") << QByteArray("\xF6", 1) << int(SND_SEQ_EVENT_TUNE_REQUEST);
    QTest::newRow("clock") << QByteArray("\xF8", 1) << int(SND_SEQ_EVENT_CLOCK);
    QTest::newRow("start") << QByteArray("\xFA", 1) << int(SND_SEQ_EVENT_START);
    QTest::newRow("continue") << QByteArray("\xFB", 1) << int(SND_SEQ_EVENT_CONTINUE);
    QTest::newRow("stop") << QByteArray("\xFC", 1) << int(SND_SEQ_EVENT_STOP);
    QTest::newRow("active sensing") << QByteArray("\xFE", 1) << int(SND_SEQ_EVENT_SENSING);
    QTest::newRow("reset") << QByteArray("\xFF", 1) << int(SND_SEQ_EVENT_RESET);
}

void tst_AlsaCodec::shortMessagesRoundTrip()
{
    QFETCH(QByteArray, message);
    QFETCH(int, type);
    Recorder r;
    // Twice, so that a second message of the same status also comes back with its status byte.
    QCOMPARE(r.send(message), 0u);
    QCOMPARE(r.send(message), 0u);
    QCOMPARE(r.events.size(), 2);
    for (const Emitted& e : r.events) {
        QCOMPARE(e.type, type);
        QCOMPARE(e.bytes.toHex(' '), message.toHex(' '));
        // The second event counts in full as well: three bytes for a repeated note on, with no
        // status byte saved.
        QCOMPARE(e.wire, std::size_t(message.size()));
    }
}

void tst_AlsaCodec::streamCleanup_data()
{
    // What goes in, in one or more sends ('|' separates them), and what a receiver gets.
    QTest::addColumn<QList<QByteArray>>("sends");
    QTest::addColumn<QByteArray>("received");
    using L = QList<QByteArray>;
    // One status and three pairs of data bytes: 3C 40, 3E 41 and 40 00 each come out as a message
    // with its own 0x90.
    QTest::newRow("running status expands")
        << L{QByteArray("\x90\x3C\x40\x3E\x41\x40\x00", 7)}
        << QByteArray("\x90\x3C\x40\x90\x3E\x41\x90\x40\x00", 9);
    QTest::newRow("running status over sends")
        << L{QByteArray("\xB0\x07\x10", 3), QByteArray("\x0A\x40", 2)}
        << QByteArray("\xB0\x07\x10\xB0\x0A\x40", 6);
    QTest::newRow("message split over sends")
        << L{QByteArray("\x90", 1), QByteArray("\x3C", 1), QByteArray("\x40", 1)}
        << QByteArray("\x90\x3C\x40", 3);
    QTest::newRow("data without status dropped")
        << L{QByteArray("\x3C\x40\x90\x3C\x40", 5)} << QByteArray("\x90\x3C\x40", 3);
    // 90 3C still lacks its velocity when 0x80 arrives, so those two bytes never go out and the
    // note off stands alone.
    QTest::newRow("unfinished message cut by a status")
        << L{QByteArray("\x90\x3C\x80\x3C\x00", 5)} << QByteArray("\x80\x3C\x00", 3);
    // After F3 01 the bytes 3C 40 have no status to belong to. They must not become a second note
    // on channel 1.
    QTest::newRow("system common cancels running status")
        << L{QByteArray("\x90\x3C\x40\xF3\x01\x3C\x40", 7)}
        << QByteArray("\x90\x3C\x40\xF3\x01", 5);
    QTest::newRow("sysex cancels running status")
        << L{QByteArray("\x90\x3C\x40\xF0\x7E\xF7\x3C\x40", 8)}
        << QByteArray("\x90\x3C\x40\xF0\x7E\xF7", 6);
    QTest::newRow("stray end of exclusive dropped")
        << L{QByteArray("\xF7\x90\x3C\x40", 4)} << QByteArray("\x90\x3C\x40", 3);
    QTest::newRow("undefined status bytes dropped")
        << L{QByteArray("\xF4\xF5\xF9\xFD\xC0\x01", 6)} << QByteArray("\xC0\x01", 2);
    // The encoder adds no 0xF7 of its own here; only abandon() does that.
    QTest::newRow("status ends sysex without 0xF7") << L{QByteArray("\xF0\x43\x10\x90\x3C\x40", 6)}
                                                    << QByteArray("\xF0\x43\x10\x90\x3C\x40", 6);
    // The program change that ends the message also sets running status, so the lone 0x11 of the
    // third send comes out as C0 11.
    QTest::newRow("status in a later send ends sysex")
        << L{QByteArray("\xF0\x43\x10", 3), QByteArray("\xC0\x05", 2), QByteArray("\x11", 1)}
        << QByteArray("\xF0\x43\x10\xC0\x05\xC0\x11", 7);
}

void tst_AlsaCodec::streamCleanup()
{
    QFETCH(QList<QByteArray>, sends);
    QFETCH(QByteArray, received);
    Recorder r;
    for (const QByteArray& run : sends)
        QCOMPARE(r.send(run), 0u);
    QCOMPARE(r.wire().toHex(' '), received.toHex(' '));
}

void tst_AlsaCodec::sysexPieces_data()
{
    QTest::addColumn<int>("total");
    // From the shortest possible message, F0 F7, through sizes just below, at and just above
    // multiples of 256, where an off-by-one in the cutting would show as an extra, empty or
    // overlong piece.
    for (int total : {2, 3, 255, 256, 257, 511, 512, 513, 4096, 65536})
        QTest::addRow("%d bytes", total) << total;
}

void tst_AlsaCodec::sysexPieces()
{
    QFETCH(int, total);
    const QByteArray message = sysexOfSize(total);
    Recorder r;
    QCOMPARE(r.send(message), 0u);
    QVERIFY(!r.encoder.insideSysex());
    QCOMPARE(r.wire().size(), message.size());
    QVERIFY(r.wire() == message);
    std::size_t wire = 0;
    for (const Emitted& e : r.events) {
        QCOMPARE(e.type, int(SND_SEQ_EVENT_SYSEX));
        QVERIFY(e.bytes.size() > 0);
        QVERIFY(std::size_t(e.bytes.size()) <= kSysexPieceSize);
        QCOMPARE(e.wire, std::size_t(e.bytes.size()));
        wire += e.wire;
    }
    QCOMPARE(wire, std::size_t(total));
    // Full pieces, except for the last.
    QCOMPARE(r.events.size(), int((std::size_t(total) + kSysexPieceSize - 1) / kSysexPieceSize));
}

void tst_AlsaCodec::sysexSplitOverSends_data()
{
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("chunk");
    QTest::newRow("byte by byte") << 600 << 1;
    QTest::newRow("odd chunks") << 4096 << 7;
    QTest::newRow("one short of a piece") << 2000 << 255;
    QTest::newRow("a piece") << 2000 << 256;
    QTest::newRow("one over a piece") << 2000 << 257;
    QTest::newRow("large chunks") << 65536 << 4000;
    // The first send carries 299 bytes and the second only the closing 0xF7, which has to go out
    // as an event of its own.
    QTest::newRow("end of exclusive alone") << 300 << 299;
}

void tst_AlsaCodec::sysexSplitOverSends()
{
    QFETCH(int, total);
    QFETCH(int, chunk);
    const QByteArray message = sysexOfSize(total);
    Recorder r;
    for (int at = 0; at < total; at += chunk) {
        // The last chunk may be shorter: 4096 bytes in sevens leave a single byte after 585 sends.
        // That is why the expected size below is capped at `total`.
        QCOMPARE(r.send(message.mid(at, chunk)), 0u);
        // Every byte given has gone out when the send returns.
        QCOMPARE(r.wire().size(), qMin(at + chunk, total));
        // The encoder counts as inside the message until the send that brings its last byte.
        QCOMPARE(r.encoder.insideSysex(), at + chunk < total);
    }
    QVERIFY(r.wire() == message);
    for (const Emitted& e : r.events)
        QVERIFY(e.bytes.size() > 0 && std::size_t(e.bytes.size()) <= kSysexPieceSize);
    // No 0xF0 or 0xF7 of the encoder's own may reach the wire.
    QCOMPARE(r.wire().count(char(0xF0)), 1);
    QCOMPARE(r.wire().count(char(0xF7)), 1);
}

// A real-time byte may come in the middle of System Exclusive. The data before it must be emitted
// first, and the message then goes on after it without a new 0xF0.
void tst_AlsaCodec::realTimeKeepsWireOrderInsideSysex()
{
    const QByteArray stream("\xF0\x7E\x01\xF8\x02\x03\xFE\xF7\xFA", 9);
    Recorder r;
    QCOMPARE(r.send(stream), 0u);
    QCOMPARE(r.wire().toHex(' '), stream.toHex(' '));
    QList<int> types;
    for (const Emitted& e : r.events)
        types << e.type;
    // F0 7E 01, then F8, then 02 03, then FE, then F7, then FA: each real-time byte splits the
    // message, which makes three System Exclusive events out of one.
    QCOMPARE(types, (QList<int>{SND_SEQ_EVENT_SYSEX, SND_SEQ_EVENT_CLOCK, SND_SEQ_EVENT_SYSEX,
                                SND_SEQ_EVENT_SENSING, SND_SEQ_EVENT_SYSEX, SND_SEQ_EVENT_START}));
}

void tst_AlsaCodec::abandonEndsSysexOnTheWire()
{
    {
        Recorder r;
        QCOMPARE(r.send(QByteArray("\xF0\x43\x10\x4C", 4)), 0u);
        // Four bytes are already out, so abandoning has to send an 0xF7, or the receiver would
        // still be waiting for the end.
        QCOMPARE(r.abandon(), 0u);
        QCOMPARE(r.wire().toHex(' '), QByteArray("\xF0\x43\x10\x4C\xF7", 5).toHex(' '));
        // The message is over: its remaining data bytes are not a message of their own.
        QCOMPARE(r.send(QByteArray("\x01\x02\xF7\x90\x3C\x40", 6)), 0u);
        QCOMPARE(r.wire().toHex(' '), QByteArray("\xF0\x43\x10\x4C\xF7\x90\x3C\x40", 8).toHex(' '));
    }
    {
        // Nothing of the message went out yet, or it is complete: nothing to end.
        Recorder r;
        // The System Exclusive message is complete, and the note on that follows has only its
        // status and first data byte, which the encoder still holds back.
        QCOMPARE(r.send(QByteArray("\xF0\x01\xF7\x90\x3C", 5)), 0u);
        QCOMPARE(r.abandon(), 0u);
        // The 0x40 would have completed the note. Nothing comes out, so abandon() has dropped both
        // the held bytes and the running status.
        QCOMPARE(r.send(QByteArray("\x40", 1)), 0u);
        QCOMPARE(r.wire().toHex(' '), QByteArray("\xF0\x01\xF7", 3).toHex(' '));
    }
}

void tst_AlsaCodec::emitFailureStopsEncoding()
{
    Recorder r;
    r.failAt = 2;
    // 1000 bytes would need four pieces of 256. The second emit fails, its code comes back to the
    // caller, and the remaining pieces are never emitted.
    QCOMPARE(r.send(sysexOfSize(1000)), MIDIERR_NOTREADY);
    QCOMPARE(r.events.size(), 2);
}

void tst_AlsaCodec::decoderSkipsNonMidiAndExpandsCompoundEvents()
{
    AlsaDecoder decoder;
    QVERIFY(decoder.isValid());
    std::vector<std::uint8_t> out;

    snd_seq_event_t event;
    // The event is a plain C struct with undefined contents until it is cleared.
    snd_seq_ev_clear(&event);
    event.type = SND_SEQ_EVENT_PORT_START;
    QCOMPARE(decoder.decode(event, out), std::size_t(0));
    event.type = SND_SEQ_EVENT_ECHO;
    QCOMPARE(decoder.decode(event, out), std::size_t(0));
    QVERIFY(out.empty());

    // A 14-bit controller from a program comes as its two control changes.
    snd_seq_ev_clear(&event);
    event.type = SND_SEQ_EVENT_CONTROL14;
    event.data.control.channel = 2;
    event.data.control.param = 7;
    // The value holds two 7-bit halves: 0x12 * 128 + 0x34 = 2356.
    event.data.control.value = (0x12 << 7) | 0x34;
    QCOMPARE(decoder.decode(event, out), std::size_t(6));
    // Controller 7 carries the high half, and 7 + 32 = 39 (0x27) the low half. Channel 2 gives
    // status 0xB2, which is repeated for the second message instead of relying on running status.
    const std::vector<std::uint8_t> expected{0xB2, 0x07, 0x12, 0xB2, 0x27, 0x34};
    QCOMPARE(out, expected);
}

// Runs the tests under a QCoreApplication, so no display is needed. The .moc include after it is
// required because the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(tst_AlsaCodec)
#include "tst_alsa_codec.moc"
