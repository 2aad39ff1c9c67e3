// Input that cannot all be kept: a bulk dump that arrives while every input buffer is out, and
// one cut off by closing the input. What is lost must be counted, and what is delivered must be
// whole: never the front of one dump glued to the back of it or of the next.

#include "RecordingObserver.h"
#include "TWinMIDITestAccess.h"
#include "VirtualMidi.h"
#include "platform/winmm/WinMMLayer_p.h"
#include "transport/TMIDIReaderRefConInterface.h"
#include "winmidi/TWinMIDI.h"

#include <QTest>

#include <atomic>
#include <mutex>
#include <semaphore>

namespace vm = tq3::virtualmidi;

namespace {

constexpr int kPort = 1;
constexpr int kDevice = 0;

// F0 <payload> F7 with a payload that shows misplaced bytes.
QByteArray dump(int payload, int seed)
{
    QByteArray out(payload + 2, Qt::Uninitialized);
    out[0] = char(0xF0);
    for (int i = 0; i < payload; ++i)
        out[1 + i] = char((i * 31 + (i >> 7) + seed) & 0x7F);
    out[payload + 1] = char(0xF7);
    return out;
}

const QByteArray kHold = QByteArray::fromHex("903c64");   // the observer waits inside this one
const QByteArray kMarker = QByteArray::fromHex("8f7f7f"); // everything before it has come

// Keeps what it hears; waits inside kHold until let go, so that no input buffer goes back to
// the device meanwhile.
class Observer final : public RecordingObserver
{
public:
    Observer()
    {
        intercept = [this](const QByteArray& m) {
            if (!m.startsWith(kHold))
                return false;
            held.release();
            letGo.acquire();
            return true;
        };
    }
    bool heard(const QByteArray& shortMessage) const
    {
        QByteArray word = shortMessage;
        word.resize(4, '\0');
        return has(word);
    }

    std::binary_semaphore held{0};
    std::binary_semaphore letGo{0};
};

// Every input buffer back with the device, and nothing left in the ring: what came has been read.
bool allBuffersBack(TWinMIDI* t)
{
    TWinMIDIDeviceState* state = TWinMIDITestAccess::state(t);
    if (state->records.ring().avail() > 0)
        return false;
    for (int i = 0; i < TWinMIDIDeviceState::kInputBuffers; ++i)
        if (!(std::atomic_ref<DWORD>(state->inputHeaders[i].dwFlags).load() & MHDR_INQUEUE))
            return false;
    return true;
}

struct ReleaseTransport
{
    void operator()(TWinMIDI* t) const { t->Release(); }
};

} // namespace

class tst_InputLoss : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(tq3::winmm::selectBackend("virtual") == MMSYSERR_NOERROR);
        QVERIFY(vm::reset());
    }

    void dumpWhileEveryBufferIsOut_data();
    void dumpWhileEveryBufferIsOut();
    void dumpCutOffByClosingTheInput();
    void dumpPartlyBeyondTheRing();
    void shortMessagesBeyondTheRing_data();
    void shortMessagesBeyondTheRing();
};

void tst_InputLoss::dumpWhileEveryBufferIsOut_data()
{
    // Payloads beyond what 64 buffers of 4096 bytes hold, cut where the buffers run out.
    QTest::addColumn<int>("payload");
    QTest::newRow("a buffer too long") << 64 * 4096 + 100;
    QTest::newRow("far too long") << 100 * 4096;
    QTest::newRow("its end alone lost") << 64 * 4096 - 1;
}

void tst_InputLoss::dumpWhileEveryBufferIsOut()
{
    QFETCH(int, payload);
    Observer observer;
    std::unique_ptr<TWinMIDI, ReleaseTransport> t(
        static_cast<TWinMIDI*>(&MIDITransportInstance(nullptr)));
    t->registerMIDIobserver(&observer);
    QVERIFY(t->openInput(kPort));
    const quint64 layerBefore = tq3::winmm::lostBytesUnstarted(kDevice);

    // The push thread waits inside a delivery while the dump arrives: no buffer comes back.
    QVERIFY(vm::inject(kDevice, kHold));
    QVERIFY(observer.held.try_acquire_for(std::chrono::seconds(30)));
    const QByteArray broken = dump(payload, 1);
    QVERIFY(vm::inject(kDevice, broken));
    QVERIFY(vm::flushInput(kDevice));
    observer.letGo.release();
    QTRY_VERIFY_WITH_TIMEOUT(allBuffersBack(t.get()), 30000);

    // The next dump, once the buffers are back, comes whole and alone.
    const QByteArray next = dump(5000, 2);
    QVERIFY(vm::inject(kDevice, next + kMarker));
    QTRY_VERIFY_WITH_TIMEOUT(observer.heard(kMarker), 30000);
    QByteArray marker = kMarker;
    marker.resize(4, '\0');
    QCOMPARE(observer.messages(), QList<QByteArray>({next, marker}));

    // All of the broken dump is counted as lost, where it was lost or thrown away.
    const qint64 counted =
        qint64(tq3::winmm::lostBytesUnstarted(kDevice) - layerBefore) + qint64(t->lostInputBytes());
    QCOMPARE(counted, qint64(broken.size()));
}

