// The transport's own sender over a transport that only has outputData (no held output): whole
// messages in order from several threads, cancels, a failing device, release with sends
// pending. Needs no backend, so the Windows build runs it too.

#include "ParserOnlyTransport.h"
#include "SendRecorder.h"
#include "SysexPattern.h"
#include "TestSemaphore.h"

#include <QTest>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Holds each send of an output until let go; outlives the transport, whose sender it wakes.
struct Gate
{
    std::atomic<bool> hold{false};
    TestSemaphore entered;
    TestSemaphore leave;
};

// An output that keeps every message it is given; it may hold each send at a gate, and fail
// from a given message on.
class OutputTransport : public ParserOnlyTransport
{
public:
    explicit OutputTransport(Gate* gate = nullptr) : m_gate(gate) {}

    void* openOutput(int port) override
    {
        if (port > 0)
            m_open.store(true);
        return m_open.load() ? this : nullptr;
    }
    int closeOutput() override
    {
        if (!m_open.load())
            return -1;
        cancelSendsFor(QStringLiteral("cancelled: the output was closed"));
        m_open.store(false);
        return 0;
    }
    bool outputData(int length, const void* data) override
    {
        if (!m_open.load())
            return false;
        if (m_gate && m_gate->hold.load()) {
            m_gate->entered.release();
            m_gate->leave.acquire();
        }
        std::lock_guard lock(m_mutex);
        if (failFrom >= 0 && m_messages.size() >= failFrom)
            return false;
        m_messages.append(QByteArray(static_cast<const char*>(data), length));
        return true;
    }
    QList<QByteArray> messages() const
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

    qsizetype failFrom = -1; // set before sending

protected:
    ~OutputTransport() override
    {
        // Before this class goes: the threads that call it.
        stopSending();
        stopPortThread();
    }

private:
    Gate* m_gate;
    std::atomic<bool> m_open{false};
    mutable std::mutex m_mutex;
    QList<QByteArray> m_messages;
};

struct Release
{
    void operator()(OutputTransport* t) const { t->Release(); }
};

} // namespace

class tst_SendQueue : public QObject
{
    Q_OBJECT

    std::unique_ptr<SendRecorder> m_recorder; // outlives each test's transport

private slots:
    void init() { m_recorder = std::make_unique<SendRecorder>(); }

    void wholeAndInOrderFromSeveralThreads()
    {
        std::unique_ptr<OutputTransport, Release> midi(new OutputTransport);
        midi->registerSendObserver(m_recorder.get());
        QVERIFY(midi->openOutput(1));
        constexpr int kThreads = 4, kSends = 25;
        QList<QByteArray> expected[kThreads];
        QList<quint64> ids[kThreads];
        for (int t = 0; t < kThreads; ++t)
            for (int n = 0; n < kSends; ++n) {
                QByteArray m = sysexOfSize(6 + n * 37 % 300, t * 100 + n);
                m[1] = char(t);
                expected[t] << m << QByteArray::fromHex("903C40");
            }
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int n = 0; n < 2 * kSends; n += 2)
                    ids[t] << midi->sendAsync(expected[t][n] + expected[t][n + 1]);
            });
        for (std::thread& t : threads)
            t.join();
        for (const auto& list : ids)
            for (quint64 id : list) {
                QVERIFY(id != 0);
                QVERIFY(m_recorder->waitEnd(id));
                QVERIFY(m_recorder->end(id).ok);
            }
        // Each send's two messages follow each other: no other send came between.
        const QList<QByteArray> got = midi->messages();
        QCOMPARE(got.size(), qsizetype(kThreads * kSends * 2));
        QList<QByteArray> byThread[kThreads];
        for (qsizetype i = 0; i < got.size(); i += 2) {
            QCOMPARE(quint8(got[i][0]), quint8(0xF0));
            QCOMPARE(got[i + 1], QByteArray::fromHex("903C40"));
            byThread[int(got[i][1])] << got[i] << got[i + 1];
        }
        for (int t = 0; t < kThreads; ++t)
            QCOMPARE(byThread[t], expected[t]);
    }

    // Without a held output a cancel takes effect between messages; what had not begun never
    // goes out, and closing or releasing ends what is pending as cancelled.
    void endedWhilePending_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("cancelSend") << "cancel";
        QTest::newRow("closeOutput") << "close";
        QTest::newRow("Release") << "release";
    }

    void endedWhilePending()
    {
        QFETCH(QString, how);
        Gate gate;
        std::unique_ptr<OutputTransport, Release> midi(new OutputTransport(&gate));
        midi->registerSendObserver(m_recorder.get());
        QVERIFY(midi->openOutput(1));
        gate.hold.store(true);
        const QByteArray bank = sysexOfSize(10, 1) + sysexOfSize(10, 2) + sysexOfSize(10, 3);
        const quint64 first = midi->sendAsync(bank);
        const quint64 second = midi->sendAsync(sysexOfSize(20));
        QVERIFY(first && second);
        gate.entered.acquire(); // the first message is under way
        std::thread releaser;
        if (how == "cancel") {
            QVERIFY(midi->cancelSend(first));
            QVERIFY(midi->cancelSend(second));
        } else if (how == "close") {
            QCOMPARE(midi->closeOutput(), 0);
        } else {
            releaser = std::thread([&midi] { midi.reset(); }); // waits for the held message
        }
        // The send that had not begun ends at once, and with it the first one has been told.
        QVERIFY(m_recorder->waitEnd(second));
        gate.hold.store(false);
        gate.leave.release();
        if (releaser.joinable())
            releaser.join();
        for (quint64 id : {first, second}) {
            QVERIFY(m_recorder->waitEnd(id));
            QVERIFY(!m_recorder->end(id).ok);
            QCOMPARE(m_recorder->end(id).error, TMIDISendError::Cancelled);
        }
        if (midi) // the message under way went out whole, and nothing after it
            QCOMPARE(midi->messages(), QList<QByteArray>{sysexOfSize(10, 1)});
    }

    // A failing device ends the send under way and those behind it with its reason.
    void failureEndsEveryPendingSend()
    {
        std::unique_ptr<OutputTransport, Release> midi(new OutputTransport);
        midi->registerSendObserver(m_recorder.get());
        QVERIFY(midi->openOutput(1));
        midi->failFrom = 1;
        QList<quint64> ids;
        for (int i = 0; i < 4; ++i)
            ids << midi->sendAsync(sysexOfSize(30, i));
        QVERIFY(m_recorder->waitEnd(ids.last()));
        QVERIFY(m_recorder->end(ids[0]).ok);
        for (int i = 1; i < 4; ++i) {
            QVERIFY(m_recorder->waitEnd(ids[i]));
            QCOMPARE(m_recorder->end(ids[i]).error, TMIDISendError::DeviceFailed);
        }
        QCOMPARE(m_recorder->endOrder(), ids);
        QCOMPARE(midi->queuedSendBytes(), qsizetype(0));
    }
};

QTEST_GUILESS_MAIN(tst_SendQueue)
#include "tst_sendqueue.moc"
