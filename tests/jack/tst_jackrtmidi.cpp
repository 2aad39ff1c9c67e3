// The JACK backend against RtMidi on its JACK API, a peer that is not ours. RtMidi sends each
// message as one JACK event and takes each event as one message, so the cases stay within what
// one period carries whole.

#include "JackTestData.h"
#include "JackTestServer.h"
#include "RecordingSink.h"

#include "platform/backends/Backends_p.h"
#include "platform/winmm/winmm.h"

#include <QTest>

#include <RtMidi.h>

#include <mutex>

using namespace tq3::backend;

namespace {

// Checks the JACK backend and RtMidi against each other, with the same message lists sent in both
// directions. The server must run before the backend is created, and all rows then share that one
// backend. Each row opens a fresh RtMidi client with a virtual port, finds it in the backend's
// name list as "client:port", sends its messages and waits for as many to arrive before comparing
// content and order. Arrivals come on another thread, so the recorder here and the sink both guard
// their lists with a mutex.
class RtMidiRecorder
{
public:
    // RtMidi calls back through a plain function pointer, so this is static and gets its recorder
    // from the user pointer given to setCallback. The bytes are copied because the vector belongs
    // to RtMidi.
    static void take(double, std::vector<unsigned char>* message, void* self)
    {
        auto* recorder = static_cast<RtMidiRecorder*>(self);
        std::lock_guard lock(recorder->mutex_);
        recorder->messages_ << QByteArray(reinterpret_cast<const char*>(message->data()),
                                          qsizetype(message->size()));
    }
    QList<QByteArray> messages() const
    {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    QList<QByteArray> messages_;
};

} // namespace

class TestJackRtMidi : public QObject
{
    Q_OBJECT

    JackTestServer server_{QStringLiteral("rtmidi")};
    std::unique_ptr<IBackend> backend_;

    static void addRows()
    {
        QTest::addColumn<QList<QByteArray>>("messages");
        QTest::newRow("500 notes") << notes(500);
        QTest::newRow("4 KiB System Exclusive") << QList{sysex(4096, 3)};
        // The single-byte clock F8 between two notes must arrive as a message of its own, so this
        // row expects five messages in exactly this order.
        QTest::newRow("notes around System Exclusive")
            << QList{note(1), sysex(4096, 4), note(2), QByteArray::fromHex("f8"), note(3)};
    }

private slots:
    void initTestCase()
    {
        if (!JackTestServer::jackdInstalled())
            QSKIP("jackd is not installed: the JACK backend cannot be tested");
        // Must come before the backend is created, or its JACK client would look for a different
        // server.
        server_.select();
        QString why;
        QVERIFY2(server_.start(&why), qPrintable(why));
        backend_ = createJackBackend(&why);
        QVERIFY2(backend_, qPrintable(why));
    }

    void cleanupTestCase() { backend_.reset(); }

    void toRtMidi_data() { addRows(); }
    void toRtMidi()
    {
        QFETCH(QList<QByteArray>, messages);
        RtMidiRecorder recorder;
        RtMidiIn rtIn(RtMidi::UNIX_JACK, "tq3rt_in", 1000);
        // By default RtMidi drops System Exclusive, timing and active sensing. Without this call
        // the System Exclusive and F8 messages would never reach the recorder, and the count below
        // would not be met.
        rtIn.ignoreTypes(false, false, false);
        rtIn.setCallback(&RtMidiRecorder::take, &recorder);
        rtIn.openVirtualPort("in");

        std::unique_ptr<IOutputPort> out;
        QCOMPARE(backend_->openOutput(
                     backend_->outputNames().indexOf(QStringLiteral("tq3rt_in:in")), &out),
                 MMSYSERR_NOERROR);
        for (const QByteArray& message : messages)
            QCOMPARE(out->send(data(message), std::size_t(message.size())), MMSYSERR_NOERROR);
        QTRY_COMPARE(recorder.messages().size(), messages.size());
        QCOMPARE(recorder.messages(), messages);
    }

    void fromRtMidi_data() { addRows(); }
    void fromRtMidi()
    {
        QFETCH(QList<QByteArray>, messages);
        RtMidiOut rtOut(RtMidi::UNIX_JACK, "tq3rt_out");
        rtOut.openVirtualPort("out");

        RecordingSink sink;
        std::unique_ptr<IInputPort> in;
        QCOMPARE(backend_->openInput(
                     backend_->inputNames().indexOf(QStringLiteral("tq3rt_out:out")), &sink, &in),
                 MMSYSERR_NOERROR);
        for (const QByteArray& message : messages)
            rtOut.sendMessage(data(message), std::size_t(message.size()));
        // Counts pieces rather than bytes: a 4 KiB message delivered in two parts would fail here
        // even though no byte was lost.
        QTRY_COMPARE(sink.pieceCount(), messages.size());
        QCOMPARE(sink.pieces(), messages);
    }
};

QTEST_GUILESS_MAIN(TestJackRtMidi)
#include "tst_jackrtmidi.moc"
