// Cutting byte streams into messages for sending, .syx files, and the receive filter.

#include "MidiStream.h"

#include <QTest>

using namespace tq3midi;

namespace {

// Messages as "903C64|803C40", to compare whole results at a glance.
QString joined(const QList<QByteArray>& messages)
{
    // An empty list joins to an empty string, so rows that expect a refusal can give "" as their
    // messages.
    QStringList parts;
    for (const QByteArray& message : messages)
        parts << QString::fromLatin1(message.toHex().toUpper());
    return parts.join(u'|');
}

} // namespace

// Qt Test runs each test slot once per row that its _data partner adds. QFETCH looks a column up
// by name and type, so both must match the addColumn calls.
class tst_MidiStream : public QObject
{
    Q_OBJECT

private slots:
    void splits_data();
    void splits();
    void rejectsMalformedStreams_data();
    void rejectsMalformedStreams();
    void syxFiles_data();
    void syxFiles();
    void receiveFilter_data();
    void receiveFilter();
};

void tst_MidiStream::splits_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("messages");
    // fromHex skips characters that are not hex digits, so a typing slip in a row changes the
    // bytes without an error.
    const auto row = [](const char* name, const char* hex, const char* messages) {
        QTest::newRow(name) << QByteArray::fromHex(hex) << QString::fromLatin1(messages);
    };
    row("two notes", "903C64803C40", "903C64|803C40");
    // 3E 64 has no status of its own and takes the 90 before it. The third note brings its own 90,
    // which must not be doubled.
    row("running status is written out", "903C643E64403C", "903C64|903E64|90403C");
    row("two-byte running status", "C00506", "C005|C006");
    // F8 stands between the two notes and leaves 90 in force, so 3E 64 still becomes 903E64.
    row("real-time keeps running status", "903C64F83E64", "903C64|F8|903E64");
    // F8 is whole as soon as it is read, while the note around it still lacks two bytes; hence the
    // order F8, then 903C64.
    row("real-time inside a channel message goes first", "90F83C64", "F8|903C64");
    row("real-time inside sysex goes first", "F001F802F7", "F8|F00102F7");
    row("several sysex", "F00102F7F00304F7", "F00102F7|F00304F7");
    // F3 takes one data byte and F6 none, so F303F6 is two messages.
    row("system common between", "F00102F7F303F6", "F00102F7|F303|F6");
    row("song position", "F20001", "F20001");
    row("undefined one-byte status", "F4F5F9FD", "F4|F5|F9|FD");
    row("empty sysex", "F0F7", "F0F7");
}

void tst_MidiStream::splits()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, messages);
    const SplitResult result = splitMessages(bytes);
    // Checked before the messages, so that a failing row prints the splitter's own error text.
    QVERIFY2(result.ok(), qPrintable(result.error));
    QCOMPARE(joined(result.messages), messages);
}

void tst_MidiStream::rejectsMalformedStreams_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("offset");
    QTest::addColumn<QString>("error");
    const auto row = [](const char* name, const char* hex, int offset, const char* error) {
        QTest::newRow(name) << QByteArray::fromHex(hex) << offset << QString::fromLatin1(error);
    };
    row("data without status", "3C64", 0, "data byte 0x3C at offset 0 follows no status byte");
    // F3 at offset 3 takes 01 and cancels the 90 from offset 0. The 40 at offset 5 then belongs to
    // nothing.
    row("system common ends running status", "903C64F30140", 5,
        "data byte 0x40 at offset 5 follows no status byte");
    row("sysex ends running status", "903C64F001F73C40", 6,
        "data byte 0x3C at offset 6 follows no status byte");
    // The offset is where the unfinished message starts, not where the stream ends: F8 is at 0,
    // the note at 1.
    row("cut short at the end", "F8903C", 1, "message at offset 1 is cut short: 2 of its 3 bytes");
    // Two offsets are at play: the result reports 0, the start of the broken note, and the text
    // also names 2, where 80 interrupts it.
    row("cut short by a status", "903C803C40", 0,
        "message at offset 0 is cut short by status 0x80 at offset 2");
    row("sysex without end", "F00102", 0, "System Exclusive message at offset 0 has no end (0xF7)");
    row("end without start", "F7", 0,
        "end of System Exclusive (0xF7) at offset 0 without its start (0xF0)");
    // Unlike a real-time byte, a channel status inside System Exclusive is an error, reported at
    // the F0 that began the message.
    row("sysex interrupted", "F0019002F7", 0,
        "System Exclusive message at offset 0 ends without F7: status 0x90 at offset 2 cuts it "
        "off");
    row("second F7", "F001F7F7", 3,
        "end of System Exclusive (0xF7) at offset 3 without its start (0xF0)");
}

void tst_MidiStream::rejectsMalformedStreams()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, offset);
    QFETCH(QString, error);
    const SplitResult result = splitMessages(bytes);
    QCOMPARE(result.error, error);
    QCOMPARE(result.offset, qsizetype(offset));
    // This holds even when whole messages come before the fault: 903C64F30140 has two of them
    // ahead of offset 5, and neither is returned.
    QVERIFY2(result.messages.isEmpty(), "a malformed stream must send nothing");
}

