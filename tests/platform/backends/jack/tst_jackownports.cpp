// Ports of our own on a real JACK server, which other clients connect (jack_connect, a libjack
// peer, RtMidi): through the accessor and the transport, as an application uses them.

#include "JackPeer.h"
#include "JackTestData.h"
#include "JackTestServer.h"
#include "RecordingObserver.h"
#include "win32api/Extensions_p.h"
#include "win32api/Win32Api_p.h"

#include "platform/winmm/WinMMLayer_p.h"
#include "ports/MIDIPortAccessor.h"
#include "ports/UniIMIDIPortAccessor.h"
#include "winmidi/TWinMIDI.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#ifdef TQ3_TEST_RTMIDI
#include <RtMidi.h>
#endif

#include <memory>
#include <mutex>

namespace {

template <class T> struct ReleaseIt
{
    void operator()(T* p) const { p->Release(); }
};
using Accessor = std::unique_ptr<IMIDIPortAccessor, ReleaseIt<IMIDIPortAccessor>>;
using Transport = std::unique_ptr<TWinMIDI, ReleaseIt<TWinMIDI>>;

Accessor openAccessor()
{
    return Accessor(MIDIPortAccessor(QStringLiteral("tq3-tests"), QStringLiteral("jack-own")));
}

// Fast enough for a MiB in well under a second, slow enough that the transport's 64 input
// buffers are given back in time on a loaded machine: 1 KiB every 16 frames.
constexpr int kPiece = 1024;
constexpr int kFramesApart = 16;

#ifdef TQ3_TEST_RTMIDI
class RtMidiRecorder
{
public:
    static void take(double, std::vector<unsigned char>* message, void* self)
    {
        auto* recorder = static_cast<RtMidiRecorder*>(self);
        std::lock_guard lock(recorder->m_mutex);
        recorder->m_messages.append(
            QByteArray(reinterpret_cast<const char*>(message->data()), qsizetype(message->size())));
    }
    QList<QByteArray> messages() const
    {
        std::lock_guard lock(m_mutex);
        QList<QByteArray> copy;
        for (const QByteArray& m : m_messages)
            copy << QByteArray(m.constData(), m.size());
        return copy;
    }

private:
    mutable std::mutex m_mutex;
    QList<QByteArray> m_messages;
};

// RtMidi's number for the port of that full name; -1 when it does not list it.
template <class Rt> int rtIndex(Rt& rt, const QString& fullName)
{
    for (unsigned i = 0; i < rt.getPortCount(); ++i)
        if (QString::fromStdString(rt.getPortName(i)) == fullName)
            return int(i);
    return -1;
}
#endif

} // namespace

class tst_JackOwnPorts : public QObject
{
    Q_OBJECT

