// The ALSA backend against a real sequencer: the kernel's "Midi Through" port, which sends back
// what it receives, and a second client of our own making in the role of another program.
// Runs inside the machine of scripts/alsa-vm (TQ3_ALSA_VM=1). On a desktop, TQ3_ALSA_LIVE=1
// runs it too; it then sends a lot of System Exclusive through Midi Through port 0, so
// nothing should listen there.

#include "RecordingObserver.h"
#include "SendRecorder.h"
#include "SysexPattern.h"
#include "platform/backends/BackendTable_p.h"
#include "platform/backends/MonotonicClock_p.h"
#include "platform/backends/alsa/AlsaBackend_p.h"
#include "platform/backends/alsa/AlsaPacer_p.h"
#include "platform/backends/alsa/AlsaSequencer_p.h"
#include "ports/MIDIPortAccessor.h"
#include "transport/IMIDIPortObserver.h"
#include "transport/TMIDIReaderRefConInterface.h"
#include "win32api/Extensions_p.h"
#include "win32api/Win32Api_p.h"
#include "winmidi/TWinMIDI.h"

#include <alsa/asoundlib.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace tq3::backend;

namespace {

const QString kThrough = QStringLiteral("Midi Through Port-0");
// A port that others may read and subscribe to, as a device's output is.
constexpr unsigned kReadable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
constexpr int kLong = 180'000; // ms: a MiB at the software pace, slowly emulated

const std::uint8_t* bytesOf(const QByteArray& a)
{
    return reinterpret_cast<const std::uint8_t*>(a.constData());
}

class Sink : public IInputSink
{
public:
    void receive(const std::uint8_t* bytes, std::size_t length, std::int64_t time) override
    {
        std::lock_guard lock(m_mutex);
        m_bytes.append(reinterpret_cast<const char*>(bytes), qsizetype(length));
        m_times.push_back(time);
    }
    void failed() override { m_failed = true; }
    void lost(std::uint64_t messages, std::uint64_t, bool, const char* reason) override
    {
        std::lock_guard lock(m_mutex);
        m_lostMessages += messages;
        m_lossReason = QString::fromUtf8(reason);
    }
    std::uint64_t lostMessages() const
    {
        std::lock_guard lock(m_mutex);
        return m_lostMessages;
    }
    QString lossReason() const
    {
        std::lock_guard lock(m_mutex);
        return QString(m_lossReason.constData(), m_lossReason.size());
    }