void tst_InputLoss::dumpCutOffByClosingTheInput()
{
    Observer observer;
    std::unique_ptr<TWinMIDI, ReleaseTransport> t(
        static_cast<TWinMIDI*>(&MIDITransportInstance(nullptr)));
    t->registerMIDIobserver(&observer);
    QVERIFY(t->openInput(kPort));

    // Three buffers of a dump have come, the rest is still on its way when the input closes.
    // They have reached the parser once the push thread has read their records and given every
    // buffer back (closing waits for the read under way to end).
    const QByteArray cut = dump(5 * 4096, 3);
    QVERIFY(vm::inject(kDevice, cut.left(3 * 4096)));
    QVERIFY(vm::flushInput(kDevice));
    QTRY_VERIFY_WITH_TIMEOUT(allBuffersBack(t.get()), 30000);
    QCOMPARE(t->closeInput(), 0);

    // Opened again: the next dump is not glued onto what came of the first.
    QVERIFY(t->openInput(kPort));
    const QByteArray next = dump(100, 4);
    QVERIFY(vm::inject(kDevice, next + kMarker));
    QTRY_VERIFY_WITH_TIMEOUT(observer.heard(kMarker), 30000);
    QByteArray marker = kMarker;
    marker.resize(4, '\0');
    QCOMPARE(observer.messages(), QList<QByteArray>({next, marker}));
}

void tst_InputLoss::dumpPartlyBeyondTheRing()
{
    // The ring, full of short messages while the push thread cannot read it, has room for the
    // first buffers of a dump only: the rest does not fit. The next dump must come whole and
    // alone, and all of the broken one counts as lost.
    Observer observer;
    std::unique_ptr<TWinMIDI, ReleaseTransport> t(
        static_cast<TWinMIDI*>(&MIDITransportInstance(nullptr)));
    t->registerMIDIobserver(&observer);
    QVERIFY(t->openInput(kPort));
    QVERIFY(vm::inject(kDevice, kHold));
    QVERIFY(observer.held.try_acquire_for(std::chrono::seconds(30)));

    constexpr long kLongRecord = TWinMIDIInputRecords::kHeadBytes + 4096;
    constexpr int kShorts = int((TWinMIDIDeviceState::kRingBytes - 10 * kLongRecord) /
                                TWinMIDIInputRecords::kShortBytes);
    const QByteArray note = QByteArray::fromHex("913c64");
    QVERIFY(vm::inject(kDevice, note.repeated(kShorts)));
    const QByteArray broken = dump(20 * 4096, 5);
    QVERIFY(vm::inject(kDevice, broken));
    QVERIFY(vm::flushInput(kDevice));
    QTRY_VERIFY_WITH_TIMEOUT(t->lostInputRecords() >= 10, 30000);
    observer.letGo.release();
    QTRY_VERIFY_WITH_TIMEOUT(allBuffersBack(t.get()), 30000);

    const QByteArray next = dump(5000, 6);
    QVERIFY(vm::inject(kDevice, next + kMarker));
    QTRY_VERIFY_WITH_TIMEOUT(observer.heard(kMarker), 30000);
    QList<QByteArray> got = observer.messages();
    QCOMPARE(got.size(), kShorts + 2);
    QCOMPARE(got.at(kShorts), next);
    QCOMPARE(qint64(t->lostInputBytes()), qint64(broken.size()));
}

void tst_InputLoss::shortMessagesBeyondTheRing_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("note on") << QByteArray::fromHex("913c64");
    QTest::newRow("program change") << QByteArray::fromHex("c205");
    QTest::newRow("tune request") << QByteArray::fromHex("f6");
}

void tst_InputLoss::shortMessagesBeyondTheRing()
{
    // More short messages than the ring holds records, while the push thread cannot read it:
    // those that do not fit are lost, and counted by their length on the wire.
    QFETCH(QByteArray, message);
    Observer observer;
    std::unique_ptr<TWinMIDI, ReleaseTransport> t(
        static_cast<TWinMIDI*>(&MIDITransportInstance(nullptr)));
    t->registerMIDIobserver(&observer);
    QVERIFY(t->openInput(kPort));
    QVERIFY(vm::inject(kDevice, kHold));
    QVERIFY(observer.held.try_acquire_for(std::chrono::seconds(30)));

    constexpr int kRecords =
        TWinMIDIDeviceState::kRingBytes / TWinMIDIInputRecords::kShortBytes;
    constexpr int kSent = kRecords + 1000;
    QVERIFY(vm::inject(kDevice, message.repeated(kSent)));
    QVERIFY(vm::flushInput(kDevice));
    // The layer has filed them all; its callbacks have run once the lost ones are counted.
    QTRY_VERIFY_WITH_TIMEOUT(t->lostInputRecords() >= unsigned(kSent - kRecords), 30000);
    observer.letGo.release();
    // Once the ring is read, the marker finds room.
    QTRY_VERIFY_WITH_TIMEOUT(TWinMIDITestAccess::state(t.get())->records.ring().avail() == 0, 30000);
    QVERIFY(vm::inject(kDevice, kMarker));
    QTRY_VERIFY_WITH_TIMEOUT(observer.heard(kMarker), 30000);

    // Tune requests are dropped by the parser on purpose; the others are heard.
    const qsizetype heard = observer.messages().size() - 1;
    const qint64 lost = qint64(t->lostInputRecords());
    if (message.at(0) != char(0xF6))
        QCOMPARE(heard + lost, qint64(kSent));
    QVERIFY(lost > 0);
    QCOMPARE(qint64(t->lostInputBytes()), lost * message.size());
}

QTEST_GUILESS_MAIN(tst_InputLoss)
#include "tst_inputloss.moc"
