// Without a usable sequencer device, the backend does not start and says why.

#include "platform/backends/BackendTable_p.h"
#include "platform/backends/alsa/AlsaSequencer_p.h"
#include "win32api/Extensions_p.h"
#include "win32api/Win32Api_p.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tq3::backend;

// Checks the refusal at three levels: the reason given for a device path, the factory that passes
// it on, and the WinMM calls a program makes. The last two need a machine without a sequencer
// device and skip themselves elsewhere. WinMM chooses its backend once per process, at its first
// call, so the slots before the last one must not call it.
class tst_AlsaUnavailable : public QObject
{
    Q_OBJECT

private slots:
    void reasons_data();
    void reasons();
    void factoryRefusesWithoutDevice();
    void namedBackendSaysWhyAndStaysChosen();
};

void tst_AlsaUnavailable::reasons_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("says");
    // Relative paths are looked up in the test's temporary folder, absolute ones are used as they
    // are.
    QTest::newRow("missing") << "missing/seq"
                             << "no ALSA sequencer device";
    QTest::newRow("plain file") << "file"
                                << "not a character device";
    // An empty text means that no reason is expected. /dev/null passes because it is a character
    // device that can be opened; this check does not ask whether a sequencer answers behind it.
    QTest::newRow("usable") << "/dev/null"
                            << "";
}

void tst_AlsaUnavailable::reasons()
{
    QFETCH(QString, path);
    QFETCH(QString, says);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath("file"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString full = path.startsWith('/') ? path : dir.filePath(path);
    // The encoded name is a temporary that lives until the end of this statement, long enough for
    // the call.
    const QString reason = AlsaSequencer::unavailableReason(QFile::encodeName(full).constData());
    if (says.isEmpty()) {
        QCOMPARE(reason, QString());
    } else {
        QVERIFY2(reason.contains(says), qPrintable(reason));
        // The reason must name the path tried as well as the cause.
        QVERIFY2(reason.contains(full), qPrintable(reason));
    }
}

void tst_AlsaUnavailable::factoryRefusesWithoutDevice()
{
    if (QFile::exists(AlsaSequencer::kDevicePath))
        QSKIP("this machine has a sequencer device");
    QString error;
    QCOMPARE(createAlsaBackend(tq3::platform::Settings::fromEnvironment(), &error),
             std::unique_ptr<IBackend>());
    QVERIFY2(error.contains("no ALSA sequencer device"), qPrintable(error));
    QVERIFY(error.contains(AlsaSequencer::kDevicePath));
    // Also without a place for the reason.
    QCOMPARE(createAlsaBackend(tq3::platform::Settings::fromEnvironment(), nullptr),
             std::unique_ptr<IBackend>());
}

void tst_AlsaUnavailable::namedBackendSaysWhyAndStaysChosen()
{
    if (QFile::exists(AlsaSequencer::kDevicePath))
        QSKIP("this machine has a sequencer device");
    // Before the first WinMM call, which chooses the backend for the process.
    qputenv("TQ3_MIDI_BACKEND", "alsa");
    // This first call makes the choice; the failed start shows as zero devices.
    QCOMPARE(midiInGetNumDevs(), 0u);
    QCOMPARE(midiOutGetNumDevs(), 0u);
    // The name stays "alsa" although the backend did not start, and the reason is kept beside it.
    QCOMPARE(QByteArray(tq3midiBackendName()), QByteArray("alsa"));
    const QByteArray error(tq3midiBackendError());
    QVERIFY2(error.contains("no ALSA sequencer device"), error.constData());
    // No other backend stands in: there is nothing to open.
    HMIDIIN in = nullptr;
    HMIDIOUT out = nullptr;
    // Opening device 0 reports a missing driver, not a bad device number, though the count is
    // zero.
    QCOMPARE(midiInOpen(&in, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NODRIVER);
    QCOMPARE(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NODRIVER);
}

QTEST_GUILESS_MAIN(tst_AlsaUnavailable)
#include "tst_alsa_unavailable.moc"