    JackTestServer m_server{QStringLiteral("ownports")};
    QTemporaryDir m_home;

private slots:
    void initTestCase()
    {
        if (!JackTestServer::jackdInstalled())
            QSKIP("jackd is not installed: the JACK backend cannot be tested");
        QVERIFY(m_home.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope,
                           m_home.filePath("shared"));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_home.filePath("own"));
        nameOurClient();
        QString why; // the server comes before the first WinMM call, which starts the backend
        QVERIFY2(m_server.start(&why), qPrintable(why));
    }

    // The layer lets go of the backend, so that its JACK client closes while the server runs.
    void cleanupTestCase() { QCOMPARE(tq3::winmm::selectBackend(nullptr), MMSYSERR_NOERROR); }

    // Other clients connect to our ports (jack_connect, and a peer's own call); what they send
    // arrives whole, what we send reaches every one of them, byte for byte, 1 MiB included.
    void otherClientsConnect()
    {
        const Accessor accessor = openAccessor();
        QString error;
        const QUuid in = accessor->createPort(QStringLiteral("editor in"), false, &error);
        QVERIFY2(!in.isNull(), qPrintable(error));
        const QUuid out = accessor->createPort(QStringLiteral("editor out"), true, &error);
        QVERIFY2(!out.isNull(), qPrintable(error));
        const QString inName = ourInputClient() + ":editor in";
        const QString outName = ourClient() + ":editor out";
        QCOMPARE(accessor->portName(in).section(';', 1), inName.left(31) + "<[Inp]>");
        QCOMPARE(accessor->portName(out).section(';', 1), outName.left(31) + "<[Out]>");

        const Transport transport(static_cast<TWinMIDI*>(&MIDITransportInstance(accessor.get())));
        RecordingObserver collector;
        transport->registerMIDIobserver(&collector);
        QVERIFY(transport->openInput(transport->getInpDescriptorPort(in)));
        QVERIFY(transport->openOutput(transport->getOutDescriptorPort(out)));

        JackPeer keys(clientName("tq3own_keys"), {QStringLiteral("out")}, {});
        JackPeer synth(clientName("tq3own_synth"), {}, {QStringLiteral("in")});
        JackPeer second(clientName("tq3own_second"), {}, {QStringLiteral("in")});
        QVERIFY(keys.isOpen() && synth.isOpen() && second.isOpen());
        // Nothing of ours connected them.
        QCOMPARE(keys.connections(keys.sourcePort(0)), QStringList());
        QByteArray said;
        QCOMPARE(runToEnd(QStringLiteral("jack_connect"), {keys.sourceName(0), inName}, &said,
                          10000),
                 0);
        QCOMPARE(runToEnd(QStringLiteral("jack_connect"), {outName, synth.sinkName(0)}, &said,
                          10000),
                 0);
        QCOMPARE(jack_connect(second.client(), outName.toUtf8().constData(),
                              second.sinkName(0).toUtf8().constData()),
                 0);
        QTRY_COMPARE(keys.connections(keys.sourcePort(0)), QStringList{inName});
        QCOMPARE(accessor->portConnections(out), 2);
        QCOMPARE(accessor->portConnections(in), 1);

        // What other clients write in periods that the server runs without our client never
        // reaches us: a loaded machine that stalls JACK's real-time threads for a few periods
        // cuts the dump, whatever we do. The transport must then say that the server lost it, and
        // the dump is sent again, a second later (such stalls come in bursts), a few times at
        // most; a loss for any other reason fails.
        constexpr int kAttempts = 4;
        const QByteArray dump = sysexOfSize(1 << 20, 5);
        bool whole = false;
        for (int attempt = 0; attempt < kAttempts && !whole; ++attempt) {
            if (attempt > 0)
                QTest::qWait(1000);
            const int from = collector.count();
            const unsigned long lostBefore = transport->lostInputRecords();
            keys.send(0, QList{note(1)} + pieces(dump, kPiece) + QList{note(2)}, kFramesApart);
            QTRY_VERIFY_WITH_TIMEOUT(collector.count() > from &&
                                         collector.at(collector.count() - 1) == note(2) + '\0',
                                     60000);
            // What did arrive is what was sent, in order, and never a part of the dump.
            const QList<QByteArray> got = collector.messages().mid(from);
            const QList<QByteArray> sent{note(1) + '\0', dump, note(2) + '\0'};
            const QList<QByteArray> cut{sent[0], sent[2]};
            QVERIFY(got == sent || got == cut);
            whole = got == sent && transport->lostInputRecords() == lostBefore;
            if (!whole) {
                QVERIFY(transport->lostInputRecords() > lostBefore);
                QCOMPARE(transport->lostInputReason(),
                         QStringLiteral("the JACK server skipped periods"));
                qWarning("attempt %d: the server ran periods without us, the dump is sent again",
                         attempt + 1);
            }
        }
        QVERIFY2(whole, "the dump did not arrive whole in any attempt");

        const QByteArray reply = sysexOfSize(1 << 20, 6);
        QVERIFY(transport->outputData(int(reply.size()), reply.constData()));
        QVERIFY(transport->outputData(3, note(3).constData()));
        QTRY_COMPARE_WITH_TIMEOUT(synth.receivedByteCount(0), std::size_t(reply.size() + 3),
                                  60000);
        QTRY_COMPARE_WITH_TIMEOUT(second.receivedByteCount(0), std::size_t(reply.size() + 3),
                                  60000);
        QVERIFY(synth.receivedBytes(0) == reply + note(3));
        QVERIFY(second.receivedBytes(0) == reply + note(3));

        // One that leaves is no error; with nobody connected a send still goes out to nobody.
        QCOMPARE(jack_disconnect(second.client(), outName.toUtf8().constData(),
                                 second.sinkName(0).toUtf8().constData()),
                 0);
        // The server takes a new graph at the start of a period: two periods on, it is the one
        // that our next note meets.
        const jack_nframes_t disconnectedAt = jack_last_frame_time(second.client());
        const jack_nframes_t period = jack_get_buffer_size(second.client());
        QTRY_VERIFY(jack_nframes_t(jack_last_frame_time(second.client()) - disconnectedAt) >
                    2 * period);
        QVERIFY(transport->outputData(3, note(4).constData()));
        QTRY_COMPARE(synth.receivedBytes(0), reply + note(3) + note(4));
        QCOMPARE(second.receivedBytes(0), reply + note(3));
        BOOL lost = TRUE;
        QCOMPARE(tq3midiOutGetLost(static_cast<HMIDIOUT>(transport->openOutput(0)), &lost),
                 MMSYSERR_NOERROR);
        QCOMPARE(lost, FALSE);
        QCOMPARE(jack_disconnect(synth.client(), outName.toUtf8().constData(),
                                 synth.sinkName(0).toUtf8().constData()),
                 0);
        QVERIFY(transport->outputData(3, note(5).constData()));
        QCOMPARE(accessor->portConnections(out), 0);
        QCOMPARE(accessor->portConnections(QUuid::createUuid()), -1);

        // Taken away while open: the transport's device is lost; it goes once closed.
        QVERIFY(accessor->removePort(in));
        QTRY_VERIFY((tq3midiInGetLost(static_cast<HMIDIIN>(transport->openInput(0)), &lost),
                     lost == TRUE));
        QCOMPARE(transport->closeInput(), 0);
        QTRY_VERIFY(!jack_port_by_name(keys.client(), inName.toUtf8().constData()));
        QCOMPARE(transport->closeOutput(), 0);
        QVERIFY(jack_port_by_name(keys.client(), outName.toUtf8().constData())); // stays
    }

    // The same client and port name give the same identity in every run (nothing stored);
    // ports go with the accessor.
    void identityAndLifetime()
    {
        QUuid first;
        const QString full = ourClient() + ":editor out";
        JackPeer view(clientName("tq3own_view"), {}, {});
        QVERIFY(view.isOpen());
        {
            const Accessor accessor = openAccessor();
            first = accessor->createPort(QStringLiteral("editor out"), true);
            QVERIFY(!first.isNull());
            QVERIFY(jack_port_by_name(view.client(), full.toUtf8().constData()));
            QString error;
            QVERIFY(accessor->createPort(QStringLiteral("editor out"), true, &error).isNull());
            QVERIFY2(error.contains("already"), qPrintable(error));
            // JACK's names are "client:port": a port's own name holds no colon.
            QVERIFY(accessor->createPort(QStringLiteral("a:b"), true, &error).isNull());
            QVERIFY2(error.contains("does not take \"a:b\" as the name of an output port"),
                     qPrintable(error));
        }
        QTRY_VERIFY(!jack_port_by_name(view.client(), full.toUtf8().constData()));
        JackPeer newcomer(clientName("tq3own_newcomer"), {}, {QStringLiteral("a"), "b"});
        const Accessor accessor = openAccessor();
        QCOMPARE(accessor->createPort(QStringLiteral("editor out"), true), first);
        QCOMPARE(first, UniIMIDIPortAccessor::ownPortIdentity(full, true));
    }

