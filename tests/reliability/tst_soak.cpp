// A soak of the transport on the virtual loopback pair: four threads send a random mix of short
// messages and System Exclusive messages of up to 256 KiB, an observer answers some of what it
// hears, the input and the output are closed and opened again at random, and the transport is
// terminated and released at random moments for a new one.
//
// Every message carries its sender and its number, so that each delivery can be checked: whole,
// exactly one that was sent, in order per sender. Between two quiet points (no message in
// flight, proven by a marker that travels behind them all), every message that was sent and not
// delivered must be one the library counted as lost, byte for byte. Threads, file descriptors
// and memory must be the same at the end as after the first transport.
//
// TQ3_SOAK_SECONDS sets how long it runs (20 s unless set; an hour by hand), TQ3_SOAK_SEED the
// seed of its random choices.

#include "TWinMIDITestAccess.h"
#include "VirtualMidi.h"
#include "platform/win32/Win32Faults_p.h"
#include "platform/winmm/WinMMLayer_p.h"
#include "transport/TMIDIReaderRefConInterface.h"
#include "winmidi/TWinMIDI.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace vm = tq3::virtualmidi;

namespace {

constexpr int kPort = 1;
constexpr int kDevice = 0;
constexpr int kSenders = 4;
constexpr int kAnswerer = kSenders; // the observer's own sender number
constexpr int kMaxPayload = 256 * 1024;

// Each run takes a new seed unless TQ3_SOAK_SEED repeats one; it is printed either way.
std::uint32_t soakSeed()
{
    bool ok = false;
    const uint seed = qEnvironmentVariableIntValue("TQ3_SOAK_SEED", &ok);
    return ok ? seed : std::random_device()();
}

int soakSeconds()
{
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("TQ3_SOAK_SECONDS", &ok);
    return ok && seconds > 0 ? seconds : 20;
}

// --- messages ------------------------------------------------------------------------------------
//
// Short: [status | sender] [seq >> 7 & 7F] [seq & 7F], for the statuses below.
// System Exclusive: F0 <sender> <seq: 3 groups of 7 bits> <payload length L: 3 groups> then
// L - 7 pattern bytes, F7. The payload L (1 byte to 256 KiB) counts the sender and tag bytes;
// a shorter one carries what of them fits.

constexpr std::uint8_t kShortStatus[] = {0x90, 0xB0, 0xE0, 0xA0};
constexpr int kTagBytes = 7;

std::uint8_t patternByte(int sender, std::uint32_t seq, int i)
{
    return std::uint8_t((sender * 29 + seq * 7 + std::uint32_t(i) * 13 + (std::uint32_t(i) >> 7)) &
                        0x7F);
}

QByteArray shortMessage(int sender, std::uint32_t seq, int kind)
{
    QByteArray m(3, Qt::Uninitialized);
    m[0] = char(kShortStatus[kind % 4] | sender);
    m[1] = char((seq >> 7) & 0x7F);
    m[2] = char(seq & 0x7F);
    return m;
}

// A payload shorter than the tag carries as much of the tag as fits.
QByteArray sysexMessage(int sender, std::uint32_t seq, int payload)
{
    std::uint8_t tag[kTagBytes];
    tag[0] = std::uint8_t(sender);
    for (int g = 0; g < 3; ++g) {
        tag[1 + g] = std::uint8_t((seq >> (14 - 7 * g)) & 0x7F);
        tag[4 + g] = std::uint8_t((std::uint32_t(payload) >> (14 - 7 * g)) & 0x7F);
    }
    QByteArray m(payload + 2, Qt::Uninitialized);
    auto* b = reinterpret_cast<std::uint8_t*>(m.data());
    b[0] = 0xF0;
    for (int i = 0; i < payload; ++i)
        b[1 + i] = i < kTagBytes ? tag[i] : patternByte(sender, seq, i);
    b[payload + 1] = 0xF7;
    return m;
}

// The bits of the number that a payload of this length carries.
std::uint32_t seqBitsCarried(int payload)
{
    static constexpr std::uint32_t masks[] = {0, 0, 0x1FC000, 0x1FFF80};
    return payload >= 4 ? 0x1FFFFF : masks[payload];
}

// A delivery decoded, or why it is not a message that was sent.
struct Decoded
{
    bool ok = false;
    bool sysex = false;
    int sender = -1;
    std::uint32_t seq = 0;
    std::uint32_t seqMask = 0x3FFF; // the bits of seq that the message carries
    QString why;
};

Decoded decode(const std::uint8_t* b, int length)
{
    Decoded d;
    if (length == 4 && b[0] >= 0x80 && b[0] < 0xF0) {
        const int sender = b[0] & 0x0F;
        bool known = false;
        for (std::uint8_t s : kShortStatus)
            known = known || (b[0] & 0xF0) == s;
        if (!known || sender > kAnswerer || b[1] > 0x7F || b[2] > 0x7F || b[3] != 0) {
            d.why = QStringLiteral("short message not sent: %1")
                        .arg(QString::fromLatin1(
                            QByteArray(reinterpret_cast<const char*>(b), 4).toHex()));
            return d;
        }
        d.sender = sender;
        d.seq = (std::uint32_t(b[1]) << 7) | b[2];
        d.ok = true;
        return d;
    }
    if (length < 3 || b[0] != 0xF0 || b[length - 1] != 0xF7) {
        d.why = QStringLiteral("not a whole message: %1 bytes from %2 to %3")
                    .arg(length)
                    .arg(length > 0 ? b[0] : 0, 2, 16)
                    .arg(length > 0 ? b[length - 1] : 0, 2, 16);
        return d;
    }
    d.sysex = true;
    d.sender = b[1];
    const int payload = length - 2;
    d.seqMask = seqBitsCarried(payload);
    for (int g = 0; g < 3 && 2 + g <= payload; ++g)
        d.seq |= std::uint32_t(b[2 + g]) << (14 - 7 * g);
    // Then it must be, byte for byte, the message of that number and length.
    const QByteArray expected =
        d.sender < kSenders ? sysexMessage(d.sender, d.seq, payload) : QByteArray();
    if (expected.size() != length ||
        std::memcmp(expected.constData(), b, std::size_t(length)) != 0) {
        int at = 0;
        while (at < expected.size() && std::uint8_t(expected[at]) == b[at])
            ++at;
        d.why = QStringLiteral("System Exclusive of %1 bytes tagged %2/%3 wrong from byte %4")
                    .arg(length)
                    .arg(d.sender)
                    .arg(d.seq)
                    .arg(at);
        return d;
    }
    d.ok = true;
    return d;
}

// --- what was sent and what came back
// -------------------------------------------------------------

struct Sent
{
    std::uint32_t seq;
    int bytes;
    bool sysex;
};

// Per sender, the messages handed to the output and not yet delivered, oldest first. One wire
// carries them all, in order, so a delivery settles everything of its sender that went before:
// those were lost.
class Ledger
{
public:
    void sent(int sender, std::uint32_t seq, int bytes, bool sysex)
    {
        std::lock_guard lock(m_mutex);
        m_pending[sender].push_back({seq, bytes, sysex});
    }

