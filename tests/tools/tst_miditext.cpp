// Hex input, hex dumps, the decoded view and the escaping of outside text.

#include "MidiText.h"
#include "Progress.h"

#include <QRegularExpression>
#include <QTest>

using namespace tq3midi;

class tst_MidiText : public QObject
{
    Q_OBJECT

private slots:
    void parseHexAccepts_data();
    void parseHexAccepts();
    void parseHexRejects_data();
    void parseHexRejects();
    void hexDumpBreaksAtStatusBytes_data();
    void hexDumpBreaksAtStatusBytes();
    void decodes_data();
    void decodes();
    void longSysexIsShortenedUnlessFull();
    void identityReply_data();
    void identityReply();
    void printableEscapesTerminalControls_data();
    void printableEscapesTerminalControls();
    void lossTextGroupsDigits_data();
    void lossTextGroupsDigits();
    void progressLineFitsAndClamps_data();
    void progressLineFitsAndClamps();
};

void tst_MidiText::parseHexAccepts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    // The accepting rows down to the mixed one spell these same six bytes, so they differ in
    // notation only.
    const QByteArray identity = QByteArray::fromHex("F07E7F0601F7");
    QTest::newRow("spaced pairs") << "F0 7E 7F 06 01 F7" << identity;
    QTest::newRow("run together, lower case") << "f07e7f0601f7" << identity;
    QTest::newRow("0x and commas") << "0xF0,0x7E, 0x7F,0x06 0x01,0xf7" << identity;
    QTest::newRow("tabs and new lines") << "\tF0 7E\n7F 06\r\n01 F7 " << identity;
    // A run of digits is cut into pairs from its start: 7F0601 gives 7F, 06 and 01.
    QTest::newRow("mixed run and pairs") << "F07E 7F0601 F7" << identity;
    // A separator ends a byte, so "9 0" is 09 and 00, not 90.
    QTest::newRow("lone digit") << "9 0" << QByteArray::fromHex("0900");
    QTest::newRow("0x with one digit") << "0x7" << QByteArray::fromHex("07");
}

void tst_MidiText::parseHexAccepts()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    const HexParse result = parseHex(text);
    QVERIFY2(result.ok(), qPrintable(result.error));
    QCOMPARE(result.bytes.toHex(' '), bytes.toHex(' '));
}

void tst_MidiText::parseHexRejects_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");
    QTest::newRow("empty") << ""
                           << "no hex bytes given";
    QTest::newRow("separators only") << " , ,\t"
                                     << "no hex bytes given";
    // Positions count characters from 1, spaces included: in "F0 7G" the G is the fifth.
    QTest::newRow("bad digit names its position") << "F0 7G"
                                                  << "'G' at position 5 is not a hex digit";
    // One digit alone is a byte, but a longer odd run is refused, since it cannot be cut into
    // pairs. The position is that of the run's first digit, here 1.
    QTest::newRow("odd run") << "F07E7"
                             << "'F07E7' at position 1 has an odd number of hex digits";
    // The prefix stands for a single byte, so three digits after it are too many, and the error
    // quotes the whole token from position 4.
    QTest::newRow("0x too wide") << "F0 0x123"
                                 << "'0x123' at position 4 is more than one byte";
    QTest::newRow("0x alone") << "F0 0x"
                              << "'0x' at position 4 has no hex digits";
    QTest::newRow("minus sign") << "-1"
                                << "'-' at position 1 is not a hex digit";
    // The C++ escape \x1b stops at the bracket, which is no hex digit, so the input holds one ESC
    // character at position 3. The error must show it as four visible characters.
    QTest::newRow("escape sequence is shown, not sent to the terminal")
        << "F0\x1b[2J"
        << "'\\x1b' at position 3 is not a hex digit";
}

void tst_MidiText::parseHexRejects()
{
    QFETCH(QString, text);
    QFETCH(QString, error);
    const HexParse result = parseHex(text);
    QCOMPARE(result.error, error);
    // Nothing parsed before the fault is handed out: "F0 7G" does not yield F0.
    QVERIFY(result.bytes.isEmpty());
}

