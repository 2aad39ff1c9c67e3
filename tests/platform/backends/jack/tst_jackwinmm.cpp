// The whole path on JACK: the WinMM calls that the transport makes, with TQ3_MIDI_BACKEND=jack,
// against a peer client written on libjack; and port identities that stay the same from one run
// of an application to the next, whatever order the ports were registered in.

#include "JackPeer.h"
#include "JackTestData.h"
#include "JackTestServer.h"
#include "win32api/Extensions_p.h"

#include "RecordingObserver.h"
#include "SendRecorder.h"
#include "platform/winmm/WinMMLayer_p.h"
#include "ports/MIDIPortAccessor.h"
#include "win32api/Win32Api_p.h"
#include "winmidi/TWinMIDI.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTest>
#include <QScopeGuard>
#include <QTextStream>

#include <jack/midiport.h>

#include <QDeadlineTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace {

const char kListIdentities[] = "--list-identities";
const QString kDomain = QStringLiteral("tq3-tests");
const QString kProduct = QStringLiteral("jack");

int outputDevice(const QString& name)
{
    for (UINT i = 0; i < midiOutGetNumDevs(); ++i) {
        MIDIOUTCAPSW caps{};
        if (midiOutGetDevCapsW(i, &caps, sizeof caps) == MMSYSERR_NOERROR &&
            QString::fromUtf16(caps.szPname) == name)
            return int(i);
    }
    return -1;
}

int inputDevice(const QString& name)
{
    for (UINT i = 0; i < midiInGetNumDevs(); ++i) {
        MIDIINCAPSW caps{};
        if (midiInGetDevCapsW(i, &caps, sizeof caps) == MMSYSERR_NOERROR &&
            QString::fromUtf16(caps.szPname) == name)
            return int(i);
    }
    return -1;
}

DWORD flags(MIDIHDR& header)
{
    return std::atomic_ref<DWORD>(header.dwFlags).load();
}

DWORD packed(const QByteArray& message)
{
    DWORD word = 0;
    for (qsizetype i = 0; i < message.size(); ++i)
        word |= DWORD(quint8(message[i])) << (8 * i);
    return word;
}

// JACK's clock against ours: JACK2 reads CLOCK_MONOTONIC_RAW (Debian's) or CLOCK_MONOTONIC, ours
// is CLOCK_MONOTONIC, and the two run apart by the system's frequency corrections. Read side by
// side, best of a few: what to add to a JACK time, and by how much that may be off.
struct Offset
{
    qint64 offset = 0;
    qint64 uncertainty = 0;
};
Offset jackToOurs()
{
    Offset best{0, -1};
    for (int i = 0; i < 5; ++i) {
        const qint64 before = TMIDITransport::clockMicroseconds();
        const auto jack = qint64(jack_get_time());
        const qint64 after = TMIDITransport::clockMicroseconds();
        if (best.uncertainty < 0 || (after - before) / 2 + 1 < best.uncertainty)
            best = {before + (after - before) / 2 - jack, (after - before) / 2 + 1};
    }
    return best;
}
// The backend's own reading of the two clocks, taken at about the same time as ours.
constexpr qint64 kClockReading = 20;

// What the input callback got, on the layer's thread.
struct InputLog
{
    std::mutex mutex;
    QList<DWORD> shortMessages;
    QByteArray sysex;

    static void callback(HMIDIIN, UINT msg, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR)
    {
        auto* log = reinterpret_cast<InputLog*>(instance);
        std::lock_guard lock(log->mutex);
        if (msg == MIM_DATA) {
            log->shortMessages << DWORD(param1);
        } else if (msg == MIM_LONGDATA) {
            const auto* header = reinterpret_cast<const MIDIHDR*>(param1);
            log->sysex.append(header->lpData, qsizetype(header->dwBytesRecorded));
        }
    }
    // Deep copies: Qt's shared containers, copied across threads, are reported by
    // ThreadSanitizer (their sharing test is a relaxed load).
    QList<DWORD> shorts()
    {
        std::lock_guard lock(mutex);
        return QList<DWORD>(shortMessages.cbegin(), shortMessages.cend());
    }
    QByteArray longData()
    {
        std::lock_guard lock(mutex);
        return QByteArray(sysex.constData(), sysex.size());
    }
};