    // A delivery; false (and why) when it is none of the messages pending.
    bool delivered(const Decoded& d, int length, QString* why)
    {
        std::lock_guard lock(m_mutex);
        std::deque<Sent>& q = m_pending[d.sender];
        for (std::size_t k = 0; k < q.size(); ++k) {
            const Sent s = q[k];
            if (s.sysex != d.sysex || (s.seq & d.seqMask) != (d.seq & d.seqMask))
                continue;
            // A short dump carries too little of its number to tell it from others by that
            // alone; its length tells more.
            if (d.sysex && d.seqMask != 0x1FFFFF && s.bytes != length)
                continue;
            if (d.sysex && s.bytes != length) {
                *why = QStringLiteral("System Exclusive %1/%2 came back with %3 bytes of %4")
                           .arg(d.sender)
                           .arg(s.seq)
                           .arg(length)
                           .arg(s.bytes);
                return false;
            }
            for (std::size_t j = 0; j < k; ++j) {
                m_lostBytes += q[j].bytes;
                ++m_lostMessages;
            }
            q.erase(q.begin(), q.begin() + std::ptrdiff_t(k) + 1);
            ++m_delivered;
            m_deliveredBytes += s.bytes;
            return true;
        }
        *why = QStringLiteral("%1 %2/%3 was never sent, or came back twice or out of order")
                   .arg(QLatin1String(d.sysex ? "System Exclusive" : "short message"))
                   .arg(d.sender)
                   .arg(d.seq);
        return false;
    }