void tst_MidiText::hexDumpBreaksAtStatusBytes_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("dump");
    QTest::newRow("note on") << QByteArray::fromHex("903C64") << "90 3C 64\n";
    // The dump begins a new line at 80 because the note before it is complete.
    QTest::newRow("two messages in one chunk")
        << QByteArray::fromHex("903C64803C40") << "90 3C 64\n80 3C 40\n";
    // F7 has its high bit set like a status byte, yet it closes the message and stays on the
    // message's line.
    QTest::newRow("sysex ends on its own line")
        << QByteArray::fromHex("F07E7F0601F7") << "F0 7E 7F 06 01 F7\n";
    // F8 breaks the line only outside System Exclusive: here it stays inline, while in the next
    // row, after a finished note, it gets a line of its own.
    QTest::newRow("real-time inside sysex stays inline")
        << QByteArray::fromHex("F001F802F7") << "F0 01 F8 02 F7\n";
    QTest::newRow("real-time after a note") << QByteArray::fromHex("903C64F8") << "90 3C 64\nF8\n";
    QTest::newRow("upper case") << QByteArray::fromHex("F00A7BF7") << "F0 0A 7B F7\n";
}

void tst_MidiText::hexDumpBreaksAtStatusBytes()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, dump);
    QCOMPARE(hexDump(message), dump);
}

void tst_MidiText::decodes_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("line");
    // The hex doubles as the row's name, so a failure shows which message it was; each hex string
    // should therefore appear once.
    const auto row = [](const char* hex, const char* line) {
        QTest::newRow(hex) << QByteArray::fromHex(hex) << QString::fromLatin1(line);
    };
    // Channels are shown as they are coded, from 0: the low half of 90 is 0 and that of 8F is 15.
    row("903C64", "Note on                 0, note 60, velocity 100");
    row("8F3C40", "Note off               15, note 60, velocity 64");
    row("A13C03", "Polyphonic aftertouch   1, note 60, value 3");
    row("B00764", "Control change          0, controller 7, value 100");
    row("C905", "Program change          9, program 5");
    row("D003", "Channel aftertouch      0, value 3");
    // Pitch bend is 14 bits, low seven first, shown relative to the centre 8192. 00 40 is 64 * 128
    // = 8192, shown as 0; 7F 7F is 16383, shown as 8191.
    row("E00000", "Pitch bend              0, value -8192");
    row("E00040", "Pitch bend              0, value 0");
    row("E07F7F", "Pitch bend              0, value 8191");
    // One data byte carries two fields: of 35, the high half gives type 3 and the low half value
    // 5.
    row("F135", "MTC quarter frame          type 3, value 5");
    row("F27F7F", "Song position pointer      value 16383");
    row("F303", "Song select                value 3");
    row("F6", "Tune request");
    row("F8", "Clock");
    row("FA", "Start");
    row("FB", "Continue");
    row("FC", "Stop");
    row("FE", "Active sensing");
    row("FF", "System reset");
    row("F4", "Undefined                  F4");
    // Three ways to be invalid: too few data bytes, a status byte where data is due, and no status
    // byte at the start.
    row("903C", "Invalid                    90 3C");
    row("903C90", "Invalid                    90 3C 90");
    row("3C64", "Invalid                    3C 64");
    // Bytes after a complete message do not make it invalid; they are shown behind it.
    row("903C6400", "Note on                 0, note 60, velocity 100 (then 00)");
    // The byte count includes the F0 and the F7.
    row("F041F7", "System exclusive           3 bytes, manufacturer 41 (Roland): F0 41 F7");
    // A first manufacturer byte of 00 means that the ID has three bytes, so 00 20 33 is read as
    // one number.
    row("F000203301F7", "System exclusive           6 bytes, manufacturer 00 20 33 (Access): "
                        "F0 00 20 33 01 F7");
    // An ID without a known name is shown as its number alone, with no parentheses.
    row("F0661234F7", "System exclusive           5 bytes, manufacturer 66: F0 66 12 34 F7");
    row("F07E7F0601F7", "System exclusive           6 bytes, manufacturer 7E (universal "
                        "non-real-time), identity request: F0 7E 7F 06 01 F7");
}