// What the input callback got, and on which threads it got data.
struct ThreadLog : InputLog
{
    std::vector<std::thread::id> threads;

    static void callback(HMIDIIN handle, UINT msg, DWORD_PTR instance, DWORD_PTR param1,
                         DWORD_PTR param2)
    {
        auto* log = reinterpret_cast<ThreadLog*>(instance);
        if (msg == MIM_DATA || msg == MIM_LONGDATA) {
            std::lock_guard lock(log->mutex);
            log->threads.push_back(std::this_thread::get_id());
        }
        InputLog::callback(handle, msg, DWORD_PTR(static_cast<InputLog*>(log)), param1, param2);
    }
    bool allOn(std::thread::id thread)
    {
        std::lock_guard lock(mutex);
        return std::all_of(threads.begin(), threads.end(),
                           [thread](std::thread::id t) { return t == thread; });
    }
};

// An open, started input with 8 buffers of 4 KiB queued, called back into `log`; pumped, it
// calls back only inside tq3midiInPump, and sets `event` when a pump is wanted.
struct StartedInput
{
    HMIDIIN in = nullptr;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::vector<QByteArray> buffers = std::vector<QByteArray>(8, QByteArray(4096, '\0'));
    std::vector<MIDIHDR> headers = std::vector<MIDIHDR>(8);

    // The first call that failed, if any.
    template <class Log> MMRESULT open(int device, Log* log, bool pumped)
    {
        MMRESULT r = midiInOpen(&in, UINT(device), DWORD_PTR(&Log::callback), DWORD_PTR(log),
                                CALLBACK_FUNCTION);
        if (r == MMSYSERR_NOERROR && pumped)
            r = tq3midiInSetPump(in, event);
        for (std::size_t i = 0; i < buffers.size() && r == MMSYSERR_NOERROR; ++i) {
            headers[i].lpData = buffers[i].data();
            headers[i].dwBufferLength = 4096;
            r = midiInPrepareHeader(in, &headers[i], sizeof(MIDIHDR));
            if (r == MMSYSERR_NOERROR)
                r = midiInAddBuffer(in, &headers[i], sizeof(MIDIHDR));
        }
        return r == MMSYSERR_NOERROR ? midiInStart(in) : r;
    }
    // Stops, resets, unprepares and closes; the first call that failed, if any.
    MMRESULT close()
    {
        MMRESULT first = MMSYSERR_NOERROR;
        const auto keep = [&first](MMRESULT r) {
            if (first == MMSYSERR_NOERROR)
                first = r;
        };
        keep(midiInStop(in));
        keep(midiInReset(in));
        for (MIDIHDR& header : headers)
            keep(midiInUnprepareHeader(in, &header, sizeof header));
        keep(midiInClose(in));
        return first;
    }
    ~StartedInput() { CloseHandle(event); }
};

bool sameProcessors(const cpu_set_t& a, const cpu_set_t& b)
{
    return CPU_EQUAL(&a, &b) != 0;
}

cpu_set_t processorsOfThisThread()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    pthread_getaffinity_np(pthread_self(), sizeof set, &set);
    return set;
}

int policyOfThisThread()
{
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    return policy;
}

// Whether a thread of this process may be real-time (root, or an rtprio limit).
bool mayBeRealTime()
{
    bool may = false;
    std::thread([&may] {
        sched_param probe{};
        probe.sched_priority = sched_get_priority_min(SCHED_FIFO);
        may = pthread_setschedparam(pthread_self(), SCHED_FIFO, &probe) == 0;
    }).join();
    return may;
}