    // At a quiet point: whatever is still pending was lost.
    void settle()
    {
        std::lock_guard lock(m_mutex);
        for (auto& q : m_pending) {
            for (const Sent& s : q) {
                m_lostBytes += s.bytes;
                ++m_lostMessages;
            }
            q.clear();
        }
    }
    // The last message of `sender`, which its send refused after all.
    void forgetLast(int sender)
    {
        std::lock_guard lock(m_mutex);
        if (!m_pending[sender].empty())
            m_pending[sender].pop_back();
    }
    // Where nothing can be told about what is pending (sent while the input was closed, or in
    // flight when it closed): forgotten.
    void forget()
    {
        std::lock_guard lock(m_mutex);
        for (auto& q : m_pending) {
            m_forgotten += qint64(q.size());
            q.clear();
        }
    }
    // Losses since the last call.
    qint64 takeLostBytes()
    {
        std::lock_guard lock(m_mutex);
        m_lostTotal += m_lostBytes;
        return std::exchange(m_lostBytes, 0);
    }

    qint64 delivered() const
    {
        std::lock_guard lock(m_mutex);
        return m_delivered;
    }
    qint64 deliveredBytes() const
    {
        std::lock_guard lock(m_mutex);
        return m_deliveredBytes;
    }
    qint64 lostMessages() const
    {
        std::lock_guard lock(m_mutex);
        return m_lostMessages;
    }
    qint64 forgotten() const
    {
        std::lock_guard lock(m_mutex);
        return m_forgotten;
    }

private:
    mutable std::mutex m_mutex;
    std::deque<Sent> m_pending[kSenders + 1];
    qint64 m_lostBytes = 0;
    qint64 m_lostTotal = 0;
    qint64 m_lostMessages = 0;
    qint64 m_delivered = 0;
    qint64 m_deliveredBytes = 0;
    qint64 m_forgotten = 0;
};

// The first thing that went wrong, kept for the end.
class Failures
{
public:
    void add(const QString& what)
    {
        std::lock_guard lock(m_mutex);
        ++m_count;
        if (m_first.isEmpty())
            m_first = what;
    }
    int count() const
    {
        std::lock_guard lock(m_mutex);
        return m_count;
    }
    QString first() const
    {
        std::lock_guard lock(m_mutex);
        return m_first;
    }

private:
    mutable std::mutex m_mutex;
    int m_count = 0;
    QString m_first;
};

// Senders pass it while they use the transport; whoever replaces the transport or quiets the wire
// closes it and waits for them to leave. Closing goes first, so that senders cannot keep it open.
class Gate
{
public:
    void enter()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_closed; });
        ++m_users;
    }
    void leave()
    {
        std::lock_guard lock(m_mutex);
        if (--m_users == 0)
            m_changed.notify_all();
    }
    void close()
    {
        std::unique_lock lock(m_mutex);
        m_closed = true;
        m_changed.wait(lock, [this] { return m_users == 0; });
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_closed = false;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_users = 0;
    bool m_closed = false;
};

// The marker that proves the wire empty behind it: a short message no sender sends.
const QByteArray kMarker = QByteArray::fromHex("8f7f7f");

struct Shared
{
    Ledger ledger;
    Failures failures;
    Gate gate;
    // While set the observer does not answer; `answering` is held across an answer.
    std::atomic<bool> quieting{false};
    std::mutex answering;
    std::atomic<bool> stop{false};
    std::atomic<TWinMIDI*> transport{nullptr};
    std::atomic<int> markersSeen{0};
    std::atomic<qint64> answers{0};
    std::uint32_t answerSeq = 0; // the push thread's only
    std::atomic<qint64> sentMessages{0};
    std::atomic<qint64> sentBytes{0};
};

// Checks every delivery and answers every 16th message of a sender with a short message of
// its own, from the push thread.
class Observer final : public TMIDIReaderRefConInterface
{
public:
    explicit Observer(Shared& shared) : m_shared(shared) {}

