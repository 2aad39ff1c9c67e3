#include "TestTransport.h"
#include "win32api/Win32Api_p.h"

#include <QTest>

namespace {

// Opens the event of that name if one exists (a named event that exists is opened, not made).
HANDLE openByName(const QString& name)
{
    return CreateEventW(nullptr, FALSE, FALSE, reinterpret_cast<LPCWSTR>(name.utf16()));
}

QString eventName(int n)
{
    QString name = QStringLiteral("tq3.framework.transport - (%1) - ").arg(n);
#ifdef _WIN32
    name += QString::number(QCoreApplication::applicationPid()); // the system's names are shared
#endif
    return name;
}

// Whether two handles reach one event (on Windows, opening a name gives a handle of its own):
// setting it through one is seen through the other.
bool sameEvent(HANDLE a, HANDLE b)
{
    WaitForSingleObject(b, 0); // automatic reset: this clears it
    SetEvent(a);
    return WaitForSingleObject(b, 0) == WAIT_OBJECT_0;
}

} // namespace

// Its own process: the numbers count every transport that the process has made.
class tst_EventNames : public QObject
{
    Q_OBJECT

private slots:
    void transportsAreNumberedFromOneAndNeverReused()
    {
        auto* first = new TestTransport;
        auto* second = new TestTransport;

        const QList<QPair<TestTransport*, int>> live{{first, 1}, {second, 2}};
        for (const auto& [t, n] : live) {
            HANDLE h = openByName(eventName(n));
            QVERIFY(sameEvent(h, t->event()));
            CloseHandle(h);
        }
        // The blank at the end belongs to the name.
        HANDLE trimmed = openByName(eventName(1).chopped(1));
        QVERIFY(!sameEvent(trimmed, first->event()));
        CloseHandle(trimmed);

        first->Release();
        second->Release();
        auto* third = new TestTransport;
        HANDLE h3 = openByName(eventName(3));
        QVERIFY(sameEvent(h3, third->event()));
        CloseHandle(h3);
        // Ended transports closed their events; nothing answers to their names any more.
        HANDLE h1 = openByName(eventName(1));
        QCOMPARE(WaitForSingleObject(h1, 0), WAIT_TIMEOUT); // a new event, created clear
        QVERIFY(!sameEvent(h1, third->event()));
        CloseHandle(h1);
        third->Release();
    }
};

QTEST_GUILESS_MAIN(tst_EventNames)
#include "tst_eventnames.moc"
