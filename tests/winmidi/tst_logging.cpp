// What the library writes to Qt's log: failures and losses as warnings, the rest only when the
// application turns it on.

#include "WinMIDITestSupport.h"
#include "logging/Logging_p.h"

#include <QTest>

namespace {

struct Entry
{
    QString category;
    QtMsgType type;
    QString text;
};

// Shared by whichever threads log, so g_logMutex is held for each access; init() empties it, so a
// test sees only its own entries.
QList<Entry> g_log;
std::mutex g_logMutex;

// Replaces the handler that was there and does not call it, so a captured message is stored and
// not printed.
void capture(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    std::lock_guard lock(g_logMutex);
    g_log.append({QString::fromLatin1(context.category), type, text});
}

// What was logged in `category`, as "<type> <text>" lines.
QStringList logged(const char* category)
{
    std::lock_guard lock(g_logMutex);
    QStringList lines;
    // Any type other than QtWarningMsg comes out as "debug", an info or critical message included.
    for (const Entry& e : g_log)
        if (e.category == QLatin1String(category))
            lines.append(QStringLiteral("%1 %2").arg(e.type == QtWarningMsg ? "warning" : "debug",
                                                     e.text));
    return lines;
}

} // namespace

class tst_Logging : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qInstallMessageHandler(capture); }
    // Empty filter rules undo the one debugWhenAsked() sets. The log is cleared last, so nothing
    // logged while resetting reaches the test.
    void init()
    {
        QVERIFY(vm::reset());
        QLoggingCategory::setFilterRules(QString());
        std::lock_guard lock(g_logMutex);
        g_log.clear();
    }
    void quietBelowWarnings();
    void debugWhenAsked();
    void lossesAreWarnings();
};

void tst_Logging::quietBelowWarnings()
{
    QVERIFY(!lcTq3Device().isDebugEnabled() && !lcTq3Device().isInfoEnabled());
    QVERIFY(!lcTq3Backend().isInfoEnabled() && lcTq3Backend().isWarningEnabled());
    TransportPtr transport = makeTransport();
    QVERIFY(transport->openInput(kLoopbackPort));
    QVERIFY(transport->openOutput(kLoopbackPort));
    QVERIFY(logged("tq3.device").isEmpty());

    // Set up after the opens above have succeeded in silence, so the single line expected below
    // can only come from this refused open.
    vm::failNth(vm::Function::midiOutOpen, 1, MMSYSERR_ALLOCATED);
    QVERIFY(!transport->openOutput(kSynthPort));
    QCOMPARE(logged("tq3.device"),
             QStringList{"warning cannot open output port 2: midiOutOpen failed"});
}

void tst_Logging::debugWhenAsked()
{
    // Has to come before openInput(), since the expected line is logged during that call.
    QLoggingCategory::setFilterRules(QStringLiteral("tq3.device.debug=true"));
    TransportPtr transport = makeTransport();
    QVERIFY(transport->openInput(kLoopbackPort));
    QCOMPARE(logged("tq3.device"), QStringList{"debug input port 1 open"});
}

void tst_Logging::lossesAreWarnings()
{
    TransportPtr transport = makeTransport();
    HoldingObserver gate;
    transport->registerMIDIobserver(&gate);
    QVERIFY(transport->openInput(kLoopbackPort));
    QVERIFY(vm::inject(kLoopbackId, notesBeyondTheRing(100)));
    QTRY_VERIFY(transport->lostInputRecords() >= 99);
    gate.release();
    QCOMPARE(transport->closeInput(), 0); // says what is left to say
    const QStringList lines = logged("tq3.input");
    QVERIFY(!lines.isEmpty());
    unsigned long records = 0;
    for (const QString& line : lines) {
        QVERIFY2(line.startsWith("warning input lost: "), qPrintable(line));
        // Splitting "warning input lost: 42 ..." at spaces gives "42" as field 3, counted from 0.
        // Text that is no number converts to 0 and would show up as a wrong sum.
        records += line.section(u' ', 3, 3).toULong();
    }
    // Losses may be spread over several warnings; together they must account for each lost record
    // exactly once.
    QCOMPARE(records, transport->lostInputRecords());
}

QTEST_GUILESS_MAIN(tst_Logging)
#include "tst_logging.moc"
