// The JACK backend against RtMidi on its JACK API, a peer that is not ours. RtMidi sends each
// message as one JACK event and takes each event as one message, so the cases stay within what
// one period carries whole.

#include "JackPeer.h"
#include "JackTestData.h"
#include "JackTestServer.h"
#include "RecordingSink.h"

#include "platform/backends/BackendTable_p.h"
#include "win32api/Win32Api_p.h"

#include <QDeadlineTimer>
#include <QTest>
#include <QThread>

#include <RtMidi.h>

#include <mutex>

using namespace tq3::backend;

namespace {

class RtMidiRecorder
{
public:
    static void take(double, std::vector<unsigned char>* message, void* self)
    {
        auto* recorder = static_cast<RtMidiRecorder*>(self);
        std::lock_guard lock(recorder->m_mutex);
        recorder->m_messages.push_back(*message);
    }
    // A deep copy: nothing that the RtMidi thread touches is shared with the caller.
    QList<QByteArray> messages() const
    {
        std::lock_guard lock(m_mutex);
        QList<QByteArray> copy;
        for (const std::vector<unsigned char>& message : m_messages)
            copy << QByteArray(reinterpret_cast<const char*>(message.data()),
                               qsizetype(message.size()));
        return copy;
    }
    qsizetype count() const
    {
        std::lock_guard lock(m_mutex);
        return qsizetype(m_messages.size());
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::vector<unsigned char>> m_messages;
};

} // namespace

class tst_JackRtMidi : public QObject
{
    Q_OBJECT

    JackTestServer m_server{QStringLiteral("rtmidi")};
    std::unique_ptr<IBackend> m_backend;
    std::unique_ptr<JackPeer> m_view; // a client without ports, to find RtMidi's ports by name

    // Lists (the backend opens index i of its last listing), then finds the port by full name.
    int deviceIndex(const QString& name, bool input)
    {
        input ? m_backend->inputNames() : m_backend->outputNames();
        return m_view->deviceIndex(name, input);
    }

    static void addRows()
    {
        QTest::addColumn<QList<QByteArray>>("messages");
        QTest::newRow("200 notes") << notes(200);
        QTest::newRow("4 KiB System Exclusive") << QList{sysexOfSize(4096, 3)};
        QTest::newRow("notes around System Exclusive")
            << QList{note(1), sysexOfSize(4096, 4), note(2), QByteArray::fromHex("f8"), note(3)};
    }

    // RtMidi's first sends cost ThreadSanitizer a long pause in RtMidi's process callback (it
    // reads libjack's ring buffer, whose reports it symbolises once to suppress them): the
    // server skips that period and what RtMidi sent in it is lost before it reaches anyone. So
    // RtMidi sends until something arrives, once, before the cases.
    void warmUp()
    {
        RtMidiOut rtOut(RtMidi::UNIX_JACK, clientName("tq3rt_warm").toStdString());
        rtOut.openVirtualPort("out");
        RecordingSink sink;
        std::unique_ptr<IInputPort> in;
        QCOMPARE(
            m_backend->openInput(deviceIndex(clientName("tq3rt_warm") + ":out", true), &sink, &in),
            MMSYSERR_NOERROR);
        for (int i = 0; i < 200 && sink.pieceCount() == 0; ++i) {
            rtOut.sendMessage(data(note(i)), 3);
            QTest::qWait(100);
        }
        QVERIFY(sink.pieceCount() > 0);
    }

private slots:
    void initTestCase()
    {
        TQ3_REQUIRE_JACKD("the JACK backend cannot be tested");
        nameOurClient();
        QString why;
        QVERIFY2(m_server.start(&why), qPrintable(why));
        m_backend = createJackBackend(tq3::platform::Settings::fromEnvironment(), &why);
        QVERIFY2(m_backend, qPrintable(why));
        m_view = std::make_unique<JackPeer>(clientName("tq3rt_view"), QStringList{}, QStringList{});
        QVERIFY(m_view->isOpen());
        warmUp();
    }

    void cleanupTestCase()
    {
        m_view.reset();
        m_backend.reset();
    }

    void toRtMidi_data() { addRows(); }
    void toRtMidi()
    {
        QFETCH(QList<QByteArray>, messages);
        RtMidiRecorder recorder;
        RtMidiIn rtIn(RtMidi::UNIX_JACK, clientName("tq3rt_in").toStdString(), 1000);
        rtIn.ignoreTypes(false, false, false);
        rtIn.setCallback(&RtMidiRecorder::take, &recorder);
        rtIn.openVirtualPort("in");

        std::unique_ptr<IOutputPort> out;
        QCOMPARE(m_backend->openOutput(deviceIndex(clientName("tq3rt_in") + ":in", false), &out),
                 MMSYSERR_NOERROR);
        for (const QByteArray& message : messages)
            QCOMPARE(out->send(data(message), std::size_t(message.size())), MMSYSERR_NOERROR);
        QTRY_COMPARE(recorder.count(), messages.size());
        QCOMPARE(recorder.messages(), messages);
    }

    void fromRtMidi_data() { addRows(); }
    void fromRtMidi()
    {
        QFETCH(QList<QByteArray>, messages);
        RtMidiOut rtOut(RtMidi::UNIX_JACK, clientName("tq3rt_out").toStdString());
        rtOut.openVirtualPort("out");

        RecordingSink sink;
        std::unique_ptr<IInputPort> in;
        QCOMPARE(
            m_backend->openInput(deviceIndex(clientName("tq3rt_out") + ":out", true), &sink, &in),
            MMSYSERR_NOERROR);
        // One at a time: under ThreadSanitizer each message RtMidi takes from libjack's ring
        // buffer costs its process callback a (suppressed) report, and a period's worth of them
        // overruns the period. Bursts into our input are the libjack peer's part.
        // A period the server ran while our client was late may lose a note for any client
        // (JACK overwrites the port's buffer; nobody can tell a note was there): such a note is
        // sent again, a few times at most, and counted.
        int resent = 0;
        for (qsizetype i = 0; i < messages.size(); ++i) {
            const int late = m_view->xruns();
            rtOut.sendMessage(data(messages[i]), std::size_t(messages[i].size()));
            QDeadlineTimer deadline(5000);
            while (sink.pieceCount() <= i && !deadline.hasExpired())
                QThread::usleep(200);
            if (sink.pieceCount() == i && m_view->xruns() != late && resent < 3) {
                ++resent;
                --i;
                continue;
            }
            QString heard;
            for (const RecordingSink::Loss& loss : sink.losses())
                heard += QStringLiteral("; lost %1 messages, %2 bytes%3: %4")
                             .arg(loss.messages)
                             .arg(loss.bytes)
                             .arg(loss.cut ? QStringLiteral(", cut") : QString())
                             .arg(loss.reason);
            QVERIFY2(sink.pieceCount() == i + 1,
                     qPrintable(QStringLiteral("message %1: %2 pieces%3")
                                    .arg(i + 1)
                                    .arg(sink.pieceCount())
                                    .arg(heard)));
        }
        QCOMPARE(sink.pieces(), messages);
        if (resent > 0)
            qInfo("%d messages sent again: lost while the server ran late", resent);
    }
};

QTEST_GUILESS_MAIN(tst_JackRtMidi)
#include "tst_jackrtmidi.moc"
