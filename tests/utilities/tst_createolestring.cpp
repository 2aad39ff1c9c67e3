/*
 * Checks that CreateOLEString turns a QString into a terminated wide string in a block of the COM
 * task allocator, to be freed with CoTaskMemFree. On Windows the allocator is asked whether the
 * block is its own; elsewhere a count of live blocks shows it, and an allocation can be made to
 * fail.
 */
#include "utilities/CreateOLEString.h"
#include "win32api/Win32Api_p.h"

#include <QTest>

#ifdef _WIN32
#include <objbase.h>

// The system's task allocator cannot be made to fail; it can say whether a block is its own.
bool fromTaskAllocator(void* block)
{
    IMalloc* malloc = nullptr;
    if (CoGetMalloc(1, &malloc) != S_OK)
        return false;
    // DidAlloc can also answer that it does not know, so only 1 counts as owned.
    const bool own = malloc->DidAlloc(block) == 1;
    malloc->Release();
    return own;
}
#else
#include "platform/win32/Win32Faults_p.h"
#endif

class tst_CreateOLEString : public QObject
{
    Q_OBJECT

private slots:
#ifndef _WIN32
    void cleanup() { tq3::faults::reset(); }
#endif

    void copiesTextWithATerminator_data()
    {
        QTest::addColumn<QString>("text");
        // Even a null QString must give a block, holding just the terminator.
        QTest::newRow("empty") << QString();
        QTest::newRow("ascii") << QStringLiteral("tq3.framework.transport - (1) - ");
        QTest::newRow("accents") << QStringLiteral("Synthé Ünit 2");
        // The clef takes two UTF-16 units, so size() is 12 and the terminator belongs at index 12.
        QTest::newRow("outside the BMP") << QString::fromUtf8("MIDI \xF0\x9D\x84\x9E clef");
    }

    void copiesTextWithATerminator()
    {
        QFETCH(QString, text);
#ifdef _WIN32
        WCHAR* wide = CreateOLEString(text);
        QVERIFY(wide);
        QVERIFY(fromTaskAllocator(wide));
#else
        const long live = tq3::faults::taskMemBlocksLive();
        WCHAR* wide = CreateOLEString(text);
        QVERIFY(wide);
        QCOMPARE(tq3::faults::taskMemBlocksLive(), live + 1); // from the task allocator
#endif
        QCOMPARE(fromOLEString(wide), text);
        QCOMPARE(wide[text.size()], WCHAR(0));
        CoTaskMemFree(wide);
#ifndef _WIN32
        QCOMPARE(tq3::faults::taskMemBlocksLive(), live);
#endif
    }

#ifndef _WIN32
    void failedAllocationGivesNull()
    {
        tq3::faults::failNth(tq3::faults::Call::CoTaskMemAlloc, 1);
        QCOMPARE(CreateOLEString(QStringLiteral("port")), nullptr);
    }
#endif
};

QTEST_GUILESS_MAIN(tst_CreateOLEString)
#include "tst_createolestring.moc"