    int read(int length, const void* data, bool, bool) override
    {
        const auto* b = static_cast<const std::uint8_t*>(data);
        if (length == 4 && QByteArray(static_cast<const char*>(data), 3) == kMarker) {
            m_shared.markersSeen.fetch_add(1);
            return 0;
        }
        // Closing the output resets it, which turns off the notes our note-ons left sounding.
        if (length == 4 && (b[0] & 0xF0) == 0x80 && b[2] == 0x40 && b[3] == 0)
            return 0;
        const Decoded d = decode(b, length);
        QString why = d.why;
        if (!d.ok || !m_shared.ledger.delivered(d, d.sysex ? length : 3, &why)) {
            if (TWinMIDI* t = m_shared.transport.load())
                why += QStringLiteral(" (lost so far: %1 bytes on the device; %2 records, %3 bytes "
                                      "in the transport)")
                           .arg(tq3::winmm::lostBytesUnstarted(kDevice))
                           .arg(t->lostInputRecords())
                           .arg(t->lostInputBytes());
            m_shared.failures.add(why);
            return 0;
        }
        if (d.sender != kAnswerer && (d.seq & 15) == 0) {
            std::lock_guard lock(m_shared.answering);
            if (!m_shared.quieting.load())
                answer();
        }
        return 0;
    }

private:
    void answer()
    {
        TWinMIDI* t = m_shared.transport.load();
        if (!t)
            return;
        const std::uint32_t seq = m_shared.answerSeq++;
        const QByteArray m = shortMessage(kAnswerer, seq, int(seq));
        // Recorded first: the answer may be back before outputData returns.
        m_shared.ledger.sent(kAnswerer, seq, 3, false);
        if (t->outputData(int(m.size()), m.constData()))
            m_shared.answers.fetch_add(1);
        else
            m_shared.ledger.forgetLast(kAnswerer);
    }

    Shared& m_shared;
};

} // namespace

namespace {

int entriesIn(const char* folder)
{
    return int(QDir(QString::fromLatin1(folder))
                   .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
                   .size());
}

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.value(1).toLongLong() * 4096;
}

bool underSanitizer()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

struct Usage
{
    int threads = 0;
    int descriptors = 0;
    long heapBlocks = 0;
    long taskBlocks = 0;
    qint64 resident = 0;
};

Usage usage()
{
    return {entriesIn("/proc/self/task"), entriesIn("/proc/self/fd"), tq3::faults::heapBlocksLive(),
            tq3::faults::taskMemBlocksLive(), residentBytes()};
}

// One sender: a random mix, mostly short messages and small dumps, now and then up to 256 KiB.
void runSender(Shared& shared, int id, std::uint32_t seed)
{
    std::mt19937 random(seed);
    std::uint32_t seq = 0;
    while (!shared.stop.load()) {
        const int roll = int(random() % 1000);
        QByteArray m;
        bool sysex = true;
        if (roll < 500) {
            m = shortMessage(id, seq, int(random() % 4));
            sysex = false;
        } else if (roll < 520) {
            m = sysexMessage(id, seq, 1 + int(random() % kTagBytes)); // shorter than its tag
        } else if (roll < 850) {
            m = sysexMessage(id, seq, kTagBytes + int(random() % 250));
        } else if (roll < 980) {
            m = sysexMessage(id, seq, 257 + int(random() % 8000));
        } else if (roll < 998) {
            m = sysexMessage(id, seq, 8192 + int(random() % 57000));
        } else {
            m = sysexMessage(id, seq, 65536 + int(random() % (kMaxPayload - 65536 + 1)));
        }
        shared.gate.enter();
        if (TWinMIDI* t = shared.transport.load()) {
            // Recorded first: it may be back before outputData returns.
            shared.ledger.sent(id, seq, int(m.size()), sysex);
            if (t->outputData(int(m.size()), m.constData())) {
                shared.sentMessages.fetch_add(1);
                shared.sentBytes.fetch_add(m.size());
            } else {
                shared.ledger.forgetLast(id);
            }
            ++seq;
        }
        shared.gate.leave();
        // A pause now and then, longer after a long message, as an editor between patches.
        if (random() % 4 == 0)
            std::this_thread::sleep_for(
                std::chrono::microseconds(random() % (200 + m.size() / 64)));
    }
}

} // namespace

class tst_Soak : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void soak();

