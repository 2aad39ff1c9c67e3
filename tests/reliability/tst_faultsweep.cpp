// One scripted session of an editor (open input and output, receive System Exclusive across
// buffers, send short and long messages, close, release), run once for every WinMM call it
// makes with that call failing, once for every platform allocation it makes failing, and once
// for every ordinary allocation of the calling thread failing. Every run must end with the
// transport working or cleanly refusing, nothing leaked, no thread left behind, and a fresh
// transport that works.
//
// The test kit's failing allocator (FailingAllocator.h) makes one chosen allocation of the test
// thread fail.

#include "FailingAllocator.h"
#include "RecordingObserver.h"
#include "SysexPattern.h"
#include "TWinMIDITestAccess.h"
#include "VirtualMidi.h"
#include "platform/win32/Win32Faults_p.h"
#include "platform/winmm/WinMMLayer_p.h"
#include "transport/TMIDIReaderRefConInterface.h"
#include "winmidi/TWinMIDI.h"

#include <QDir>
#include <QList>
#include <QTest>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>

namespace vm = tq3::virtualmidi;
namespace faults = tq3::faults;

namespace {

constexpr int kPort = 1; // the loopback pair
constexpr int kDevice = kPort - 1;

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

// The parser hands a short message on as the four bytes of its word.
QByteArray word(const QByteArray& shortMessage)
{
    QByteArray w = shortMessage;
    w.resize(4, '\0');
    return w;
}

int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task"))
                   .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                   .size());
}

// What a fault may be.
enum class Kind { None, WinMM, Heap, TaskMem, Event, New };

struct Fault
{
    Kind kind = Kind::None;
    vm::Function function = vm::Function::midiInOpen;
    int nth = 0;
};

// Sentinels put on the input's wire behind what a step sent: short messages need no buffer,
// so once one is seen, everything before it has been delivered or dropped.
const QByteArray kSentinel1 = bytes({0x80, 0x11, 0x22});
const QByteArray kSentinel2 = bytes({0x80, 0x33, 0x44});

const QByteArray kDump = sysexMessage(10000, 1);    // three input buffers
const QByteArray kLongSend = sysexMessage(6000, 2); // two output buffers
const QByteArray kNote = bytes({0x90, 0x3C, 0x64});

