// Entry texts: how a port's number and name are written into one text and read back, and the
// order of the map that holds them.

#include "ports/PortEntryText_p.h"
#include "ports/TSystemMIDIMap.h"

#include <QtTest>

using namespace tq3::ports;

// Checks the text that joins a port's number and name, and the UUID-keyed map that holds such
// texts. One table starts from an index and a name, builds the text with portEntryText and reads
// it back; the other feeds given texts straight to the same two readers, entryPortNumber and
// entryPortName. The map test shares nothing with them and looks only at key order and copying.
class tst_EntryText : public QObject
{
    Q_OBJECT

private slots:
    void buildAndRead_data();
    void buildAndRead();
    void readForeignTexts_data();
    void readForeignTexts();
    void mapOrder();
};

void tst_EntryText::buildAndRead_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("portName");
    QTest::addColumn<QString>("entryText");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("name");

    QTest::newRow("first device") << 0 << "USB MIDI<[Inp]>"
                                  << "1;USB MIDI<[Inp]>" << 1 << "USB MIDI<[Inp]>";
    QTest::newRow("tenth device") << 9 << "X<[Inp]>"
                                  << "10;X<[Inp]>" << 10 << "X<[Inp]>";
    QTest::newRow("two digits") << 11 << "Port B<[Out]>"
                                << "12;Port B<[Out]>" << 12 << "Port B<[Out]>";
    QTest::newRow("empty name") << 2 << ""
                                << "3;" << 3 << "";
    // The name ends at the next semicolon, so "1;A;B<[Inp]>" reads back as "A" and the marker is
    // lost with the rest.
    QTest::newRow("semicolon in name") << 0 << "A;B<[Inp]>"
                                       << "1;A;B<[Inp]>" << 1 << "A";
    // Empty parts are skipped: in "1;;X<[Inp]>" the name is the first non-empty part after the
    // number.
    QTest::newRow("leading semicolon") << 0 << ";X<[Inp]>"
                                       << "1;;X<[Inp]>" << 1 << "X<[Inp]>";
    QTest::newRow("only semicolons") << 4 << ";;"
                                     << "5;;;" << 5 << "";
    // Chained QString::arg calls would take the name's own %1 for a placeholder; the name must
    // come through untouched.
    QTest::newRow("percent and digits") << 0 << "%1 %2 50%<[Out]>"
                                        << "1;%1 %2 50%<[Out]>" << 1 << "%1 %2 50%<[Out]>";
    QTest::newRow("digits first") << 6 << "42 Keys<[Inp]>"
                                  << "7;42 Keys<[Inp]>" << 7 << "42 Keys<[Inp]>";
}

void tst_EntryText::buildAndRead()
{
    QFETCH(int, index);
    QFETCH(QString, portName);
    QFETCH(QString, entryText);
    QFETCH(int, number);
    QFETCH(QString, name);

    const QString built = portEntryText(index, portName);
    QCOMPARE(built, entryText);
    QCOMPARE(entryPortNumber(built), number);
    QCOMPARE(entryPortName(built), name);
}

void tst_EntryText::readForeignTexts_data()
{
    // Texts the system does not write itself, as a hand-edited map might hold them.
    QTest::addColumn<QString>("entryText");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("name");

    QTest::newRow("empty") << "" << 0 << "";
    QTest::newRow("no number") << "Synth;X<[Inp]>" << 0 << "X<[Inp]>";
    QTest::newRow("no separator") << "7" << 7 << "";
    // The number is the first non-empty part, here 3, not the empty text before the first
    // semicolon.
    QTest::newRow("leading separator") << ";3;N" << 3 << "N";
    QTest::newRow("signed number") << "-2;N" << -2 << "N";
}

void tst_EntryText::readForeignTexts()
{
    QFETCH(QString, entryText);
    QFETCH(int, number);
    QFETCH(QString, name);

    QCOMPARE(entryPortNumber(entryText), number);
    QCOMPARE(entryPortName(entryText), name);
}

void tst_EntryText::mapOrder()
{
    // Ascending UUID order, which for the system's own UUIDs is the order of their texts; the
    // null UUID comes first.
    TSystemMIDIMap map;
    QStringList texts;
    for (int i = 0; i < 20; ++i) {
        const QUuid id = QUuid::createUuid();
        map[id] = QString::number(i);
        texts.append(id.toString());
    }
    // Inserted last, yet expected at the front, so insertion order cannot pass for key order.
    map[QUuid()] = QStringLiteral("null");
    texts.sort();
    QCOMPARE(map.begin().key(), QUuid());
    QStringList order;
    // Starts after the null key, whose text is not in the sorted list.
    for (auto it = std::next(map.begin()); it != map.end(); ++it)
        order.append(it.key().toString());
    QCOMPARE(order, texts);

    // The copy must keep its 21 entries, 20 random and the null one, when the original is cleared.
    const TSystemMIDIMap copy = map;
    map.clear();
    QCOMPARE(copy.size(), 21);
    QVERIFY(copy.find(QUuid::createUuid()) == copy.end());
}

QTEST_GUILESS_MAIN(tst_EntryText)
#include "tst_entrytext.moc"