private:
    TWinMIDI* newTransport();
    bool openInput();
    // Stops the senders and the answers, and waits until everything sent has been delivered
    // or lost: the marker, sent behind it all, has come back. False if it never does.
    bool quiet();
    void resume();
    // At a quiet point: what was lost since the last one against what the library counted.
    void settle(const char* where);
    void snapshotCounters();
    void endTransport(bool hot);

    Shared m_shared;
    std::vector<std::unique_ptr<Observer>> m_observers; // each outlives its transport
    const std::uint32_t m_seed = soakSeed();
    std::mt19937 m_random{m_seed};
    quint64 m_layerLost = 0;
    unsigned long m_transportLost = 0;
    int m_markers = 0;
    int m_settled = 0;
    int m_windowsChecked = 0;
    qint64 m_lostChecked = 0;
    int m_transports = 0;
    int m_inputCloses = 0;
    int m_outputCloses = 0;
};

void tst_Soak::initTestCase()
{
    QVERIFY(tq3::winmm::selectBackend("virtual") == MMSYSERR_NOERROR);
    QVERIFY(vm::reset());
    vm::setCallLogLimit(0);
}

TWinMIDI* tst_Soak::newTransport()
{
    auto* t = static_cast<TWinMIDI*>(&MIDITransportInstance(nullptr));
    m_observers.push_back(std::make_unique<Observer>(m_shared));
    t->registerMIDIobserver(m_observers.back().get());
    ++m_transports;
    return t;
}

bool tst_Soak::openInput()
{
    return m_shared.transport.load()->openInput(kPort) != nullptr;
}

bool tst_Soak::quiet()
{
    m_shared.gate.close();
    m_shared.quieting = true;
    {
        std::lock_guard lock(m_shared.answering);
    } // an answer under way has gone out
    TWinMIDI* t = m_shared.transport.load();
    TWinMIDIDeviceState* state = TWinMIDITestAccess::state(t);
    // Long messages go out after outputData has returned.
    const bool idle = QTest::qWaitFor(
        [&] {
            for (int i = 0; i < TWinMIDIDeviceState::kOutputBuffers; ++i)
                if (std::atomic_ref<DWORD>(state->outputHeaders[i].dwFlags).load() & MHDR_INQUEUE)
                    return false;
            return true;
        },
        60000);
    if (!idle) {
        m_shared.failures.add(QStringLiteral("long messages never went out"));
        return false;
    }
    if (!t->openInput(0))
        return true; // input closed: nothing comes back
    ++m_markers;
    if (!vm::inject(kDevice, kMarker))
        return false;
    if (!QTest::qWaitFor([&] { return m_shared.markersSeen.load() >= m_markers; }, 60000)) {
        m_shared.failures.add(QStringLiteral("the marker never came back: input stalled"));
        return false;
    }
    return true;
}

void tst_Soak::resume()
{
    m_shared.quieting = false;
    m_shared.gate.open();
}

void tst_Soak::snapshotCounters()
{
    m_layerLost = tq3::winmm::lostBytesUnstarted(kDevice);
    m_transportLost = m_shared.transport.load()->lostInputBytes();
    m_shared.ledger.takeLostBytes();
}

void tst_Soak::settle(const char* where)
{
    m_shared.ledger.settle();
    const qint64 lost = m_shared.ledger.takeLostBytes();
    const qint64 counted = qint64(tq3::winmm::lostBytesUnstarted(kDevice) - m_layerLost) +
                           qint64(m_shared.transport.load()->lostInputBytes() - m_transportLost);
    ++m_windowsChecked;
    m_lostChecked += lost;
    if (lost != counted)
        m_shared.failures.add(QStringLiteral("%1: %2 bytes lost, %3 counted as lost")
                                  .arg(QLatin1String(where))
                                  .arg(lost)
                                  .arg(counted));
    snapshotCounters();
}

void tst_Soak::endTransport(bool hot)
{
    TWinMIDI* t = m_shared.transport.load();
    if (hot) {
        // Terminated in the middle of the traffic, released a moment later.
        t->terminate();
        std::this_thread::sleep_for(std::chrono::milliseconds(m_random() % 30));
        m_shared.gate.close();
    } else if (quiet()) {
        settle("before a release");
    }
    t->terminate();
    m_shared.transport = nullptr;
    t->Release();
    m_shared.ledger.forget();
}

