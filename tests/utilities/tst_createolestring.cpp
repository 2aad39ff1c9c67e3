#include "os/Win32Api_p.h"
#include "utilities/CreateOLEString.h"

#include "platform/win32/Win32Faults_p.h"

#include <QTest>

class tst_CreateOLEString : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { tq3::faults::reset(); }

    void copiesTextWithATerminator_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("ascii") << QStringLiteral("tq3.framework.transport - (1) - ");
        QTest::newRow("accents") << QStringLiteral("Synthé Ünit 2");
        QTest::newRow("outside the BMP") << QString::fromUtf8("MIDI \xF0\x9D\x84\x9E clef");
    }

    void copiesTextWithATerminator()
    {
        QFETCH(QString, text);
        const long live = tq3::faults::taskMemBlocksLive();
        WCHAR* wide = CreateOLEString(text);
        QVERIFY(wide);
        QCOMPARE(tq3::faults::taskMemBlocksLive(), live + 1); // from the task allocator
        QCOMPARE(fromOLEString(wide), text);
        QCOMPARE(wide[text.size()], u'\0');
        CoTaskMemFree(wide);
        QCOMPARE(tq3::faults::taskMemBlocksLive(), live);
    }

    void failedAllocationGivesNull()
    {
        tq3::faults::failNth(tq3::faults::Call::CoTaskMemAlloc, 1);
        QCOMPARE(CreateOLEString(QStringLiteral("port")), nullptr);
    }
};

QTEST_GUILESS_MAIN(tst_CreateOLEString)
#include "tst_createolestring.moc"