void tst_MidiStream::syxFiles_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("messages"); // empty when refused
    QTest::addColumn<QString>("error");
    QTest::newRow("one message") << QByteArray::fromHex("F07E7F0601F7") << "F07E7F0601F7"
                                 << "";
    // Only the start of the file has to be F0; a channel message between two System Exclusive ones
    // is accepted and kept in its place.
    QTest::newRow("several, with a program change")
        << QByteArray::fromHex("F0410102F7C005F0410304F7") << "F0410102F7|C005|F0410304F7"
        << "";
    // The length 14 is given because the header contains zero bytes; without it the QByteArray
    // would end after "MThd". The same goes for the 16 bytes of the RIFF row.
    QTest::newRow("standard MIDI file")
        << QByteArray("MThd\0\0\0\x06\0\x01\0\x01\x01\xE0", 14) << ""
        << "this is a Standard MIDI File, not System Exclusive data; play it with a sequencer "
           "such as aplaymidi";
    QTest::newRow("RIFF MIDI file") << QByteArray("RIFF\x20\0\0\0RMIDdata", 16) << ""
                                    << "this is a Standard MIDI File, not System Exclusive data; "
                                       "play it with a sequencer such as aplaymidi";
    QTest::newRow("empty") << QByteArray() << ""
                           << "the file is empty";
    QTest::newRow("text file") << QByteArray("F0 7E 7F\n") << ""
                               << "not System Exclusive data: the first byte is 0x46, not 0xF0";
    // The F7 at offset 3 leaves no running status, so the first padding zero, at offset 4, makes
    // the whole file refused.
    QTest::newRow("trailing padding") << QByteArray::fromHex("F00102F70000") << ""
                                      << "data byte 0x00 at offset 4 follows no status byte";
    // The first message, offsets 0 to 3, is complete, but it is not returned either: a file is
    // taken whole or not at all.
    QTest::newRow("truncated") << QByteArray::fromHex("F00102F7F00304") << ""
                               << "System Exclusive message at offset 4 has no end (0xF7)";
}

void tst_MidiStream::syxFiles()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, messages);
    QFETCH(QString, error);
    const SplitResult result = parseSyx(content);
    QCOMPARE(result.error, error);
    QCOMPARE(joined(result.messages), messages);
}

void tst_MidiStream::receiveFilter_data()
{
    QTest::addColumn<QByteArray>("delivered");
    QTest::addColumn<bool>("keepClock");
    QTest::addColumn<bool>("keepActiveSensing");
    QTest::addColumn<QByteArray>("kept");
    const auto row = [](const char* name, const char* delivered, bool clock, bool sensing,
                        const char* kept) {
        QTest::newRow(name) << QByteArray::fromHex(delivered) << clock << sensing
                            << QByteArray::fromHex(kept);
    };
    // The delivery is a four-byte word. A note on has three bytes, so the last zero is padding; a
    // program change has two and loses two zeros.
    row("note word loses its padding", "903C6400", false, false, "903C64");
    row("program change word", "C0050000", false, false, "C005");
    row("note without padding", "903C64", false, false, "903C64");
    row("clock word dropped", "F8000000", false, false, "");
    row("clock word kept with -c", "F8000000", true, false, "F8");
    // The two switches are independent: keeping the clock does not keep active sensing.
    row("active sensing dropped", "FE", true, false, "");
    row("active sensing kept with -a", "FE000000", false, true, "FE");
    row("start is not filtered", "FA000000", false, false, "FA");
    row("sysex untouched", "F07E7F0601F7", false, false, "F07E7F0601F7");
    // Each real-time byte inside the dump brings three padding zeros. F8 000000 and FE 000000 both
    // go, and 01 and 02 become neighbours again.
    row("words in sysex dropped", "F001F8000000FE00000002F7", false, false, "F00102F7");
    row("clock in sysex kept, padding not", "F001F8000000FE00000002F7", true, false, "F001F802F7");
    row("both in sysex kept", "F001F8000000FE00000002F7", true, true, "F001F8FE02F7");
    // Four zeros follow F8 here: three are its padding and the fourth is data of the dump, which
    // must survive. Removing every zero after a real-time byte would damage the dump.
    row("zero data after a word stays", "F001F80000000002F7", false, false, "F0010002F7");
    row("zero data before a word stays", "F00100F800000002F7", false, false, "F0010002F7");
}

void tst_MidiStream::receiveFilter()
{
    QFETCH(QByteArray, delivered);
    QFETCH(bool, keepClock);
    QFETCH(bool, keepActiveSensing);
    QFETCH(QByteArray, kept);
    // Initialised by position, clock first and active sensing second; swapping the two would still
    // compile.
    const ReceiveFilter filter{keepClock, keepActiveSensing};
    QCOMPARE(filter.apply(delivered).toHex(' '), kept.toHex(' '));
}

// The guiless main creates a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(tst_MidiStream)
#include "tst_midistream.moc"