// The session, with `fault` armed. Steps that fail leave out what depends on them; a step that
// throws ends the session early. Returns what went wrong, or an empty string.
QString runSession(const Fault& fault, QString* trace)
{
    RecordingObserver collector;
    TWinMIDI* transport = nullptr;
    bool inputOpen = false;
    bool outputOpen = false;
    bool sentLong = false;
    bool sentNote = false;
    QString problem;

    // Library calls run with the allocation count armed; the rest of the test does not count.
    const auto lib = [&](const char* step, const std::function<void()>& call) {
        testkit::setCounting(fault.kind == Kind::New);
        try {
            call();
        } catch (const std::bad_alloc&) {
            testkit::setCounting(false);
            *trace += QStringLiteral(" %1:bad_alloc").arg(QLatin1String(step));
            return false;
        }
        testkit::setCounting(false);
        return true;
    };

    switch (fault.kind) {
    case Kind::WinMM:
        vm::failNth(fault.function, fault.nth, MMSYSERR_NOMEM);
        break;
    case Kind::Heap:
        faults::failNth(faults::Call::HeapAlloc, fault.nth);
        break;
    case Kind::TaskMem:
        faults::failNth(faults::Call::CoTaskMemAlloc, fault.nth);
        break;
    case Kind::Event:
        faults::failNth(faults::Call::CreateEvent, fault.nth);
        break;
    case Kind::New:
        testkit::resetAllocations(fault.nth);
        break;
    case Kind::None:
        break;
    }

    const auto waitFor = [&](const QByteArray& sentinel) {
        if (!vm::inject(kDevice, sentinel))
            return false;
        return QTest::qWaitFor([&] { return collector.has(word(sentinel)); }, 20000);
    };

    do {
        if (!lib("create",
                 [&] { transport = static_cast<TWinMIDI*>(&MIDITransportInstance(nullptr)); }))
            break;
        transport->registerMIDIobserver(&collector);
        if (!lib("openInput", [&] { inputOpen = transport->openInput(kPort) != nullptr; }))
            break;
        if (!lib("openOutput", [&] { outputOpen = transport->openOutput(kPort) != nullptr; }))
            break;
        *trace += QStringLiteral(" in:%1 out:%2").arg(inputOpen).arg(outputOpen);

        // A bulk dump arrives, across three buffers.
        if (inputOpen) {
            if (!vm::inject(kDevice, kDump)) {
                problem = QStringLiteral("inject refused");
                break;
            }
            if (!waitFor(kSentinel1)) {
                problem = QStringLiteral("input open, but nothing arrives");
                break;
            }
        }
        // We send, and hear it back.
        if (outputOpen) {
            if (!lib("outputData", [&] {
                    sentNote = transport->outputData(int(kNote.size()), kNote.constData());
                    sentLong = transport->outputData(int(kLongSend.size()), kLongSend.constData());
                }))
                break;
            *trace += QStringLiteral(" note:%1 long:%2").arg(sentNote).arg(sentLong);
            // Long messages go out after outputData has returned; the sentinel must not
            // overtake them on the wire.
            TWinMIDIDeviceState* state = TWinMIDITestAccess::state(transport);
            const bool idle = QTest::qWaitFor(
                [&] {
                    for (int i = 0; i < TWinMIDIDeviceState::kOutputBuffers; ++i)
                        if (std::atomic_ref<DWORD>(state->outputHeaders[i].dwFlags).load() &
                            MHDR_INQUEUE)
                            return false;
                    return true;
                },
                20000);
            if (!idle) {
                problem = QStringLiteral("long messages never went out");
                break;
            }
            if (inputOpen && !waitFor(kSentinel2)) {
                problem = QStringLiteral("input open, but the second sentinel never arrives");
                break;
            }
        } else {
            // A transport that has no output refuses to send, and says so.
            if (transport->outputData(int(kNote.size()), kNote.constData())) {
                problem = QStringLiteral("sent without an output");
                break;
            }
        }

        // What arrived is what was sent, whole, in order; a failed send may be missing, but
        // nothing arrives that was not sent.
        if (inputOpen) {
            QList<QByteArray> expected = {kDump, word(kSentinel1)};
            if (sentNote)
                expected.append(word(kNote));
            if (sentLong)
                expected.append(kLongSend);
            if (outputOpen)
                expected.append(word(kSentinel2));
            QList<QByteArray> got = collector.messages();
            // A note whose send was refused by the device may still have gone out.
            if (!sentNote && got.contains(word(kNote)))
                got.removeOne(word(kNote));
            // A dump refused after its first piece is ended with a lone F7, so its start
            // arrives as a message of its own.
            if (!sentLong)
                got.removeIf([](const QByteArray& m) {
                    return m.size() > 2 && m.size() < kLongSend.size() && m.endsWith(char(0xF7)) &&
                           kLongSend.startsWith(m.chopped(1));
                });
            if (got != expected) {
                // Each message as its size and first bytes, so that a rare failure says what came.
                QStringList shown;
                for (const QByteArray& m : got)
                    shown << QStringLiteral("%1:%2").arg(m.size()).arg(
                        QString::fromLatin1(m.left(8).toHex()));
                problem = QStringLiteral("received %1 messages (%2 expected): %3")
                              .arg(got.size())
                              .arg(expected.size())
                              .arg(shown.join(QLatin1Char(' ')));
                break;
            }
        } else if (transport->openInput(0) != nullptr) {
            {
                problem = QStringLiteral("a refused input has a handle");
                break;
            }
        }

        if (!lib("closeInput", [&] { transport->closeInput(); }))
            break;
        if (!lib("closeOutput", [&] { transport->closeOutput(); }))
            break;
        if (vm::isInputOpen(kDevice) || vm::isOutputOpen(kDevice)) {
            problem = QStringLiteral("closed, but the device is still open");
            break;
        }
        if (TWinMIDITestAccess::hasPushThread(transport)) {
            problem = QStringLiteral("closed, but the push thread runs");
            break;
        }
    } while (false);

    testkit::setCounting(false);
    testkit::setFailAt(0);
    if (transport && !lib("Release", [&] { transport->Release(); }) && problem.isEmpty())
        problem = QStringLiteral("Release threw");
    return problem;
}

// After a run: nothing open, allocated or running, and everything works again.
QString checkClean(long heapBaseline, long taskBaseline, int threadBaseline)
{
    faults::reset();
    vm::clearFaults();
    if (tq3::winmm::anyDeviceOpen())
        return QStringLiteral("a device stayed open");
    if (faults::heapBlocksLive() != heapBaseline)
        return QStringLiteral("%1 heap blocks leaked").arg(faults::heapBlocksLive() - heapBaseline);
    if (faults::taskMemBlocksLive() != taskBaseline)
        return QStringLiteral("%1 task memory blocks leaked")
            .arg(faults::taskMemBlocksLive() - taskBaseline);
    // Threads that were asked to end may take a moment to leave the process.
    if (!QTest::qWaitFor([&] { return threadCount() <= threadBaseline; }, 20000))
        return QStringLiteral("%1 threads left").arg(threadCount() - threadBaseline);
    QString trace;
    const QString fresh = runSession(Fault{}, &trace);
    if (!fresh.isEmpty())
        return QStringLiteral("a fresh session then fails: ") + fresh;
    if (faults::heapBlocksLive() != heapBaseline || tq3::winmm::anyDeviceOpen())
        return QStringLiteral("a fresh session then leaks");
    return QString();
}

} // namespace

class tst_FaultSweep : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanSession();
    void everyWinMMCallFails_data();
    void everyWinMMCallFails();
    void everyPlatformAllocationFails_data();
    void everyPlatformAllocationFails();
    void everyAllocationOfTheCallerFails();

