// The one home of a status byte's message length and of the device-name cut, which every layer
// uses.

#include "midi/MidiMessage.h"

#include <QTest>

// Checks two pure functions by table: each _data slot fills rows that the slot of the same name
// reads back with QFETCH, one call per row. The first table maps a status byte to the length of
// its whole message, the second a device name to its shortened form.
class tst_MidiMessage : public QObject
{
    Q_OBJECT

private slots:
    void shortMessageLength_data();
    void shortMessageLength();
    void cutKeepsSurrogatePairs_data();
    void cutKeepsSurrogatePairs();
};

void tst_MidiMessage::shortMessageLength_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("length");
    // Zero stands for bytes that give no fixed length: a data byte, which is no status at all, and
    // F0 and F7, which delimit a message of variable length.
    QTest::newRow("data byte") << 0x45 << 0;
    QTest::newRow("note off") << 0x80 << 3;
    // The low four bits hold the channel and must not affect the length: 9F gives 3 just as 90
    // would.
    QTest::newRow("note on, channel 16") << 0x9F << 3;
    QTest::newRow("poly pressure") << 0xA0 << 3;
    QTest::newRow("control change") << 0xB3 << 3;
    QTest::newRow("program change") << 0xC0 << 2;
    QTest::newRow("channel pressure") << 0xDF << 2;
    QTest::newRow("pitch bend") << 0xE0 << 3;
    QTest::newRow("System Exclusive start") << 0xF0 << 0;
    QTest::newRow("time code quarter frame") << 0xF1 << 2;
    QTest::newRow("song position") << 0xF2 << 3;
    QTest::newRow("song select") << 0xF3 << 2;
    QTest::newRow("undefined F4") << 0xF4 << 1;
    QTest::newRow("tune request") << 0xF6 << 1;
    QTest::newRow("System Exclusive end") << 0xF7 << 0;
    QTest::newRow("clock") << 0xF8 << 1;
    QTest::newRow("reset") << 0xFF << 1;
}

void tst_MidiMessage::shortMessageLength()
{
    QFETCH(int, status);
    QFETCH(int, length);
    QCOMPARE(tq3::shortMessageLength(static_cast<std::uint8_t>(status)), length);
}

void tst_MidiMessage::cutKeepsSurrogatePairs_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("cut");
    const QString clef = QString::fromUtf8("\xF0\x9D\x84\x9E"); // U+1D11E, two UTF-16 units
    const QString thirty = QString(30, QLatin1Char('a'));
    // 30 letters and the pair make 32 units. A plain cut at 31 would keep half of the pair, so the
    // whole pair goes and 30 units remain.
    QTest::newRow("pair across the limit") << thirty + clef << thirty;
    // 29 letters and the pair make exactly 31 units, so the pair stays and only "bc" is dropped.
    QTest::newRow("pair inside the limit")
        << QString(29, QLatin1Char('a')) + clef + "bc" << QString(29, QLatin1Char('a')) + clef;
    QTest::newRow("short name unchanged") << clef + "x" << clef + "x";
    // The limit counts UTF-16 units, not UTF-8 bytes: ü takes two bytes in UTF-8, yet 31 of the 40
    // are kept.
    QTest::newRow("umlauts count as one unit")
        << QString(40, QChar(0x00FC)) << QString(31, QChar(0x00FC));
}

void tst_MidiMessage::cutKeepsSurrogatePairs()
{
    QFETCH(QString, name);
    QFETCH(QString, cut);
    QCOMPARE(tq3::cutDeviceName(name), cut);
}

QTEST_GUILESS_MAIN(tst_MidiMessage)
#include "tst_midimessage.moc"
