// Input that cannot all be kept: a bulk dump that arrives while every input buffer is out, and
// one cut off by closing the input. What is lost must be counted, and what is delivered must be
// whole: never the front of one dump glued to the back of it or of the next.

#include "platform/backends/virtual/VirtualMidi.h"
#include "platform/winmm/WinMMLayer_p.h"
#include "transport/TMIDIReaderRefConInterface.h"
#include "winmidi/TWinMIDI.h"
#include "winmidi/TWinMIDIDeviceState.h"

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
class Observer final : public TMIDIReaderRefConInterface
{
public:
    int read(int length, const void* data, bool, bool) override
    {
        const QByteArray m(static_cast<const char*>(data), length);
        if (m.startsWith(kHold)) {
            held.release();
            letGo.acquire();
            return 0;
        }
        std::lock_guard lock(m_mutex);
        m_messages.append(m);
        return 0;
    }
    // Deep copies: a list shared with the push thread would be released inside Qt, where the
    // race checker cannot see the ordering.
    QList<QByteArray> messages() const
    {
        std::lock_guard lock(m_mutex);
        QList<QByteArray> copy;
        for (const QByteArray& m : m_messages)
            copy.append(QByteArray(m.constData(), m.size()));
        return copy;
    }
    bool heard(const QByteArray& shortMessage) const
    {
        QByteArray word = shortMessage;
        word.resize(4, '\0');
        return messages().contains(word);
    }

    std::binary_semaphore held{0};
    std::binary_semaphore letGo{0};

private:
    mutable std::mutex m_mutex;
    QList<QByteArray> m_messages;
};

// Every input buffer back with the device, and nothing left in the ring: what came has been read.
bool allBuffersBack(TWinMIDI* t)
{
    TWinMIDIDeviceState* state = TWinMIDITestAccess::state(t);
    if (state->ring.avail() > 0)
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
    const quint64 layerBefore = tq3::winmm::lostBytes(kDevice);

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
        qint64(tq3::winmm::lostBytes(kDevice) - layerBefore) + qint64(t->lostInputBytes());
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

QTEST_GUILESS_MAIN(tst_InputLoss)
#include "tst_inputloss.moc"