void tst_MidiText::decodes()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, line);
    QCOMPARE(decodeMessage(message, false), line);
}

void tst_MidiText::longSysexIsShortenedUnlessFull()
{
    QByteArray dump = QByteArray::fromHex("F07D1002");
    // The mask keeps the filler below 80, so that no byte of it is a status. The last one is 999 &
    // 7F = 67, which is why the shortened tail reads 65 66 67 F7.
    for (int i = 0; i < 1000; ++i)
        dump.append(char(i & 0x7F));
    dump.append(char(0xF7));

    // 4 header bytes, 1000 of filler and the F7 make the 1005 bytes. The count is that of the
    // whole message, however little of it is shown.
    const QString shortened = decodeMessage(dump, false);
    QVERIFY(shortened.startsWith("System exclusive           1005 bytes, manufacturer 7D "
                                 "(non-commercial): F0 7D 10 02 00 01 02"));
    QVERIFY(shortened.endsWith(" ... 65 66 67 F7 (--full shows all)"));
    // In full, the hex alone would take 1005 * 3 - 1 = 3014 characters.
    QVERIFY(shortened.size() < 200);

    const QString full = decodeMessage(dump, true);
    QVERIFY(full.endsWith(": " + hexString(dump)));
}

void tst_MidiText::identityReply_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("text"); // empty: not an identity reply
    QTest::newRow("one-byte manufacturer")
        << QByteArray::fromHex("F07E1006027D0100020001020304F7")
        << "device 10, manufacturer 7D (non-commercial), family 0x0001, model 0x0002, "
           "version 1.2.3.4";
    // The longer manufacturer ID moves every later field by two bytes: this reply has 17 bytes,
    // the one above 15.
    QTest::newRow("three-byte manufacturer")
        << QByteArray::fromHex("F07E7F06020020330100020000000000F7")
        << "device 7F, manufacturer 00 20 33 (Access), family 0x0001, model 0x0002, "
           "version 0.0.0.0";
    // Bytes 01 02 give family 0x0201 and 03 04 give model 0x0403. The rows above have zero high
    // bytes; here both bytes count, so a swap shows.
    QTest::newRow("family and model are least significant byte first")
        << QByteArray::fromHex("F07E000602410102030401000000F7")
        << "device 00, manufacturer 41 (Roland), family 0x0201, model 0x0403, version 1.0.0.0";
    // The version has only three of its four bytes, so the message is no identity reply at all
    // rather than one with a gap.
    QTest::newRow("one byte short") << QByteArray::fromHex("F07E1006027D01000200010203F7") << "";
    QTest::newRow("identity request") << QByteArray::fromHex("F07E7F0601F7") << "";
    // The length is right, but 82 in the model field has its high bit set and cannot be data.
    QTest::newRow("status byte inside")
        << QByteArray::fromHex("F07E1006027D0100820001020304F7") << "";
}

void tst_MidiText::identityReply()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, text);
    const auto reply = parseIdentityReply(message);
    // A reply must be found exactly when the row has a text; the check below then skips the rows
    // without one.
    QCOMPARE(reply.has_value(), !text.isEmpty());
    if (reply)
        QCOMPARE(reply->text(), text);
}