// The child's part: one run of an application that lists its ports with their identities.
int listIdentities(const QString& sharedPath, const QString& ownPath)
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, sharedPath);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, ownPath);
    IMIDIPortAccessor* accessor = MIDIPortAccessor(kDomain, kProduct);
    QTextStream out(stdout);
    for (const bool direction : {false, true}) {
        const TSystemMIDIMap& map = accessor->plugs(direction);
        for (auto it = map.begin(); it != map.end(); ++it)
            out << (direction ? "out " : "in ") << it.key().toString() << ' ' << it.value() << '\n';
    }
    accessor->Release();
    return 0;
}

} // namespace

class tst_JackWinMM : public QObject
{
    Q_OBJECT

    JackTestServer m_server{QStringLiteral("winmm")};

private slots:
    void initTestCase()
    {
        TQ3_REQUIRE_JACKD("the JACK backend cannot be tested");
        nameOurClient();
        QString why; // the server comes before the first WinMM call, which starts the backend
        QVERIFY2(m_server.start(&why), qPrintable(why));
    }

    // The layer lets go of the backend, so that its JACK client closes while the server runs.
    void cleanupTestCase() { QCOMPARE(tq3::winmm::selectBackend(nullptr), MMSYSERR_NOERROR); }

    void layerRunsOnJack()
    {
        QCOMPARE(QByteArray(tq3midiBackendName()), QByteArray("jack"));
        QCOMPARE(QByteArray(tq3midiBackendError()), QByteArray());
    }

    void outputReachesThePeer()
    {
        JackPeer peer(clientName("tq3winmm"), {}, {QStringLiteral("dst")});
        QVERIFY(peer.isOpen());
        const int device = outputDevice(peer.sinkName(0));
        QVERIFY(device >= 0);
        HMIDIOUT out = nullptr;
        QCOMPARE(midiOutOpen(&out, UINT(device), 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);

        const QByteArray first = note(1);
        QCOMPARE(midiOutShortMsg(out, packed(first)), MMSYSERR_NOERROR);
        QByteArray message = sysexOfSize(65536, 5);
        MIDIHDR header{};
        header.lpData = message.data();
        header.dwBufferLength = DWORD(message.size());
        QCOMPARE(midiOutPrepareHeader(out, &header, sizeof header), MMSYSERR_NOERROR);
        QCOMPARE(midiOutLongMsg(out, &header, sizeof header), MMSYSERR_NOERROR);
        // Done once the last byte is queued for the periods to come (the output's ring holds a
        // 64 KiB message whole), so the peer may still be receiving it.
        QTRY_VERIFY(flags(header) & MHDR_DONE);
        QTRY_COMPARE(peer.receivedBytes(0), first + message);
        QCOMPARE(midiOutUnprepareHeader(out, &header, sizeof header), MMSYSERR_NOERROR);
        QCOMPARE(midiOutClose(out), MMSYSERR_NOERROR);
    }

    // Sends of several threads through the transport's own sender, beside outputData of
    // another, reach the peer whole and in each thread's order; one cancelled inside its dump
    // leaves the peer outside System Exclusive.
    void asyncSendsReachThePeer()
    {
        JackPeer peer(clientName("tq3winmm"), {}, {QStringLiteral("dst")});
        QVERIFY(peer.isOpen());
        const int device = outputDevice(peer.sinkName(0));
        QVERIFY(device >= 0);
        SendRecorder recorder; // outlives the transport
        TMIDITransport& transport = MIDITransportInstance(nullptr);
        const auto release = qScopeGuard([&transport] { transport.Release(); });
        transport.registerSendObserver(&recorder);
        QVERIFY(transport.openOutput(device + 1));

        constexpr int kThreads = 3, kSends = 8;
        QList<QByteArray> expected[kThreads + 1];
        QList<quint64> ids[kThreads];
        for (int t = 0; t <= kThreads; ++t)
            for (int n = 0; n < kSends; ++n) {
                QByteArray m = sysexOfSize(10 + 700 * ((n + t) % 5), t * 100 + n);
                m[1] = char(t);
                m[2] = char(n);
                expected[t] << m;
            }
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (const QByteArray& m : expected[t])
                    ids[t] << transport.sendAsync(m);
            });
        for (const QByteArray& m : expected[kThreads])
            QVERIFY(transport.outputData(int(m.size()), m.constData()));
        for (std::thread& t : threads)
            t.join();
        qsizetype total = 0;
        for (const auto& list : expected)
            for (const QByteArray& m : list)
                total += m.size();
        for (const auto& list : ids)
            for (quint64 id : list) {
                QVERIFY(id != 0);
                QVERIFY(recorder.waitEnd(id));
                QVERIFY2(recorder.end(id).ok, qPrintable(recorder.end(id).reason));
            }
        QTRY_COMPARE(qsizetype(peer.receivedByteCount(0)), total);
        const QByteArray got = peer.receivedBytes(0);
        QList<QByteArray> byThread[kThreads + 1];
        for (qsizetype i = 0; i < got.size();) {
            QCOMPARE(quint8(got[i]), quint8(0xF0));
            const qsizetype end = got.indexOf(char(0xF7), i);
            QVERIFY(end > i);
            const QByteArray m = got.mid(i, end + 1 - i);
            for (qsizetype k = 1; k + 1 < m.size(); ++k)
                QVERIFY2(quint8(m[k]) < 0x80, "something came between a message's bytes");
            QVERIFY(int(m[1]) <= kThreads);
            byThread[int(m[1])] << m;
            i = end + 1;
        }
        for (int t = 0; t <= kThreads; ++t)
            QCOMPARE(byThread[t], expected[t]);