    // A copy of its own: a shared one would be freed on either thread, unseen by the race
    // checker inside Qt.
    QByteArray bytes() const
    {
        std::lock_guard lock(m_mutex);
        return QByteArray(m_bytes.constData(), m_bytes.size());
    }
    qsizetype size() const
    {
        std::lock_guard lock(m_mutex);
        return m_bytes.size();
    }
    bool hasFailed() const { return m_failed; }
    // The time of each receive(), in order.
    std::vector<std::int64_t> times() const
    {
        std::lock_guard lock(m_mutex);
        return m_times;
    }

private:
    mutable std::mutex m_mutex;
    QByteArray m_bytes;
    std::uint64_t m_lostMessages = 0;
    QString m_lossReason;
    std::vector<std::int64_t> m_times;
    std::atomic<bool> m_failed{false};
};

// Holds up the sequencer's one input thread in its first delivery, until released (or a minute
// has passed): nothing is read meanwhile, on any of our ports.
class StallingSink : public Sink
{
public:
    void receive(const std::uint8_t* bytes, std::size_t length, std::int64_t time) override
    {
        Sink::receive(bytes, length, time);
        std::unique_lock lock(m_stallMutex);
        if (m_entered)
            return;
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::minutes(1), [this] { return m_released; });
    }
    bool waitEntered()
    {
        std::unique_lock lock(m_stallMutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_entered; });
    }
    void release()
    {
        std::lock_guard lock(m_stallMutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_stallMutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_released = false;
};

// Another program on the sequencer: a client with ports of its own, reading on its own thread
// with a pause after each read, as a busy program would.
// Whether this process may make a thread real-time at all: else a test of priorities has
// nothing to show.
bool mayUseRealTime()
{
    bool allowed = false;
    std::thread probe([&] {
        sched_param rt{};
        rt.sched_priority = sched_get_priority_min(SCHED_FIFO);
        allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0;
    });
    probe.join();
    return allowed;
}

// Notes, for each call, the thread it came on and how that thread was scheduled then.
class PolicySink : public Sink
{
public:
    void receive(const std::uint8_t* bytes, std::size_t length, std::int64_t time) override
    {
        m_thread.store(pid_t(::gettid()));
        m_policy.store(sched_getscheduler(0));
        Sink::receive(bytes, length, time);
    }
    pid_t thread() const { return m_thread.load(); }
    int policy() const { return m_policy.load(); }

private:
    std::atomic<pid_t> m_thread{0};
    std::atomic<int> m_policy{-1};
};

class Peer
{
public:
    explicit Peer(const char* name)
    {
        if (snd_seq_open(&m_seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) {
            m_seq = nullptr;
            return;
        }
        snd_seq_set_client_name(m_seq, name);
        snd_midi_event_new(0, &m_decoder);
        snd_midi_event_no_status(m_decoder, 1);
    }
    ~Peer()
    {
        m_stop = true;
        if (m_reader.joinable())
            m_reader.join();
        if (m_decoder)
            snd_midi_event_free(m_decoder);
        if (m_seq)
            snd_seq_close(m_seq);
    }
    bool isValid() const { return m_seq != nullptr; }
    int client() const { return snd_seq_client_id(m_seq); }

    int createPort(const char* name, unsigned capability)
    {
        return snd_seq_create_simple_port(m_seq, name, capability,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC |
                                              SND_SEQ_PORT_TYPE_APPLICATION);
    }
    void deletePort(int port) { snd_seq_delete_simple_port(m_seq, port); }
    // Room for that many events while the reader is busy (the sequencer's default is 200).
    void setInputPool(int cells) { snd_seq_set_client_pool_input(m_seq, cells); }

    void startReading(std::chrono::milliseconds pause)
    {
        m_reader = std::thread([this, pause] {
            while (!m_stop) {
                snd_seq_event_t* event = nullptr;
                int rc;
                while ((rc = snd_seq_event_input(m_seq, &event)) >= 0 || rc == -ENOSPC) {
                    if (rc == -ENOSPC) {
                        ++m_overruns;
                        continue;
                    }
                    unsigned char buffer[16];
                    std::lock_guard lock(m_mutex);
                    if (event->type == SND_SEQ_EVENT_SYSEX) {
                        m_received.append(static_cast<const char*>(event->data.ext.ptr),
                                          event->data.ext.len);
                    } else {
                        const long n =
                            snd_midi_event_decode(m_decoder, buffer, sizeof buffer, event);
                        if (n > 0)
                            m_received.append(reinterpret_cast<const char*>(buffer), n);
                    }
                }
                std::this_thread::sleep_for(pause);
            }
        });
    }

    // A note on from `port`, to its subscribers or to one address.
    int sendNote(int port, int note, int destClient = -1, int destPort = -1)
    {
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        snd_seq_ev_set_noteon(&event, 0, note, 100);
        snd_seq_ev_set_source(&event, port);
        if (destClient >= 0)
            snd_seq_ev_set_dest(&event, destClient, destPort);
        else
            snd_seq_ev_set_subs(&event);
        snd_seq_ev_set_direct(&event);
        return snd_seq_event_output_direct(m_seq, &event);
    }

    // One System Exclusive event (the whole message or a piece of it) to the port's subscribers.
    int sendSysex(int port, const QByteArray& bytes)
    {
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        snd_seq_ev_set_sysex(&event, unsigned(bytes.size()), const_cast<char*>(bytes.constData()));
        snd_seq_ev_set_source(&event, port);
        snd_seq_ev_set_subs(&event);
        snd_seq_ev_set_direct(&event);
        return snd_seq_event_output_direct(m_seq, &event);
    }

    // A subscription, as aconnect makes it: from our `port` to another client's, or from
    // another client's to our `port`.
    int connectTo(int port, int client, int destPort)
    {
        return snd_seq_connect_to(m_seq, port, client, destPort);
    }
    int connectFrom(int port, int client, int sourcePort)
    {
        return snd_seq_connect_from(m_seq, port, client, sourcePort);
    }
    int disconnectTo(int port, int client, int destPort)
    {
        return snd_seq_disconnect_to(m_seq, port, client, destPort);
    }

    // A System Exclusive message to the port's subscribers in pieces of 256 bytes, at about
    // what a program that plays a file sends (a little over 256 KiB a second), so that the
    // receiver's event pool never overflows.
    bool sendSysexPaced(int port, const QByteArray& message)
    {
        for (qsizetype at = 0, n = 0; at < message.size(); at += 256, ++n) {
            if (sendSysex(port, message.mid(at, 256)) < 0)
                return false;
            if (n % 4 == 3)
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
        return true;
    }

    QByteArray received() const
    {
        std::lock_guard lock(m_mutex);
        return QByteArray(m_received.constData(), m_received.size());
    }
    int overruns() const { return m_overruns; }

private:
    snd_seq_t* m_seq = nullptr;
    snd_midi_event_t* m_decoder = nullptr;
    std::thread m_reader;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_overruns{0};
    mutable std::mutex m_mutex;
    QByteArray m_received;
};

// What a port observer heard.
class PortEvents : public IMIDIPortObserver
{
public:
    void portsChanged() override { ++m_changes; }
    void portLost(bool direction, const QUuid& port) override
    {
        std::lock_guard lock(m_mutex);
        m_lost[direction] = port;
    }
    int changes() const { return m_changes; }
    QUuid lost(bool direction) const
    {
        std::lock_guard lock(m_mutex);
        return m_lost[direction];
    }

private:
    std::atomic<int> m_changes{0};
    mutable std::mutex m_mutex;
    QUuid m_lost[2];
};

// The first run in the machine keeps the identities in `file` of the home folder; a later run
// finds the same.
void sameAsInTheFirstRun(const char* file, const QUuid& in, const QUuid& out)
{
    QFile record(QDir::home().filePath(QLatin1String(file)));
    const QByteArray now = (in.toString() + '\n' + out.toString()).toLatin1();
    if (qEnvironmentVariableIntValue("TQ3_ALSA_VM_RUN") > 1) {
        QVERIFY2(record.open(QIODevice::ReadOnly), "the first run left no identities");
        QCOMPARE(record.readAll(), now);
    } else {
        QVERIFY(record.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(record.write(now), qint64(now.size()));
    }
}

template <class T> struct ReleaseIt
{
    void operator()(T* p) const { p->Release(); }
};
using Accessor = std::unique_ptr<IMIDIPortAccessor, ReleaseIt<IMIDIPortAccessor>>;
using Transport = std::unique_ptr<TMIDITransport, ReleaseIt<TMIDITransport>>;

} // namespace

class tst_AlsaVm : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void listing();
    void clientNameIsSettable();
    void shortMessagesInOrder();
    void sysexThroughMidiThrough_data();
    void sysexThroughMidiThrough();
    void cancelEndsSysexOnTheWire();
    void inputFromAnotherProgram();
    void outputToAnotherProgram();
    void slowReceiverLosesNothing();
    void addressesHandedOnAreNotTakenForGone();
    void identitiesAndTransport();
    void asyncSendsThroughMidiThrough();
    void secondClientComesAndGoes();
    void longNamesAndAnOpenOfAPortThatLeft();
    void overflowIsReportedAndNothingGlued();
    void pushThreadWaitsAtItsOwnPriority();
    void inputThreadWaitsRealTimeAndCallsOutOrdinary();
    void timesAreTheSequencersStamps();
    void ownPortsTalkToOtherPrograms();
    void ownPortIdentityAcrossRuns();

private:
    struct Through
    {
        Sink sink;
        std::unique_ptr<IInputPort> in;
        std::unique_ptr<IOutputPort> out;
    };
    // Midi Through opened both ways: what goes out comes back into the sink.
    bool openThrough(Through* through);
    // Our input of the port listed as `name`.
    MMRESULT openInput(const char* name, IInputSink* sink, std::unique_ptr<IInputPort>* port)
    {
        return m_backend->openInput(m_backend->inputNames().indexOf(name), sink, port);
    }

    std::unique_ptr<IBackend> m_backend;
    std::shared_ptr<AlsaSequencer> m_sequencer;
};

void tst_AlsaVm::initTestCase()
{
    if (!qEnvironmentVariableIsSet("TQ3_ALSA_VM") && !qEnvironmentVariableIsSet("TQ3_ALSA_LIVE"))
        QSKIP("needs a real sequencer: runs through scripts/alsa-vm (or set TQ3_ALSA_LIVE=1)");
    // The WinMM layer chooses its backend at its first call, which comes later.
    qputenv("TQ3_MIDI_BACKEND", "alsa");
    QString error;
    m_backend = createAlsaBackend(tq3::platform::Settings::fromEnvironment(), &error);
    QVERIFY2(m_backend, qPrintable(error));
    m_sequencer = static_cast<AlsaBackend*>(m_backend.get())->sequencer();
}

bool tst_AlsaVm::openThrough(Through* through)
{
    const int in = m_backend->inputNames().indexOf(kThrough);
    const int out = m_backend->outputNames().indexOf(kThrough);
    return in >= 0 && out >= 0 &&
           m_backend->openInput(in, &through->sink, &through->in) == MMSYSERR_NOERROR &&
           m_backend->openOutput(out, &through->out) == MMSYSERR_NOERROR;
}

void tst_AlsaVm::listing()
{
    const QStringList inputs = m_backend->inputNames();
    const QStringList outputs = m_backend->outputNames();
    QVERIFY2(inputs.contains(kThrough), qPrintable(inputs.join(", ")));
    QVERIFY2(outputs.contains(kThrough), qPrintable(outputs.join(", ")));
    for (const QString& name : inputs + outputs) {
        QVERIFY(!name.contains("Timer") && !name.contains("Announce"));
        QVERIFY(name.size() <= tq3::kDeviceNameUnits);
    }

    // Our own ports, open now, are not devices; the numbering stays as it was.
    Through through;
    QVERIFY(openThrough(&through));
    int ours = 0;
    for (const AlsaPort& p : m_sequencer->ports())
        ours += p.client == m_sequencer->clientId() ? 1 : 0;
    QVERIFY(ours >= 2);
    QCOMPARE(m_backend->inputNames(), inputs);
    QCOMPARE(m_backend->outputNames(), outputs);

    // One client for the process, however many backends are made.
    QString error;
    auto second = createAlsaBackend(tq3::platform::Settings::fromEnvironment(), &error);
    QVERIFY2(second, qPrintable(error));
    QCOMPARE(static_cast<AlsaBackend*>(second.get())->sequencer(), m_sequencer);

    QCOMPARE(m_backend->openInput(int(inputs.size()), &through.sink, &through.in),
             MMSYSERR_BADDEVICEID);
    QCOMPARE(m_backend->openOutput(-1, &through.out), MMSYSERR_BADDEVICEID);
}

void tst_AlsaVm::clientNameIsSettable()
{
    auto ourName = [this] {
        snd_seq_client_info_t* info;
        snd_seq_client_info_alloca(&info);
        // Asked by another client, as any program would see us.
        snd_seq_t* seq = nullptr;
        snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0);
        snd_seq_get_any_client_info(seq, m_sequencer->clientId(), info);
        const QString name = QString::fromUtf8(snd_seq_client_info_get_name(info));
        snd_seq_close(seq);
        return name;
    };
    // By default the application's name, as Qt knows it.
    QCOMPARE(ourName(), QCoreApplication::applicationName());
    AlsaSequencer::setClientName(QStringLiteral("Editor für Synths"));
    QCOMPARE(ourName(), QStringLiteral("Editor für Synths"));
    AlsaSequencer::setClientName(QString());
    QCOMPARE(ourName(), QStringLiteral("tq3midi"));
}

void tst_AlsaVm::shortMessagesInOrder()
{
    Through through;
    QVERIFY(openThrough(&through));
    const std::int64_t before = tq3::platform::monotonicMicroseconds();
    QByteArray sent;
    for (int i = 0; i < 2000; ++i) {
        QByteArray m;
        switch (i % 6) {
        case 0:
            m = QByteArray("\x90\x00\x40", 3);
            m[1] = char(i % 128);
            break;
        case 1:
            m = QByteArray("\x80\x00\x00", 3);
            m[1] = char(i % 128);
            break;
        case 2:
            m = QByteArray("\xB3\x07\x00", 3);
            m[2] = char(i % 128);
            break;
        case 3:
            m = QByteArray("\xC5\x00", 2);
            m[1] = char(i % 128);
            break;
        case 4:
            m = QByteArray("\xE1\x00\x40", 3);
            m[1] = char(i % 128);
            break;
        case 5:
            m = QByteArray("\xF8", 1);
            break;
        }
        QCOMPARE(through.out->send(bytesOf(m), std::size_t(m.size())), MMSYSERR_NOERROR);
        sent += m;
    }
    QTRY_COMPARE_WITH_TIMEOUT(through.sink.size(), sent.size(), 30'000);
    QVERIFY(through.sink.bytes() == sent);
    QCOMPARE(m_sequencer->inputOverruns(), std::uint64_t(0));
    // Times in order, none before the first send nor after it was all in.
    const std::vector<std::int64_t> times = through.sink.times();
    QVERIFY(!times.empty());
    QVERIFY(std::is_sorted(times.begin(), times.end()));
    QVERIFY(times.front() >= before);
    QVERIFY(times.back() <= tq3::platform::monotonicMicroseconds());
}

void tst_AlsaVm::sysexThroughMidiThrough_data()
{
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("chunk"); // bytes per send; 0 for the whole message at once
    QTest::newRow("4 KiB") << 4096 << 0;
    QTest::newRow("64 KiB") << 65536 << 0;
    QTest::newRow("64 KiB in sends of 1000") << 65536 << 1000;
    QTest::newRow("1 MiB") << 1024 * 1024 << 0;
}

void tst_AlsaVm::sysexThroughMidiThrough()
{
    QFETCH(int, total);
    QFETCH(int, chunk);
    Through through;
    QVERIFY(openThrough(&through));
    const QByteArray message = sysexOfSize(total, total % 97);
    const int step = chunk > 0 ? chunk : total;
    for (int at = 0; at < total; at += step) {
        const int n = qMin(step, total - at);
        QCOMPARE(through.out->send(bytesOf(message) + at, std::size_t(n)), MMSYSERR_NOERROR);
    }
    QTRY_COMPARE_WITH_TIMEOUT(through.sink.size(), qsizetype(total), kLong);
    // The pace it tells (what a caller waits by) is the pace it sent at: a port of a program's.
    QCOMPARE(through.out->bytesPerSecond(), AlsaPacer::forSoftware().bytesPerSecond());
    const QByteArray got = through.sink.bytes();
    if (got != message) {
        qsizetype i = 0;
        while (i < got.size() && got.at(i) == message.at(i))
            ++i;
        QFAIL(qPrintable(QStringLiteral("first difference at byte %1").arg(i)));
    }
    QCOMPARE(m_sequencer->inputOverruns(), std::uint64_t(0));
}

void tst_AlsaVm::cancelEndsSysexOnTheWire()
{
    Through through;
    QVERIFY(openThrough(&through));
    const QByteArray message = sysexOfSize(1024 * 1024);
    std::atomic<unsigned> result{~0u};
    std::thread sender(
        [&] { result = through.out->send(bytesOf(message), std::size_t(message.size())); });
    QTRY_VERIFY_WITH_TIMEOUT(through.sink.size() > 8192, kLong);
    through.out->cancel();
    sender.join();
    QCOMPARE(result.load(), MMSYSERR_ERROR);
    // The receiver is told that the message ended, and the port goes on working.
    const QByteArray note("\x90\x3C\x40", 3);
    QCOMPARE(through.out->send(bytesOf(note), 3), MMSYSERR_NOERROR);
    QTRY_VERIFY_WITH_TIMEOUT(through.sink.bytes().endsWith(note), 30'000);
    const QByteArray got = through.sink.bytes();
    QVERIFY(got.size() < message.size());
    QCOMPARE(got.at(got.size() - 4), char(0xF7));
    QVERIFY(message.startsWith(got.left(got.size() - 4)));
}

void tst_AlsaVm::inputFromAnotherProgram()
{
    Peer peer("tq3 test peer");
    QVERIFY(peer.isValid());
    const int port = peer.createPort("peer keys", kReadable);
    QVERIFY(port >= 0);
    const int index = m_backend->inputNames().indexOf("peer keys");
    QVERIFY2(index >= 0, qPrintable(m_backend->inputNames().join(", ")));
    Sink sink;
    std::unique_ptr<IInputPort> in;
    QCOMPARE(m_backend->openInput(index, &sink, &in), MMSYSERR_NOERROR);

    // An event written straight to our port from elsewhere is not the device's.
    const int other = peer.createPort("peer other", SND_SEQ_PORT_CAP_READ);
    QVERIFY(other >= 0);
    int ourPort = -1;
    for (const AlsaPort& p : m_sequencer->ports())
        if (p.client == m_sequencer->clientId() && p.portName == "in: peer keys")
            ourPort = p.port;
    QVERIFY(ourPort >= 0);
    QVERIFY(peer.sendNote(other, 10, m_sequencer->clientId(), ourPort) >= 0);
    QVERIFY(peer.sendNote(port, 11) >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(sink.bytes(), QByteArray("\x90\x0B\x64", 3), 30'000);

    // The program goes away: the sink hears of it.
    QVERIFY(!sink.hasFailed());
    peer.deletePort(port);
    QTRY_VERIFY_WITH_TIMEOUT(sink.hasFailed(), 30'000);
    in.reset();

    // Gone before it is opened: the listing it came from no longer holds.
    const int again = peer.createPort("peer keys", kReadable);
    const int at = m_backend->inputNames().indexOf("peer keys");
    peer.deletePort(again);
    QCOMPARE(m_backend->openInput(at, &sink, &in), MIDIERR_NODEVICE);
}

void tst_AlsaVm::outputToAnotherProgram()
{
    Peer peer("tq3 test synth");
    QVERIFY(peer.isValid());
    const int port =
        peer.createPort("peer synth", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
    QVERIFY(port >= 0);
    peer.startReading(std::chrono::milliseconds(1));
    const int index = m_backend->outputNames().indexOf("peer synth");
    QVERIFY2(index >= 0, qPrintable(m_backend->outputNames().join(", ")));
    std::unique_ptr<IOutputPort> out;
    QCOMPARE(m_backend->openOutput(index, &out), MMSYSERR_NOERROR);
    const QByteArray note("\x91\x40\x7F", 3);
    QCOMPARE(out->send(bytesOf(note), 3), MMSYSERR_NOERROR);
    QTRY_COMPARE_WITH_TIMEOUT(peer.received(), note, 30'000);

    peer.deletePort(port);
    QTRY_COMPARE_WITH_TIMEOUT(out->send(bytesOf(note), 3), MMSYSERR_NODRIVER, 30'000);
}

void tst_AlsaVm::slowReceiverLosesNothing()
{
    // A program with the sequencer's default event pool that reads only now and then. Sent
    // without pacing, 64 KiB would overflow its pool many times over.
    Peer peer("tq3 slow synth");
    QVERIFY(peer.isValid());
    const int port =
        peer.createPort("slow synth", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
    QVERIFY(port >= 0);
    peer.startReading(std::chrono::milliseconds(2));
    const int index = m_backend->outputNames().indexOf("slow synth");
    QVERIFY(index >= 0);
    std::unique_ptr<IOutputPort> out;
    QCOMPARE(m_backend->openOutput(index, &out), MMSYSERR_NOERROR);
    const QByteArray message = sysexOfSize(65536, 5);
    QCOMPARE(out->send(bytesOf(message), std::size_t(message.size())), MMSYSERR_NOERROR);
    QTRY_COMPARE_WITH_TIMEOUT(peer.received().size(), message.size(), kLong);
    QVERIFY(peer.received() == message);
    QCOMPARE(peer.overruns(), 0);
}

void tst_AlsaVm::addressesHandedOnAreNotTakenForGone()
{
    // Each program that comes and goes leaves its announcements behind in our queue, and the
    // next one gets its client number. A device opened meanwhile must not be taken for gone.
    for (int round = 0; round < 30; ++round) {
        auto peer = std::make_unique<Peer>("tq3 short-lived");
        QVERIFY(peer->isValid());
        const int port = peer->createPort("short-lived",
                                          SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ |
                                              SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
        QVERIFY(port >= 0);
        peer->startReading(std::chrono::milliseconds(1));
        Sink sink;
        std::unique_ptr<IInputPort> in;
        std::unique_ptr<IOutputPort> out;
        QCOMPARE(openInput("short-lived", &sink, &in), MMSYSERR_NOERROR);
        QCOMPARE(m_backend->openOutput(m_backend->outputNames().indexOf("short-lived"), &out),
                 MMSYSERR_NOERROR);
        const QByteArray note("\x90\x3C\x40", 3);
        QCOMPARE(out->send(bytesOf(note), 3), MMSYSERR_NOERROR);
        QTRY_COMPARE_WITH_TIMEOUT(peer->received(), note, 30'000);
        QVERIFY(peer->sendNote(port, 0x3C) >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(sink.bytes(), QByteArray("\x90\x3C\x64", 3), 30'000);
        QVERIFY(!sink.hasFailed());
        QCOMPARE(out->send(bytesOf(note), 3), MMSYSERR_NOERROR);
        // Alternately the program or we go first.
        if (round % 2)
            peer.reset();
        in.reset();
        out.reset();
    }
}

void tst_AlsaVm::identitiesAndTransport()
{
    // Through the WinMM layer, as the rest of the library sees the backend.
    QCOMPARE(QByteArray(tq3midiBackendName()), QByteArray("alsa"));
    QCOMPARE(QByteArray(tq3midiBackendError()), QByteArray());

    const QString inName = kThrough + "<[Inp]>";
    const QString outName = kThrough + "<[Out]>";
    QUuid in, out;
    {
        // Released however the block ends, so that the identities are stored for the next run.
        const Accessor accessor(MIDIPortAccessor("tq3-transport", "alsa-vm"));
        in = accessor->portIdentity(inName, false);
        out = accessor->portIdentity(outName, true);
        QVERIFY(!in.isNull() && !out.isNull());

        // The transport works over it unchanged.
        const Transport transport(&MIDITransportInstance(accessor.get()));
        RecordingObserver collector;
        transport->registerMIDIobserver(&collector);
        QVERIFY(transport->openInput(transport->getInpDescriptorPort(in)));
        QVERIFY(transport->openOutput(transport->getOutDescriptorPort(out)));
        const QByteArray message = sysexOfSize(20000, 3);
        const QByteArray note("\x90\x3C\x40", 3);
        QVERIFY(transport->outputData(int(message.size()), message.constData()));
        QVERIFY(transport->outputData(3, note.constData()));
        QTRY_COMPARE_WITH_TIMEOUT(collector.messages().size(), 2, kLong);
        QVERIFY(collector.messages().at(0) == message);
        // A short message reaches observers as the WinMM word: four bytes.
        QCOMPARE(collector.messages().at(1), note + '\0');
    }

    // A second accessor in this run agrees.
    {
        const Accessor accessor(MIDIPortAccessor("tq3-transport", "alsa-vm"));
        QCOMPARE(accessor->portIdentity(inName, false), in);
        QCOMPARE(accessor->portIdentity(outName, true), out);
    }

    // An earlier run in the same machine left its identities here: they must not change.
    sameAsInTheFirstRun("alsa-vm-identities", in, out);
}

// The transport's own sender on the sequencer: a bank comes back whole and in order, and a
// dump cancelled inside comes back as its start and F7.
void tst_AlsaVm::asyncSendsThroughMidiThrough()
{
    const Accessor accessor(MIDIPortAccessor("tq3-transport", "alsa-vm-async"));
    SendRecorder sends; // outlives the transport
    const Transport transport(&MIDITransportInstance(accessor.get()));
    RecordingObserver collector;
    transport->registerMIDIobserver(&collector);
    transport->registerSendObserver(&sends);
    QVERIFY(transport->openInput(
        transport->getInpDescriptorPort(accessor->portIdentity(kThrough + "<[Inp]>", false))));
    QVERIFY(transport->openOutput(
        transport->getOutDescriptorPort(accessor->portIdentity(kThrough + "<[Out]>", true))));

    QList<QByteArray> bank;
    for (int i = 0; i < 4; ++i)
        bank << sysexOfSize(3000 + 1000 * i, i);
    const quint64 id = transport->sendAsync(bank.join());
    QVERIFY(id);
    QVERIFY(sends.waitEnd(id, std::chrono::milliseconds(kLong)));
    QVERIFY2(sends.end(id).ok, qPrintable(sends.end(id).reason));
    QTRY_COMPARE_WITH_TIMEOUT(collector.messages().size(), bank.size(), kLong);
    QCOMPARE(collector.messages(), bank);

    const QByteArray dump = sysexOfSize(65536, 9);
    const quint64 cut = transport->sendAsync(dump, {0, 20000});
    QVERIFY(cut);
    QVERIFY(sends.waitBytes(cut, 4000, std::chrono::milliseconds(kLong)));
    QVERIFY(transport->cancelSend(cut));
    QVERIFY(sends.waitEnd(cut, std::chrono::milliseconds(kLong)));
    QCOMPARE(sends.end(cut).error, TMIDISendError::Cancelled);
    QTRY_COMPARE_WITH_TIMEOUT(collector.messages().size(), bank.size() + 1, kLong);
    const QByteArray back = collector.messages().last();
    QVERIFY2(back.size() > 4000 && back.size() < dump.size(), qPrintable(QString::number(back.size())));
    QCOMPARE(back.back(), char(0xF7));
    QVERIFY(dump.startsWith(back.chopped(1)));
}

void tst_AlsaVm::secondClientComesAndGoes()
{
    const Accessor accessor(MIDIPortAccessor("tq3-transport", "alsa-vm-watch"));
    PortEvents events; // outlive the transport, which calls them
    RecordingObserver collector;
    const Transport transport(&MIDITransportInstance(accessor.get()));
    transport->registerPortObserver(&events);
    transport->registerMIDIobserver(&collector);
    const QString inName = QStringLiteral("tq3-watch-src<[Inp]>");
    const QString outName = QStringLiteral("tq3-watch-dst<[Out]>");
    const auto appear = [&](std::optional<Peer>& peer) {
        peer.emplace("tq3-watch-peer");
        QVERIFY(peer->isValid());
        QVERIFY(peer->createPort("tq3-watch-src", kReadable) >= 0);
        QVERIFY(peer->createPort("tq3-watch-dst",
                                 SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE) >= 0);
    };

    int before = events.changes();
    std::optional<Peer> peer;
    appear(peer);
    QTRY_VERIFY(events.changes() > before);
    QTRY_VERIFY(accessor->refresh() || !accessor->portIdentity(outName, true).isNull());
    const QUuid in = accessor->portIdentity(inName, false);
    const QUuid out = accessor->portIdentity(outName, true);
    QVERIFY(!in.isNull() && !out.isNull());
    QVERIFY(transport->openInput(transport->getInpDescriptorPort(in)));
    QVERIFY(transport->openOutput(transport->getOutDescriptorPort(out)));
    peer->startReading(std::chrono::milliseconds(1));
    const QByteArray note("\x90\x3C\x40", 3);
    QVERIFY(transport->outputData(3, note.constData()));
    QTRY_COMPARE(peer->received(), note);

    // The other program ends while both ports are open.
    before = events.changes();
    peer.reset();
    QTRY_COMPARE(events.lost(false), in);
    QTRY_COMPARE(events.lost(true), out);
    QTRY_VERIFY(events.changes() > before);
    QVERIFY(!transport->outputData(3, note.constData()));
    QCOMPARE(transport->closeInput(), 0);
    QCOMPARE(transport->closeOutput(), 0);
    QVERIFY(accessor->refresh());
    QCOMPARE(transport->getInpDescriptorPort(in), 0);

    // It starts again (under another client number): found by its identities again.
    appear(peer);
    QTRY_VERIFY(accessor->refresh() || transport->getOutDescriptorPort(out) > 0);
    QVERIFY(transport->openOutput(transport->getOutDescriptorPort(out)));
    peer->startReading(std::chrono::milliseconds(1));
    QVERIFY(transport->outputData(3, note.constData()));
    QTRY_COMPARE(peer->received(), note);
    QCOMPARE(transport->closeOutput(), 0);
}

// Ports alike in their first 31 units keep apart by their whole client and port names, each
// under its own identity; an open of a port that left reaches nothing.
void tst_AlsaVm::longNamesAndAnOpenOfAPortThatLeft()
{
    const QString port0 = QStringLiteral("Midi Through [14] (capture): Port-0");
    const QString port1 = QStringLiteral("Midi Through [14] (capture): Port-1");
    const Accessor accessor(MIDIPortAccessor("tq3-transport", "alsa-vm-long"));
    const Transport transport(&MIDITransportInstance(accessor.get()));
    std::optional<Peer> peer(std::in_place, "tq3-long-peer");
    QVERIFY(peer->isValid());
    QVERIFY(peer->createPort(port0.toUtf8().constData(), kReadable) >= 0);
    QVERIFY(peer->createPort(port1.toUtf8().constData(), kReadable) >= 0);
    QTRY_VERIFY(accessor->refresh() ||
                !accessor->portIdentity(port1 + "<[Inp]>", false).isNull());
    const QUuid id0 = accessor->portIdentity(port0 + "<[Inp]>", false);
    const QUuid id1 = accessor->portIdentity(port1 + "<[Inp]>", false);
    QVERIFY(!id0.isNull() && !id1.isNull() && id0 != id1);
    const int number = transport->getInpDescriptorPort(id1);
    QVERIFY(number > 0);

    // The program ends before the application reads the ports again: the open must fail.
    peer.reset();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("the device listed there has gone"));
    QVERIFY(!transport->openInput(number));

    // It comes back with Port-1 alone: that port keeps its identity, never Port-0's.
    peer.emplace("tq3-long-peer");
    QVERIFY(peer->isValid());
    QVERIFY(peer->createPort(port1.toUtf8().constData(), kReadable) >= 0);
    QTRY_VERIFY(accessor->refresh() || transport->getInpDescriptorPort(id1) > 0);
    QCOMPARE(accessor->portIdentity(port1 + "<[Inp]>", false), id1);
    QVERIFY(!accessor->plugs(false).contains(id0));
    QVERIFY(transport->openInput(transport->getInpDescriptorPort(id1)));
    QCOMPARE(transport->closeInput(), 0);
}

// A message is timed when the sequencer got it, by the stamp of our queue, not when our input
// thread read it: notes sent while that thread is held up keep the times they were sent at.
// The push thread takes the input from the sequencer's input thread itself, held where that
// thread last woke; since that thread is an ordinary one, the push thread waits at its own
// priority, even where real time is allowed (as root here): a real-time wake-up would preempt
// the input thread in the middle of its work.
void tst_AlsaVm::pushThreadWaitsAtItsOwnPriority()
{
    if (!mayUseRealTime())
        QSKIP("this process may not use real-time scheduling");
    const Accessor accessor(MIDIPortAccessor("tq3-transport", "alsa-vm-priority"));
    const Transport transport(&MIDITransportInstance(accessor.get()));
    RecordingObserver collector;
    std::atomic<pid_t> pushThread{0};
    collector.hook = [&](const QByteArray&) { pushThread.store(pid_t(::gettid())); };
    transport->registerMIDIobserver(&collector);
    QVERIFY(transport->openInput(
        transport->getInpDescriptorPort(accessor->portIdentity(kThrough + "<[Inp]>", false))));
    QVERIFY(transport->openOutput(
        transport->getOutDescriptorPort(accessor->portIdentity(kThrough + "<[Out]>", true))));
    const QByteArray note("\x90\x3C\x40", 3);
    QVERIFY(transport->outputData(3, note.constData()));
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(), 1, kLong);
    const pid_t tid = pushThread.load();
    QVERIFY(tid > 0);
    // Waiting for the next input, the push thread is held on one processor (so it pumps the
    // input), and not real-time.
    const auto heldOnOne = [tid] {
        cpu_set_t set;
        CPU_ZERO(&set);
        return sched_getaffinity(tid, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1;
    };
    if (std::thread::hardware_concurrency() > 1)
        QTRY_VERIFY_WITH_TIMEOUT(heldOnOne(), 10'000);
    QCOMPARE(sched_getscheduler(tid), SCHED_OTHER);
    // And it still takes what comes.
    QVERIFY(transport->outputData(3, note.constData()));
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(), 2, kLong);
}

void tst_AlsaVm::inputThreadWaitsRealTimeAndCallsOutOrdinary()
{
    if (!mayUseRealTime())
        QSKIP("this process may not use real-time scheduling");
    // An input opened without a pump: the sequencer's input thread calls the sink itself.
    PolicySink sink;
    std::unique_ptr<IInputPort> in;
    std::unique_ptr<IOutputPort> out;
    QCOMPARE(m_backend->openInput(m_backend->inputNames().indexOf(kThrough), &sink, &in),
             MMSYSERR_NOERROR);
    QCOMPARE(m_backend->openOutput(m_backend->outputNames().indexOf(kThrough), &out),
             MMSYSERR_NOERROR);
    const QByteArray note("\x90\x3C\x40", 3);
    for (int round = 1; round <= 2; ++round) {
        QCOMPARE(out->send(bytesOf(note), std::size_t(note.size())), MMSYSERR_NOERROR);
        QTRY_COMPARE_WITH_TIMEOUT(sink.size(), qsizetype(3 * round), kLong);
        const pid_t tid = sink.thread();
        QVERIFY(tid > 0 && tid != pid_t(::gettid()));
        // The sink is code of the caller's: it runs at ordinary priority...
        QCOMPARE(sink.policy(), SCHED_OTHER);
        // ...and the thread waits for the kernel's next events real-time, so that ordinary
        // work cannot keep it from emptying the kernel's pool (once again after a call out).
        QTRY_COMPARE_WITH_TIMEOUT(sched_getscheduler(tid), SCHED_FIFO, 10'000);
    }
}

void tst_AlsaVm::timesAreTheSequencersStamps()
{
    Peer peer("tq3 stamps");
    QVERIFY(peer.isValid());
    const int notes = peer.createPort("tq3-stamps", kReadable);
    const int stall = peer.createPort("tq3-stamps-stall", kReadable);
    QVERIFY(notes >= 0 && stall >= 0);
    Sink timed;
    StallingSink stalled;
    std::unique_ptr<IInputPort> timedPort, stallPort;
    QCOMPARE(openInput("tq3-stamps", &timed, &timedPort), MMSYSERR_NOERROR);
    QCOMPARE(openInput("tq3-stamps-stall", &stalled, &stallPort), MMSYSERR_NOERROR);

    QVERIFY(peer.sendNote(stall, 1) >= 0);
    QVERIFY(stalled.waitEntered());
    const std::int64_t sendingFrom = tq3::platform::monotonicMicroseconds();
    QVERIFY(peer.sendNote(notes, 2) >= 0);
    QVERIFY(peer.sendNote(notes, 3) >= 0);
    const std::int64_t sentBy = tq3::platform::monotonicMicroseconds();
    // Long beside how late the kernel's timer may tick on an emulated machine, which is what
    // the stamps may be off by.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::int64_t releasedAt = tq3::platform::monotonicMicroseconds();
    stalled.release();

    QTRY_COMPARE_WITH_TIMEOUT(timed.size(), qsizetype(6), 30'000);
    const std::vector<std::int64_t> times = timed.times();
    QCOMPARE(times.size(), std::size_t(2));
    const auto shown = [&] {
        return QStringLiteral("sent %1..%2, released %3, times %4 %5")
            .arg(sendingFrom)
            .arg(sentBy)
            .arg(releasedAt)
            .arg(times[0])
            .arg(times[1]);
    };
    QVERIFY2(times[0] <= times[1], qPrintable(shown()));
    constexpr std::int64_t kTimerLateness = 200'000;
    QVERIFY2(times[0] >= sendingFrom - kTimerLateness, qPrintable(shown()));
    QVERIFY2(times[1] <= sentBy + kTimerLateness, qPrintable(shown()));
    QVERIFY2(times[1] < releasedAt, qPrintable(shown()));
}

void tst_AlsaVm::overflowIsReportedAndNothingGlued()
{
    // Another program floods our port while our input thread is held up (by a delivery to a
    // second port of ours that does not return): the kernel's queue for us overflows.
    Peer peer("tq3 flood");
    QVERIFY(peer.isValid());
    const int flood = peer.createPort("tq3-flood", kReadable);
    const int stall = peer.createPort("tq3-flood-stall", kReadable);
    const int late = peer.createPort("tq3-flood-late", kReadable);
    const int leaving = peer.createPort("tq3-flood-leaving", kReadable);
    QVERIFY(flood >= 0 && stall >= 0 && late >= 0 && leaving >= 0);

    const Accessor accessor(MIDIPortAccessor("tq3-transport", "alsa-vm-flood"));
    RecordingObserver collector;
    const Transport transport(&MIDITransportInstance(accessor.get()));
    auto* win = dynamic_cast<TWinMIDI*>(transport.get());
    QVERIFY(win);
    transport->registerMIDIobserver(&collector);
    const QUuid in = accessor->portIdentity(QStringLiteral("tq3-flood<[Inp]>"), false);
    QVERIFY(!in.isNull());
    QVERIFY(transport->openInput(transport->getInpDescriptorPort(in)));

    StallingSink stalled;
    std::unique_ptr<IInputPort> stallPort;
    QCOMPARE(openInput("tq3-flood-stall", &stalled, &stallPort), MMSYSERR_NOERROR);
    Sink leavingSink;
    std::unique_ptr<IInputPort> leavingPort;
    QCOMPARE(openInput("tq3-flood-leaving", &leavingSink, &leavingPort), MMSYSERR_NOERROR);

    // A dump begins and has reached the transport before the overflow.
    QByteArray head(201, '\x22');
    head[0] = char(0xF0);
    QVERIFY(peer.sendSysex(flood, head) >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(win->bufferedInputBytes() + transport->incomingBytes() >= head.size(),
                             30'000);
    const std::uint64_t overrunsBefore = m_sequencer->inputOverruns();
    QVERIFY(peer.sendNote(stall, 1) >= 0);
    QVERIFY(stalled.waitEntered());
    // A port opened now: what tells our input thread that its device's events start is queued
    // behind the rest, and goes with it.
    Sink lateSink;
    std::unique_ptr<IInputPort> latePort;
    QCOMPARE(openInput("tq3-flood-late", &lateSink, &latePort), MMSYSERR_NOERROR);
    // 200 KB of the dump's middle, where the kernel keeps at most 2000 cells of 28 bytes.
    const QByteArray middle(1000, '\x33');
    int refused = 0;
    for (int i = 0; i < 200; ++i)
        refused += peer.sendSysex(flood, middle) < 0 ? 1 : 0;
    qInfo("the kernel refused %d of 200 events to us", refused);
    // A device goes while the queue is full: its announcement cannot reach us.
    peer.deletePort(leaving);
    stalled.release();

    // Every open input hears of it, and the transport counts it, with the reason.
    const QString reason = QStringLiteral("the ALSA sequencer's input queue overflowed");
    QTRY_VERIFY_WITH_TIMEOUT(win->lostInputRecords() >= 1, 30'000);
    QCOMPARE(win->lostInputReason(), reason);
    QTRY_VERIFY_WITH_TIMEOUT(stalled.lostMessages() >= 1, 30'000);
    QCOMPARE(stalled.lossReason(), reason);
    QVERIFY(m_sequencer->inputOverruns() > overrunsBefore);
    // Still, the device that went fails its input, and the port opened late works.
    QTRY_VERIFY_WITH_TIMEOUT(leavingSink.hasFailed(), 30'000);
    QVERIFY(peer.sendNote(late, 0x40) >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(lateSink.bytes(), QByteArray("\x90\x40\x64", 3), 30'000);

    // The rest of the dump comes after the hole: it must not make a whole message of the head.
    QByteArray tail(101, '\x44');
    tail[100] = char(0xF7);
    const QByteArray whole = QByteArray::fromHex("F07E7F0601F7");
    QVERIFY(peer.sendSysex(flood, tail) >= 0);
    QVERIFY(peer.sendSysex(flood, whole) >= 0);
    QVERIFY(peer.sendNote(flood, 0x3C) >= 0);
    const QByteArray note("\x90\x3C\x64\0", 4);
    QTRY_VERIFY_WITH_TIMEOUT(collector.has(note), 30'000);
    const QList<QByteArray> got = collector.messages();
    QCOMPARE(got.size(), 2);
    QCOMPARE(got.at(0), whole);
    QCOMPARE(got.at(1), note);
    // The head that was cut counts among the lost bytes.
    QVERIFY2(win->lostInputBytes() >= std::size_t(head.size()),
             qPrintable(QString::number(win->lostInputBytes())));
}

// Ports of our own, as other programs see them and connect to them (as aconnect would).
void tst_AlsaVm::ownPortsTalkToOtherPrograms()
{
    const Accessor accessor(MIDIPortAccessor("tq3-transport", "alsa-vm-own"));
    QString error;
    const QUuid in = accessor->createPort(QStringLiteral("editor in"), false, &error);
    QVERIFY2(!in.isNull(), qPrintable(error));
    const QUuid out = accessor->createPort(QStringLiteral("editor out"), true, &error);
    QVERIFY2(!out.isNull(), qPrintable(error));
    const QUuid second = accessor->createPort(QStringLiteral("editor out 2"), true, &error);
    QVERIFY2(!second.isNull(), qPrintable(error));

    // Under our client's name, subscribable in the direction asked.
    int ourIn = -1, ourOut = -1, ourSecond = -1;
    for (const AlsaPort& p : m_sequencer->ports()) {
        if (p.client != m_sequencer->clientId())
            continue;
        QCOMPARE(p.clientName, m_sequencer->shownName());
        if (p.portName == "editor in") {
            ourIn = p.port;
            QCOMPARE(p.capability & (SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE),
                     unsigned(SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE));
        } else if (p.portName == "editor out") {
            ourOut = p.port;
            QCOMPARE(p.capability & kReadable, kReadable);
        } else if (p.portName == "editor out 2") {
            ourSecond = p.port;
        }
    }
    QVERIFY(ourIn >= 0 && ourOut >= 0 && ourSecond >= 0);
    QCOMPARE(accessor->portName(in).section(';', 1),
             m_sequencer->shownName() + QStringLiteral(":editor in<[Inp]>"));

    const Transport transport(&MIDITransportInstance(accessor.get()));
    RecordingObserver collector;
    transport->registerMIDIobserver(&collector);
    QVERIFY(transport->openInput(transport->getInpDescriptorPort(in)));
    QVERIFY(transport->openOutput(transport->getOutDescriptorPort(out)));

    // Two programs send to our input; each message arrives whole, 1 MiB of System Exclusive too.
    Peer keys("tq3 test keys");
    Peer player("tq3 test player");
    QVERIFY(keys.isValid() && player.isValid());
    const int keysOut = keys.createPort("keys out", kReadable);
    const int playerOut = player.createPort("player out", kReadable);
    QCOMPARE(keys.connectTo(keysOut, m_sequencer->clientId(), ourIn), 0);
    QCOMPARE(player.connectTo(playerOut, m_sequencer->clientId(), ourIn), 0);
    QVERIFY(keys.sendNote(keysOut, 0x30) >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(), 1, 30'000);
    const QByteArray dump = sysexOfSize(1 << 20, 9);
    QVERIFY(player.sendSysexPaced(playerOut, dump));
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(), 2, kLong);
    QVERIFY(collector.at(1) == dump);
    // One of them leaves: no error, and the other still reaches us.
    QCOMPARE(keys.disconnectTo(keysOut, m_sequencer->clientId(), ourIn), 0);
    QVERIFY(player.sendNote(playerOut, 0x31) >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(), 3, 30'000);
    QCOMPARE(collector.at(0), QByteArray("\x90\x30\x64\x00", 4));
    QCOMPARE(collector.at(2), QByteArray("\x90\x31\x64\x00", 4));
    BOOL lost = TRUE;
    QCOMPARE(tq3midiInGetLost(static_cast<HMIDIIN>(transport->openInput(0)), &lost),
             MMSYSERR_NOERROR);
    QCOMPARE(lost, FALSE);

    // What we send reaches every subscriber, byte for byte.
    Peer synthA("tq3 test synth A");
    Peer synthB("tq3 test synth B");
    QVERIFY(synthA.isValid() && synthB.isValid());
    const unsigned writable = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    // Programs that read now and then, with the room a program that takes dumps asks for (the
    // sequencer has no flow control: a smaller pool may overflow on a slow machine, and our
    // send then fails).
    synthA.setInputPool(2000);
    synthB.setInputPool(2000);
    const int aIn = synthA.createPort("synth A in", writable);
    const int bIn = synthB.createPort("synth B in", writable);
    QCOMPARE(synthA.connectFrom(aIn, m_sequencer->clientId(), ourOut), 0);
    QCOMPARE(synthB.connectFrom(bIn, m_sequencer->clientId(), ourOut), 0);
    QCOMPARE(accessor->portConnections(out), 2);
    QCOMPARE(accessor->portConnections(in), 1); // the player's
    synthA.startReading(std::chrono::milliseconds(1));
    synthB.startReading(std::chrono::milliseconds(1));
    const QByteArray reply = sysexOfSize(1 << 20, 4);
    QVERIFY(transport->outputData(int(reply.size()), reply.constData()));
    QTRY_COMPARE_WITH_TIMEOUT(synthA.received().size(), reply.size(), kLong);
    QTRY_COMPARE_WITH_TIMEOUT(synthB.received().size(), reply.size(), kLong);
    QVERIFY(synthA.received() == reply);
    QVERIFY(synthB.received() == reply);
    QCOMPARE(synthA.overruns() + synthB.overruns(), 0);

    // A subscriber that leaves is no error; with none at all a send still succeeds.
    const QByteArray note("\x92\x45\x30", 3);
    synthB.deletePort(bIn);
    QVERIFY(transport->outputData(3, note.constData()));
    QTRY_COMPARE_WITH_TIMEOUT(synthA.received(), reply + note, 30'000);
    synthA.deletePort(aIn);
    QVERIFY(transport->outputData(3, note.constData()));
    QCOMPARE(accessor->portConnections(out), 0);
    QCOMPARE(accessor->portConnections(second), 0);

    // Taken away: other programs no longer see it, and our input of it is lost.
    QVERIFY(accessor->removePort(in));
    AlsaPort gone;
    QVERIFY(!m_sequencer->port(m_sequencer->clientId(), ourIn, &gone));
    QCOMPARE(transport->closeInput(), 0);
    QCOMPARE(transport->closeOutput(), 0);
    QVERIFY(m_sequencer->port(m_sequencer->clientId(), ourOut, &gone)); // closing leaves it
}

// The same client name and port name give the same identity in the next run.
void tst_AlsaVm::ownPortIdentityAcrossRuns()
{
    // The same application: the client name the earlier tests of the run left does not count.
    AlsaSequencer::setClientName(QStringLiteral("tq3 own ports"));
    QUuid in, out;
    {
        const Accessor accessor(MIDIPortAccessor("tq3-transport", "alsa-vm-own"));
        in = accessor->createPort(QStringLiteral("editor in"), false);
        out = accessor->createPort(QStringLiteral("editor out"), true);
        QVERIFY(!in.isNull() && !out.isNull());
    }
    // Gone with the accessor.
    for (const AlsaPort& p : m_sequencer->ports())
        QVERIFY(p.client != m_sequencer->clientId() || !p.portName.startsWith("editor"));

    sameAsInTheFirstRun("alsa-vm-own-identities", in, out);
}

QTEST_GUILESS_MAIN(tst_AlsaVm)
#include "tst_alsa_vm.moc"