void tst_MidiText::printableEscapesTerminalControls_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << "USB MIDI 1"
                           << "USB MIDI 1";
    // Only characters that could control the terminal are escaped; letters outside ASCII pass
    // unchanged.
    QTest::newRow("non-ASCII letters stay") << u"Größe Synth"_qs << u"Größe Synth"_qs;
    QTest::newRow("escape sequence") << "a\x1b[2Jb"
                                     << "a\\x1b[2Jb";
    QTest::newRow("new line") << "one\ntwo"
                              << "one\\x0atwo";
    QTest::newRow("C1 control") << u"a\u009bb"_qs << "a\\x9bb";
    QTest::newRow("right-to-left override") << u"x\u202Ey"_qs << "x\\u202ey";
}

void tst_MidiText::printableEscapesTerminalControls()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(printable(text), shown);
}

void tst_MidiText::progressLineFitsAndClamps_data()
{
    QTest::addColumn<qint64>("done");
    QTest::addColumn<int>("width");
    // The percentage is padded to three digits, so the text after it does not shift as the number
    // grows.
    QTest::addColumn<QString>("percent");
    QTest::addColumn<double>("filled"); // share of the bar, or -1 when there is no room for one
    QTest::newRow("start") << qint64(0) << 80 << "  0%" << 0.0;
    QTest::newRow("half") << qint64(32768) << 80 << " 50%" << 0.5;
    QTest::newRow("all") << qint64(65536) << 80 << "100%" << 1.0;
    // 70000 of 65536 would be 106%; both the number and the bar must stop at full.
    QTest::newRow("more than all is all") << qint64(70000) << 80 << "100%" << 1.0;
    QTest::newRow("narrow terminal drops the bar") << qint64(32768) << 30 << " 50%" << -1.0;
}

void tst_MidiText::progressLineFitsAndClamps()
{
    QFETCH(qint64, done);
    QFETCH(int, width);
    QFETCH(QString, percent);
    QFETCH(double, filled);
    const QString line = progressLine(done, 65536, 2.0, width);
    // A line longer than the terminal would wrap, and rewriting it in place would then leave
    // remains behind.
    QVERIFY2(line.size() <= width, qPrintable(line));
    QVERIFY2(line.contains(percent + "  "), qPrintable(line));
    QVERIFY2(line.contains(" of 64.0 KiB"), qPrintable(line));
    // Group 1 is the filled part of the bar and group 2 the rest. The bar has to open the line.
    const QRegularExpressionMatch bar = QRegularExpression(R"(^\[(#*)(\.*)\] )").match(line);
    // For the narrow row, filled is -1, and finding a bar is then the failure.
    QCOMPARE(bar.hasMatch(), filled >= 0);
    if (bar.hasMatch()) {
        // A bar with no cells would also match and give 0 / 0; the NaN fails the comparison below,
        // so such a bar is not accepted.
        const double share =
            double(bar.capturedLength(1)) / double(bar.capturedLength(1) + bar.capturedLength(2));
        // The bar moves in whole cells, so the share is seldom exact: half of 25 cells is 12 or
        // 13, a share of 0.48 or 0.52.
        QVERIFY2(qAbs(share - filled) < 0.05, qPrintable(line));
    }
}

void tst_MidiText::lossTextGroupsDigits_data()
{
    QTest::addColumn<qint64>("messages");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("one") << qint64(1) << qint64(65536)
                         << "lost 1 message, 65,536 bytes: the reason";
    // The two nouns are inflected separately: messages in the plural can go with a single byte.
    QTest::newRow("several, one byte")
        << qint64(2) << qint64(1) << "lost 2 messages, 1 byte: the reason";
    QTest::newRow("large") << qint64(1234) << qint64(8388610)
                           << "lost 1,234 messages, 8,388,610 bytes: the reason";
    // Zero bytes stands for an unknown size, so that part is left out instead of claiming "0
    // bytes".
    QTest::newRow("bytes not known") << qint64(3) << qint64(0) << "lost 3 messages: the reason";
}

void tst_MidiText::lossTextGroupsDigits()
{
    QFETCH(qint64, messages);
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(lossText(messages, bytes, QStringLiteral("the reason")), text);
}

QTEST_GUILESS_MAIN(tst_MidiText)
#include "tst_miditext.moc"