void tst_Soak::soak()
{
    const int seconds = soakSeconds();
    qInfo("%d s, seed %u (TQ3_SOAK_SEED repeats it)", seconds, m_seed);
    QElapsedTimer clock;
    clock.start();

    m_shared.transport = newTransport();
    QVERIFY(openInput());
    QVERIFY(m_shared.transport.load()->openOutput(kPort));
    snapshotCounters();

    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i)
        senders.emplace_back(runSender, std::ref(m_shared), i, m_seed + 1 + std::uint32_t(i));

    Usage first;
    bool haveFirst = false;
    while (clock.elapsed() < seconds * 1000LL && m_shared.failures.count() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + m_random() % 250));
        TWinMIDI* t = m_shared.transport.load();
        const int roll = int(m_random() % 100);
        if (roll < 30) {
            // The input closes at a quiet point, then while traffic runs on.
            const bool hot = roll < 12;
            if (!hot && quiet()) {
                settle("before the input closed");
                resume();
            }
            t->closeInput();
            ++m_inputCloses;
            std::this_thread::sleep_for(std::chrono::milliseconds(m_random() % 60));
            // Reopened with nothing in flight: what was sent meanwhile went nowhere.
            quiet();
            m_shared.ledger.forget();
            if (!openInput())
                m_shared.failures.add(QStringLiteral("the input did not open again"));
            snapshotCounters();
            resume();
        } else if (roll < 50) {
            t->closeOutput();
            ++m_outputCloses;
            std::this_thread::sleep_for(std::chrono::milliseconds(m_random() % 60));
            if (!t->openOutput(kPort))
                m_shared.failures.add(QStringLiteral("the output did not open again"));
        } else if (roll < 65) {
            if (quiet())
                settle("at a quiet point");
            resume();
        } else if (roll < 80) {
            endTransport(roll < 72);
            // Between two transports: what is left must not grow.
            const Usage now = usage();
            // The first sample after the first minute, or a tenth of a shorter run.
            if (!haveFirst && clock.elapsed() > std::min(60000LL, seconds * 100LL)) {
                first = now;
                first.threads -= kSenders; // gone by the end
                haveFirst = true;
            }
            m_shared.transport = newTransport();
            if (!openInput() || !m_shared.transport.load()->openOutput(kPort))
                m_shared.failures.add(QStringLiteral("a new transport did not open"));
            snapshotCounters();
            resume();
        }
    }

    // The last quiet point, and the end.
    if (quiet())
        settle("at the end");
    m_shared.stop = true;
    m_shared.gate.open();
    for (std::thread& s : senders)
        s.join();
    m_shared.gate.close();
    TWinMIDI* last = m_shared.transport.exchange(nullptr);
    last->Release();
    const Usage end = usage();

    qInfo("%lld messages (%lld MiB) sent, %lld answers; %lld delivered (%lld MiB), %lld lost "
          "(%lld bytes in %d checked windows), %lld unaccountable around closes; %d transports, "
          "%d input and %d output closes",
          m_shared.sentMessages.load(), m_shared.sentBytes.load() >> 20, m_shared.answers.load(),
          m_shared.ledger.delivered(), m_shared.ledger.deliveredBytes() >> 20,
          m_shared.ledger.lostMessages(), m_lostChecked, m_windowsChecked,
          m_shared.ledger.forgotten(), m_transports, m_inputCloses, m_outputCloses);
    QVERIFY2(m_shared.failures.count() == 0, qPrintable(QStringLiteral("%1 failures, the first: %2")
                                                            .arg(m_shared.failures.count())
                                                            .arg(m_shared.failures.first())));
    QVERIFY(m_shared.ledger.delivered() > 0);
    QVERIFY(m_windowsChecked > 0);

    // Nothing open, nothing left running, nothing grown since the first transport was gone.
    QVERIFY(!tq3::winmm::anyDeviceOpen());
    if (haveFirst) {
        QTRY_COMPARE(usage().threads, first.threads);
        QCOMPARE(end.descriptors, first.descriptors);
        QCOMPARE(end.heapBlocks, first.heapBlocks);
        QCOMPARE(end.taskBlocks, first.taskBlocks);
        if (!underSanitizer())
            QVERIFY2(end.resident - first.resident < (32 << 20),
                     qPrintable(QStringLiteral("resident memory grew by %1 KiB")
                                    .arg((end.resident - first.resident) >> 10)));
    }
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Qt Test ends a test function after five minutes; the soak is one function that runs as
    // long as it is asked to, with time to wind down after.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number((qint64(soakSeconds()) + 300) * 1000));
    tst_Soak test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_soak.moc"