        // A dump at 20,000 bytes a second, cancelled inside: its start, then F7.
        const QByteArray dump = sysexOfSize(65536, 9);
        const qsizetype before = got.size();
        const quint64 id = transport.sendAsync(dump, {0, 20000});
        QVERIFY(recorder.waitBytes(id, 4000));
        QVERIFY(transport.cancelSend(id));
        QVERIFY(recorder.waitEnd(id));
        QCOMPARE(recorder.end(id).error, TMIDISendError::Cancelled);
        // What the output's ring held goes out in the periods to come, F7 last (the dump's own
        // end is never reached).
        QTRY_VERIFY(peer.receivedBytes(0).size() > before &&
                    quint8(peer.receivedBytes(0).back()) == 0xF7);
        const QByteArray cut = peer.receivedBytes(0).mid(before);
        QVERIFY2(cut.size() > 4000 && cut.size() < dump.size(), qPrintable(QString::number(cut.size())));
        QCOMPARE(quint8(cut.back()), quint8(0xF7));
        QVERIFY(dump.startsWith(cut.chopped(1)));
    }

    void inputReachesTheCallback()
    {
        JackPeer peer(clientName("tq3winmm"), {QStringLiteral("src")}, {});
        QVERIFY(peer.isOpen());
        const int device = inputDevice(peer.sourceName(0));
        QVERIFY(device >= 0);
        InputLog log;
        StartedInput input;
        QCOMPARE(input.open(device, &log, false), MMSYSERR_NOERROR);

        const QByteArray message = sysexOfSize(20000, 6);
        peer.send(0, QList{note(7)} + pieces(message, 3000) + QList{note(8)});
        QTRY_COMPARE(log.longData().size(), message.size());
        QCOMPARE(log.longData(), message);
        QTRY_COMPARE(log.shorts(), (QList<DWORD>{packed(note(7)), packed(note(8))}));

        QCOMPARE(input.close(), MMSYSERR_NOERROR);
    }

    // Pumped, the input calls back only inside tq3midiInPump, on the pumping thread, a part at a
    // time. While it waits, the pumping thread is held on the processor of JACK's real-time
    // thread, and it gets back what it may run on as soon as it has pumped, or closed.
    void pumpedInputCallsBackOnThePumpingThread()
    {
        JackPeer peer(clientName("tq3pump"), {QStringLiteral("src")}, {});
        QVERIFY(peer.isOpen());
        const int device = inputDevice(peer.sourceName(0));
        QVERIFY(device >= 0);
        ThreadLog log;
        StartedInput input;
        QCOMPARE(input.open(device, &log, true), MMSYSERR_NOERROR);
        QCOMPARE(tq3midiInSetPump(input.in, input.event), MMSYSERR_ALLOCATED);
        // The switch asks for a pump at once, for whatever came before it.
        QCOMPARE(tq3midiInPump(input.in, 0, nullptr), MMSYSERR_NOERROR);
        ResetEvent(input.event);

        peer.send(0, {note(1), note(2), note(3)}); // one period
        QCOMPARE(WaitForSingleObject(input.event, 20000), WAIT_OBJECT_0);
        QCOMPARE(log.shorts(), QList<DWORD>());
        BOOL more = FALSE;
        QCOMPARE(tq3midiInPump(input.in, 1, &more), MMSYSERR_NOERROR);
        QVERIFY(more);
        QCOMPARE(log.shorts(), QList<DWORD>{packed(note(1))});
        QCOMPARE(tq3midiInPump(input.in, 0, &more), MMSYSERR_NOERROR);
        QVERIFY(!more);
        QCOMPARE(log.shorts(), (QList<DWORD>{packed(note(1)), packed(note(2)), packed(note(3))}));

        const QByteArray message = sysexOfSize(20000, 6);
        peer.send(0, pieces(message, 3000) + QList{note(8)});
        QDeadlineTimer deadline(20000);
        while (log.shorts().size() < 4 && !deadline.hasExpired()) {
            WaitForSingleObject(input.event, 100);
            QCOMPARE(tq3midiInPump(input.in, 4096, nullptr), MMSYSERR_NOERROR);
        }
        QCOMPARE(log.longData(), message);
        QCOMPARE(log.shorts().size(), 4);
        QCOMPARE(log.shorts().last(), packed(note(8)));
        QVERIFY(log.allOn(std::this_thread::get_id()));

        // Held, and real-time where the process may, only from the wait to the end of the pump.
        const cpu_set_t wide = processorsOfThisThread();
        const int expectedWhileHeld = mayBeRealTime() ? SCHED_FIFO : SCHED_OTHER;
        QCOMPARE(policyOfThisThread(), SCHED_OTHER);
        QCOMPARE(tq3midiInPumpIdle(input.in), MMSYSERR_NOERROR);
        const cpu_set_t held = processorsOfThisThread();
        if (CPU_COUNT(&wide) > 1)
            QCOMPARE(CPU_COUNT(&held), 1);
        QCOMPARE(policyOfThisThread(), expectedWhileHeld);
        QCOMPARE(tq3midiInPump(input.in, 0, nullptr), MMSYSERR_NOERROR);
        QVERIFY(sameProcessors(processorsOfThisThread(), wide));
        QCOMPARE(policyOfThisThread(), SCHED_OTHER);
        QCOMPARE(tq3midiInPumpIdle(input.in), MMSYSERR_NOERROR);
        QCOMPARE(policyOfThisThread(), expectedWhileHeld);
        QCOMPARE(input.close(), MMSYSERR_NOERROR);
        QVERIFY(sameProcessors(processorsOfThisThread(), wide));
        QCOMPARE(policyOfThisThread(), SCHED_OTHER);
        QCOMPARE(tq3midiInPump(input.in, 0, nullptr), MMSYSERR_INVALHANDLE);
    }

    // A close while another thread pumps: it waits for a pump under way, nothing is called back
    // after it returned, and the pumping thread then hears that the handle is gone, and gets back
    // the processors it was held from while it waited.
    void closeWhilePumping()
    {
        JackPeer peer(clientName("tq3pumpclose"), {QStringLiteral("src")}, {});
        QVERIFY(peer.isOpen());
        const int device = inputDevice(peer.sourceName(0));
        QVERIFY(device >= 0);
        ThreadLog log;
        StartedInput input;
        QCOMPARE(input.open(device, &log, true), MMSYSERR_NOERROR);
        std::atomic<MMRESULT> last{MMSYSERR_NOERROR};
        std::atomic<bool> givenBack{false};
        std::thread pumper([&] {
            const cpu_set_t wide = processorsOfThisThread();
            for (;;) {
                tq3midiInPumpIdle(input.in);
                WaitForSingleObject(input.event, 50);
                const MMRESULT r = tq3midiInPump(input.in, 16, nullptr);
                if (r != MMSYSERR_NOERROR) {
                    last = r;
                    givenBack = sameProcessors(processorsOfThisThread(), wide);
                    return;
                }
            }
        });
        QList<QByteArray> stream;
        for (int i = 0; i < 400; ++i)
            stream << note(i % 128);
        peer.send(0, stream, 8);
        QTRY_VERIFY_WITH_TIMEOUT(log.shorts().size() > 20, 20000);
        QCOMPARE(input.close(), MMSYSERR_NOERROR);
        const qsizetype atClose = log.shorts().size();
        pumper.join();
        QCOMPARE(last.load(), MMSYSERR_INVALHANDLE);
        QVERIFY(givenBack);
        QCOMPARE(log.shorts().size(), atClose);
        // In order (a period the server ran late may have lost some: no more is asked here).
        const QList<DWORD> got = log.shorts();
        qsizetype at = 0;
        for (qsizetype i = 0; i < stream.size() && at < got.size(); ++i)
            at += got[at] == packed(stream[i]) ? 1 : 0;
        QCOMPARE(at, got.size());
    }

    // The push thread takes JACK's input real-time, but observers run at its ordinary priority:
    // one that spins on a processor leaves a thread of normal priority there running. The
    // observer waits (spinning, at most 0.8 s, below the kernel's 0.95 s share for real-time
    // threads) for such a thread, held on its own processor, to count a few hundred rounds.
    void spinningObserverLeavesOrdinaryThreadsRunning()
    {
        JackPeer peer(clientName("tq3spin"), {QStringLiteral("src")}, {});
        QVERIFY(peer.isOpen());
        const int device = inputDevice(peer.sourceName(0));
        QVERIFY(device >= 0);

        std::atomic<int> processor{-1}; // where the observer spins; set: the worker goes there
        std::atomic<long> rounds{0};
        std::atomic<bool> quit{false};
        std::thread worker([&] {
            while (processor.load() < 0 && !quit.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (quit.load())
                return;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(processor.load(), &one);
            pthread_setaffinity_np(pthread_self(), sizeof one, &one);
            while (!quit.load())
                rounds.fetch_add(1);
        });

        std::atomic<int> policy{-1};
        std::atomic<long> roundsSeen{-1};
        std::atomic<bool> spun{false};
        TMIDITransport* transport = &MIDITransportInstance(nullptr);
        RecordingObserver observer;
        observer.intercept = [&](const QByteArray&) {
            if (spun.exchange(true))
                return true;
            policy.store(policyOfThisThread());
            const cpu_set_t wide = processorsOfThisThread();
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu(), &one);
            pthread_setaffinity_np(pthread_self(), sizeof one, &one);
            processor.store(sched_getcpu());
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
            while (rounds.load() < 300 && std::chrono::steady_clock::now() < giveUp) {
            }
            roundsSeen.store(rounds.load());
            pthread_setaffinity_np(pthread_self(), sizeof wide, &wide);
            return true;
        };
        transport->registerMIDIobserver(&observer);
        QVERIFY(transport->openInput(device + 1));
        peer.send(0, {note(1)});
        QTRY_VERIFY_WITH_TIMEOUT(roundsSeen.load() >= 0, 20000);
        quit.store(true);
        worker.join();
        QCOMPARE(transport->closeInput(), 0);
        transport->Release();

        QCOMPARE(policy.load(), SCHED_OTHER);
        QVERIFY2(roundsSeen.load() >= 300,
                 qPrintable(QStringLiteral("the other thread ran %1 rounds").arg(roundsSeen.load())));
    }

    // A message's time is that of its frame in the period that JACK gave it, by JACK's own frame
    // timer: messages written at known offsets in one period are as far apart as those frames,
    // and none is stamped before the period began. The push thread is held (in the delivery of
    // a message sent before) until three more periods have begun, so that every timed message is
    // delivered after its frame has passed and its time can be held to the moment of delivery.
    void messageTimesAreJackFrameTimes()
    {
        JackPeer peer(clientName("tq3times"), {QStringLiteral("src")}, {});
        QVERIFY(peer.isOpen());
        const int device = inputDevice(peer.sourceName(0));
        QVERIFY(device >= 0);
        const jack_nframes_t period = jack_get_buffer_size(peer.client());
        QVERIFY(period >= 8);

        struct Delivery
        {
            QByteArray bytes;
            qint64 time;
            qint64 calledAt;
            Offset jackToOurs;
        };
        std::mutex mutex;
        QList<Delivery> deliveries;
        std::atomic<bool> holding{false};
        std::atomic<bool> heldLongEnough{false};
        const QByteArray lead = note(100);
        TMIDITransport* transport = &MIDITransportInstance(nullptr);
        RecordingObserver observer;
        observer.intercept = [&](const QByteArray& message) {
            const qint64 calledAt = TMIDITransport::clockMicroseconds();
            if (message.left(3) == lead) {
                holding.store(true);
                JackPeer::PeriodTimes sent;
                QDeadlineTimer giveUp(20000);
                while (!giveUp.hasExpired()) {
                    if (peer.sentAt(0, &sent) && sent.periodsSince >= 3) {
                        heldLongEnough.store(true);
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                return true;
            }
            std::lock_guard lock(mutex);
            deliveries.append({QByteArray(message.constData(), 3), transport->messageTime(),
                               calledAt, jackToOurs()});
            return true;
        };
        transport->registerMIDIobserver(&observer);
        QVERIFY(transport->openInput(device + 1));

        peer.send(0, {lead});
        QTRY_VERIFY_WITH_TIMEOUT(holding.load(), 20000);
        const QList<QPair<jack_nframes_t, QByteArray>> timed{{0, note(1)},
                                                             {1, note(2)},
                                                             {period / 4, note(3)},
                                                             {period / 2, note(4)},
                                                             {period - 1, note(5)}};
        peer.sendAt(0, timed);
        QTRY_VERIFY_WITH_TIMEOUT(heldLongEnough.load(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(
            [&] {
                std::lock_guard lock(mutex);
                return deliveries.size();
            }(),
            timed.size(), 20000);
        JackPeer::PeriodTimes sent;
        QVERIFY(peer.sentAt(0, &sent));
        QCOMPARE(transport->closeInput(), 0);
        transport->Release();

        std::lock_guard lock(mutex);
        QCOMPARE(deliveries.size(), timed.size());
        for (qsizetype i = 0; i < timed.size(); ++i)
            QCOMPARE(deliveries[i].bytes, timed[i].second);
        // Both sides convert the same frames by the same period's timing, and the backend moves
        // a period's times onto our clock by one difference: the steps between them are JACK's
        // to the rounding of a microsecond. By that period's timing, unless our client ran late
        // for it (the server had begun the next): then by the timing it saw, which the peer
        // noted too.
        QList<QList<jack_time_t>> timings{sent.events};
        timings += sent.later;
        const QList<jack_time_t>* timing = nullptr;
        for (const QList<jack_time_t>& candidate : timings) {
            bool steps = true;
            for (qsizetype i = 0; i < timed.size(); ++i)
                steps = steps && std::abs((deliveries[i].time - deliveries[0].time) -
                                          (qint64(candidate[i]) - qint64(candidate[0]))) <= 1;
            if (steps) {
                timing = &candidate;
                break;
            }
        }
        const auto shown = [&] {
            QStringList lines;
            for (qsizetype i = 0; i < timed.size(); ++i) {
                QStringList jack;
                for (const QList<jack_time_t>& candidate : timings)
                    jack << QString::number(qint64(candidate[i]) + deliveries[i].jackToOurs.offset);
                lines << QStringLiteral("frame %1: %2 us (JACK's on our clock: %3), delivered at "
                                        "%4 us")
                             .arg(timed[i].first)
                             .arg(deliveries[i].time)
                             .arg(jack.join(QStringLiteral(" / ")))
                             .arg(deliveries[i].calledAt);
            }
            return lines.join(QStringLiteral("; "));
        };
        QVERIFY2(timing, qPrintable(shown()));
        for (qsizetype i = 0; i < timed.size(); ++i) {
            const Delivery& d = deliveries[i];
            // On our clock, to within what reading the two clocks side by side can tell.
            const qint64 expected = qint64((*timing)[i]) + d.jackToOurs.offset;
            QVERIFY2(std::abs(d.time - expected) <= d.jackToOurs.uncertainty + kClockReading,
                     qPrintable(shown()));
            // Not before the period began (frame 0 is its first: by the period's own timing,
            // the peer's start of its period), nor after the delivery.
            QVERIFY2(d.time >= qint64((*timing)[0]) + d.jackToOurs.offset -
                                   d.jackToOurs.uncertainty - kClockReading,
                     qPrintable(shown()));
            QVERIFY2(d.time <= d.calledAt, qPrintable(shown()));
        }
        // Frames apart are microseconds apart: the last frame is most of a period after the
        // first, as JACK's timer counts them.
        QVERIFY(deliveries.last().time - deliveries.first().time >
                qint64(period - 1) * 1000000 / peer.sampleRate() / 2);
    }

    void identitiesSurviveARestart()
    {
        QTemporaryDir store;
        QVERIFY(store.isValid());
        auto runChild = [&] {
            QByteArray output;
            const int status = runToEnd(QCoreApplication::applicationFilePath(),
                                        {QString::fromLatin1(kListIdentities),
                                         store.filePath("shared"), store.filePath("own")},
                                        &output, 60000);
            if (status != 0)
                qWarning() << "the child ended with" << status;
            return QString::fromUtf8(output).split('\n', Qt::SkipEmptyParts);
        };
        QStringList first, second;
        {
            JackPeer b(clientName("tq3ids_b"), {QStringLiteral("src_2"), QStringLiteral("src_1")},
                       {QStringLiteral("dst_2"), QStringLiteral("dst_1")});
            JackPeer a(clientName("tq3ids_a"), {QStringLiteral("src")}, {QStringLiteral("dst")});
            QVERIFY(a.isOpen() && b.isOpen());
            first = runChild();
        }
        {
            // The next run: the same ports, registered anew in another order.
            JackPeer a(clientName("tq3ids_a"), {QStringLiteral("src")}, {QStringLiteral("dst")});
            JackPeer b(clientName("tq3ids_b"), {QStringLiteral("src_1"), QStringLiteral("src_2")},
                       {QStringLiteral("dst_1"), QStringLiteral("dst_2")});
            QVERIFY(a.isOpen() && b.isOpen());
            second = runChild();
        }
        QCOMPARE(first.size(), 6);
        QVERIFY2(first.join('\n').contains(clientName("tq3ids_b") + QLatin1String(":src_2")),
                 qPrintable(first.join('\n')));
        QCOMPARE(second, first);
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 4 && std::strcmp(argv[1], kListIdentities) == 0)
        return listIdentities(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    tst_JackWinMM test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_jackwinmm.moc"