#ifdef TQ3_TEST_RTMIDI
    // RtMidi, a peer that is not ours, opens our ports as it opens any (it connects itself).
    void rtMidiConnects()
    {
        const Accessor accessor = openAccessor();
        const QUuid in = accessor->createPort(QStringLiteral("rt in"), false);
        const QUuid out = accessor->createPort(QStringLiteral("rt out"), true);
        QVERIFY(!in.isNull() && !out.isNull());
        const Transport transport(static_cast<TWinMIDI*>(&MIDITransportInstance(accessor.get())));
        RecordingObserver collector;
        transport->registerMIDIobserver(&collector);
        QVERIFY(transport->openInput(transport->getInpDescriptorPort(in)));
        QVERIFY(transport->openOutput(transport->getOutDescriptorPort(out)));

        RtMidiRecorder recorder; // outlives RtMidi's thread, which calls it
        RtMidiOut rtOut(RtMidi::UNIX_JACK, clientName("tq3own_rtout").toStdString());
        RtMidiIn rtIn(RtMidi::UNIX_JACK, clientName("tq3own_rtin").toStdString(), 1000);
        rtIn.ignoreTypes(false, false, false);
        rtIn.setCallback(&RtMidiRecorder::take, &recorder);
        const int toUs = rtIndex(rtOut, ourInputClient() + ":rt in");
        const int fromUs = rtIndex(rtIn, ourClient() + ":rt out");
        QVERIFY(toUs >= 0 && fromUs >= 0);
        rtOut.openPort(unsigned(toUs));
        rtIn.openPort(unsigned(fromUs));

        // RtMidi sends each message as one event: what one period carries.
        const QByteArray sysex = sysexOfSize(4096, 8);
        // RtMidi's first sends may be lost in a period its client runs late for: it sends until
        // something arrives.
        for (int i = 0; i < 100 && collector.count() == 0; ++i) {
            rtOut.sendMessage(data(note(i)), 3);
            QTest::qWait(50);
        }
        QVERIFY(collector.count() > 0);
        const int before = collector.count();
        QTest::qWait(200);
        rtOut.sendMessage(data(sysex), std::size_t(sysex.size()));
        QTRY_VERIFY(collector.count() > before && collector.at(collector.count() - 1) == sysex);

        QTest::qWait(200); // RtMidi's input client runs in the server's periods by now
        QVERIFY(transport->outputData(int(sysex.size()), sysex.constData()));
        QVERIFY(transport->outputData(3, note(9).constData()));
        QTRY_COMPARE(recorder.messages(), (QList<QByteArray>{sysex, note(9)}));
    }
#endif
};

QTEST_GUILESS_MAIN(tst_JackOwnPorts)
#include "tst_jackownports.moc"