private:
    void sweep(const Fault& fault);

    long m_heap = 0;
    long m_task = 0;
    int m_threads = 0;
    int m_calls[vm::kFunctionCount] = {};
    int m_platform[3] = {};
    long m_news = 0;
};

void tst_FaultSweep::initTestCase()
{
    QVERIFY(tq3::winmm::selectBackend("virtual") == MMSYSERR_NOERROR);
    QVERIFY(vm::reset());
    faults::reset();
    vm::setCallLogLimit(0);
    // One session first, for what is set up once per process.
    QString trace;
    QCOMPARE(runSession(Fault{}, &trace), QString());
    m_heap = faults::heapBlocksLive();
    m_task = faults::taskMemBlocksLive();
    m_threads = threadCount();

    // The calls and allocations of one session, counted.
    QVERIFY(vm::reset());
    faults::reset();
    testkit::resetAllocations(-1);
    Fault count;
    count.kind = Kind::New;
    count.nth = -1; // counts, never fails
    QCOMPARE(runSession(count, &trace), QString());
    m_news = testkit::allocationCount();
    for (int f = 0; f < vm::kFunctionCount; ++f)
        m_calls[f] = vm::callCount(vm::Function(f));
    m_platform[0] = faults::callCount(faults::Call::HeapAlloc);
    m_platform[1] = faults::callCount(faults::Call::CoTaskMemAlloc);
    m_platform[2] = faults::callCount(faults::Call::CreateEvent);
    qInfo("one session: %d midiInAddBuffer, %d midiOutLongMsg, %d HeapAlloc, %ld allocations",
          m_calls[int(vm::Function::midiInAddBuffer)], m_calls[int(vm::Function::midiOutLongMsg)],
          m_platform[0], m_news);
    QVERIFY(m_calls[int(vm::Function::midiInAddBuffer)] > 64); // buffers went back to WinMM
    QVERIFY(m_calls[int(vm::Function::midiOutLongMsg)] >= 2);
    QCOMPARE(checkClean(m_heap, m_task, m_threads), QString());
}

void tst_FaultSweep::cleanSession()
{
    QString trace;
    QCOMPARE(runSession(Fault{}, &trace), QString());
    QCOMPARE(checkClean(m_heap, m_task, m_threads), QString());
}

void tst_FaultSweep::sweep(const Fault& fault)
{
    QString trace;
    const QString during = runSession(fault, &trace);
    const QString after = checkClean(m_heap, m_task, m_threads);
    if (!during.isEmpty() || !after.isEmpty())
        QFAIL(qPrintable(QStringLiteral("%1 | %2 |%3").arg(during, after, trace)));
}

void tst_FaultSweep::everyWinMMCallFails_data()
{
    QTest::addColumn<int>("function");
    QTest::addColumn<int>("nth");
    for (int f = 0; f < vm::kFunctionCount; ++f)
        for (int n = 1; n <= m_calls[f]; ++n)
            QTest::addRow("%s #%d", vm::functionName(vm::Function(f)), n) << f << n;
}

void tst_FaultSweep::everyWinMMCallFails()
{
    QFETCH(int, function);
    QFETCH(int, nth);
    Fault fault;
    fault.kind = Kind::WinMM;
    fault.function = vm::Function(function);
    fault.nth = nth;
    sweep(fault);
}

void tst_FaultSweep::everyPlatformAllocationFails_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("nth");
    const char* names[] = {"HeapAlloc", "CoTaskMemAlloc", "CreateEvent"};
    const Kind kinds[] = {Kind::Heap, Kind::TaskMem, Kind::Event};
    for (int k = 0; k < 3; ++k)
        for (int n = 1; n <= m_platform[k]; ++n)
            QTest::addRow("%s #%d", names[k], n) << int(kinds[k]) << n;
}

void tst_FaultSweep::everyPlatformAllocationFails()
{
    QFETCH(int, kind);
    QFETCH(int, nth);
    Fault fault;
    fault.kind = Kind(kind);
    fault.nth = nth;
    sweep(fault);
}

void tst_FaultSweep::everyAllocationOfTheCallerFails()
{
    // In one function rather than a table: a row per allocation would be hundreds of rows
    // that say the same.
    for (long n = 1; n <= m_news; ++n) {
        Fault fault;
        fault.kind = Kind::New;
        fault.nth = int(n);
        QString trace;
        const QString during = runSession(fault, &trace);
        const QString after = checkClean(m_heap, m_task, m_threads);
        // The first failure only: what it leaves behind makes the later runs fail too.
        if (!during.isEmpty() || !after.isEmpty())
            QFAIL(qPrintable(QStringLiteral("allocation %1 of %2: %3 | %4 |%5")
                                 .arg(n)
                                 .arg(m_news)
                                 .arg(during, after, trace)));
    }
    qInfo("%ld allocations failed in turn, %ld of them spared as Qt's own", m_news,
          testkit::sparedAllocations());
}

QTEST_GUILESS_MAIN(tst_FaultSweep)
#include "tst_faultsweep.moc"
