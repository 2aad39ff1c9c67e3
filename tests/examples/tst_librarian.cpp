// The example librarian as a person uses it: real widgets on a display (Xvfb), driven with
// mouse and key events, on the virtual backend's simulated synthesizer. After each step a
// screenshot of the window is kept (TQ3_LIBRARIAN_SCREENSHOTS).

#include "LibrarianWindow.h"
#include "MidiSession.h"
#include "MonitorView.h"
#include "VirtualMidi.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <memory>

using namespace librarian;
namespace vm = tq3::virtualmidi;

namespace {

const QString kSynth = QStringLiteral("Virtual Synth");

// `count` System Exclusive messages of `size` bytes each, for a manufacturer the synthesizer
// does not answer.
QByteArray bank(int count, int size)
{
    QByteArray bytes;
    for (int m = 0; m < count; ++m) {
        bytes.append('\xF0').append('\x43');
        for (int i = 2; i < size - 1; ++i)
            bytes.append(char((m * 7 + i) & 0x7F));
        bytes.append('\xF7');
    }
    return bytes;
}

} // namespace

class tst_Librarian : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void identifyShowsTheSynthsAnswer();
    void receiveSavesTheDumpWhole();
    void sendCanBeCancelledMidway();
    void sendGoesOutWhole();
    void aLostPortIsShownAndComesBack();
    void theChoiceSurvivesARestartUnderAnotherNumber();
    void monitorKeepsUpAndCountsWhatItDrops();

private:
    void start();
    void stop();
    void shoot(const QString& step);
    // Chooses the entry called `name` in a port list as a person would: a click opens the
    // list, the keys move to the entry, Enter takes it.
    void choose(QComboBox* box, const QString& name);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<MidiSession> m_session;
    std::unique_ptr<LibrarianWindow> m_window;
    QString m_nextFile;
};

void tst_Librarian::init()
{
    QVERIFY(vm::reset());
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_settings = std::make_unique<QSettings>(m_dir->filePath(QStringLiteral("librarian.ini")),
                                             QSettings::IniFormat);
    start();
}

void tst_Librarian::cleanup()
{
    stop();
    m_settings.reset();
    m_dir.reset();
}

void tst_Librarian::start()
{
    m_session = std::make_unique<MidiSession>(QStringLiteral("example.org"),
                                              QStringLiteral("tst-librarian"));
    m_window = std::make_unique<LibrarianWindow>(*m_session, *m_settings, true);
    m_window->setFileChooser([this](bool) { return m_nextFile; });
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void tst_Librarian::stop()
{
    m_window.reset();
    m_session.reset();
}

void tst_Librarian::shoot(const QString& step)
{
    const QString dir = qEnvironmentVariable("TQ3_LIBRARIAN_SCREENSHOTS");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    m_window->monitor()->flush(); // what waits for the next batch shows in the picture too
    QApplication::processEvents();
    const QString file =
        QStringLiteral("%1/%2-%3.png").arg(dir, QTest::currentTestFunction(), step);
    QVERIFY2(m_window->grab().save(file), qPrintable(file));
}

void tst_Librarian::choose(QComboBox* box, const QString& name)
{
    const int target = box->findText(name);
    QVERIFY2(target >= 0, qPrintable(name));
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Home);
    for (int i = box->currentIndex(); i < target; ++i)
        QTest::keyClick(box, Qt::Key_Down);
    QCOMPARE(box->currentText(), name);
}

void tst_Librarian::identifyShowsTheSynthsAnswer()
{
    // The demo takes the simulated synthesizer in both directions by itself.
    QCOMPARE(m_window->inputBox()->currentText(), kSynth);
    QCOMPARE(m_window->outputBox()->currentText(), kSynth);
    shoot(QStringLiteral("1-started"));

    QTest::mouseClick(m_window->identifyButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(
        m_window->identity()->text().startsWith(QStringLiteral("manufacturer")), 5000);
    const QByteArray reply = vm::synth::identityReply();
    QCOMPARE(m_window->identity()->text(),
             QStringLiteral("manufacturer 7D, family %1, model %2, version 0.1.0.0 (device 16)")
                 .arg(reply[6] | reply[7] << 7)
                 .arg(reply[8] | reply[9] << 7));
    // The monitor shows the request's answer in words.
    m_window->monitor()->flush();
    QTRY_VERIFY(!m_window->monitor()
                     ->tree()
                     ->findItems(QStringLiteral("Identity Reply"), Qt::MatchStartsWith, 2)
                     .isEmpty());
    shoot(QStringLiteral("2-identified"));
}

void tst_Librarian::receiveSavesTheDumpWhole()
{
    const int synthOut = vm::portIndex(kSynth, true);
    QVERIFY(synthOut >= 0);
    // At a cable's pace, so that the progress bar shows a dump on its way.
    QVERIFY(vm::setRate(synthOut, 20000));
    m_nextFile = m_dir->filePath(QStringLiteral("dump.syx"));
    const QByteArray expected = vm::synth::dumpReply(64 * 1024);
    QCOMPARE(m_window->expectedBytes()->value(), int(expected.size()));

    QTest::mouseClick(m_window->receiveButton(), Qt::LeftButton);
    QVERIFY(!m_window->receiveButton()->isEnabled());
    QProgressBar* bar = m_window->receiveProgress();
    QTRY_VERIFY_WITH_TIMEOUT(bar->value() > 0 && bar->value() < bar->maximum(), 10000);
    shoot(QStringLiteral("1-receiving"));
    QTRY_VERIFY_WITH_TIMEOUT(m_window->receiveButton()->isEnabled(), 20000);
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(bar->maximum(), int(expected.size()));
    QVERIFY2(m_window->receiveStatus()->text().startsWith(QStringLiteral("Saved 65,546 bytes")),
             qPrintable(m_window->receiveStatus()->text()));
    QFile file(m_nextFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), expected);
    shoot(QStringLiteral("2-saved"));
}

void tst_Librarian::sendCanBeCancelledMidway()
{
    const int synthOut = vm::portIndex(kSynth, true);
    QVERIFY(vm::setRate(synthOut, vm::kDinBytesPerSecond));
    QVERIFY(vm::setCapture(synthOut, true));
    m_nextFile = m_dir->filePath(QStringLiteral("bank.syx"));
    const QByteArray bytes = bank(16, 1024); // 16 KiB: about 5 s at a cable's pace
    QFile file(m_nextFile);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    file.close();

    QTest::mouseClick(m_window->sendButton(), Qt::LeftButton);
    QVERIFY(m_window->cancelSendButton()->isEnabled());
    QProgressBar* bar = m_window->sendProgress();
    QTRY_VERIFY_WITH_TIMEOUT(bar->value() > 1500, 10000); // inside the second message or later
    shoot(QStringLiteral("1-sending"));
    QTest::mouseClick(m_window->cancelSendButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(m_window->sendButton()->isEnabled(), 5000);
    QVERIFY2(m_window->sendStatus()->text().startsWith(QStringLiteral("Cancelled")),
             qPrintable(m_window->sendStatus()->text()));
    shoot(QStringLiteral("2-cancelled"));

    // The synthesizer is left outside System Exclusive: every F0 it got was ended with F7,
    // and far from all of the bank went out.
    QTRY_COMPARE_WITH_TIMEOUT(vm::captured(synthOut).count('\xF7'),
                              vm::captured(synthOut).count('\xF0'), 3000);
    const QByteArray got = vm::captured(synthOut);
    QVERIFY(got.size() > 1500);
    QVERIFY(got.size() < bytes.size());
    QCOMPARE(static_cast<unsigned char>(got.back()), 0xF7);
}

void tst_Librarian::sendGoesOutWhole()
{
    const int synthOut = vm::portIndex(kSynth, true);
    QVERIFY(vm::setCapture(synthOut, true));
    m_nextFile = m_dir->filePath(QStringLiteral("bank.syx"));
    const QByteArray bytes = bank(8, 300);
    QFile file(m_nextFile);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    file.close();
    m_window->pauseMs()->setValue(20);

    QTest::mouseClick(m_window->sendButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(m_window->sendButton()->isEnabled(), 10000);
    QCOMPARE(m_window->sendStatus()->text(), QStringLiteral("Sent 2,400 bytes."));
    QCOMPARE(m_window->sendProgress()->value(), m_window->sendProgress()->maximum());
    QTRY_COMPARE(vm::captured(synthOut), bytes);
}

void tst_Librarian::aLostPortIsShownAndComesBack()
{
    QVERIFY(vm::removePorts(kSynth));
    QTRY_VERIFY_WITH_TIMEOUT(m_window->portStatus()->text().contains(QStringLiteral("went away")),
                             5000);
    // Said in the window, with no dialog to click away.
    QVERIFY(!QApplication::activeModalWidget());
    QTRY_COMPARE(m_window->inputBox()->findText(kSynth), -1);
    shoot(QStringLiteral("1-lost"));

    QVERIFY(vm::addPorts({kSynth, vm::PortKind::Synth}));
    QTRY_VERIFY_WITH_TIMEOUT(m_window->portStatus()->text().contains(QStringLiteral("is back")),
                             5000);
    QCOMPARE(m_window->inputBox()->currentText(), kSynth);
    QCOMPARE(m_window->outputBox()->currentText(), kSynth);
    QTest::mouseClick(m_window->identifyButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(
        m_window->identity()->text().startsWith(QStringLiteral("manufacturer")), 5000);
    shoot(QStringLiteral("2-back"));
}

void tst_Librarian::theChoiceSurvivesARestartUnderAnotherNumber()
{
    // The person takes the loopback for input instead of the synth.
    choose(m_window->inputBox(), QStringLiteral("Virtual Loopback"));
    QVERIFY(m_window->portStatus()->text().contains(QStringLiteral("Virtual Loopback")));
    const QUuid chosen = m_session->openPort(false);
    QVERIFY(!chosen.isNull());
    stop();

    // A device plugged in ahead of it moves it to another number.
    QVERIFY(vm::addPorts({QStringLiteral("Newcomer"), vm::PortKind::Loopback}, 0));
    start();
    QCOMPARE(m_session->openPort(false), chosen);
    QCOMPARE(m_window->inputBox()->currentText(), QStringLiteral("Virtual Loopback"));
    QCOMPARE(m_window->outputBox()->currentText(), kSynth);
    shoot(QStringLiteral("restarted"));
}

void tst_Librarian::monitorKeepsUpAndCountsWhatItDrops()
{
    const int synthIn = vm::portIndex(kSynth, false);
    MonitorView* monitor = m_window->monitor();
    // A source far faster than any cable: 40,000 notes in about half a second, a thousand at a
    // time, while the window goes on with its events.
    constexpr int kNotes = 40000;
    for (int n = 0; n < kNotes; n += 1000) {
        QByteArray notes;
        for (int i = n; i < n + 1000; ++i)
            notes.append('\x90').append(char(i % 128)).append(char(1 + i % 127));
        QVERIFY(vm::inject(synthIn, notes));
        QVERIFY(vm::flushInput(synthIn));
        QTest::qWait(10);
    }
    // Nothing vanishes without a count: every note is shown, or counted as not shown, or was
    // reported lost by the library (in records, which may hold more than one note); the view
    // keeps only the newest rows, the last note last.
    QTRY_VERIFY_WITH_TIMEOUT(monitor->shown() + monitor->notShown() + monitor->lost() >= kNotes &&
                                 monitor->tree()
                                     ->topLevelItem(monitor->tree()->topLevelItemCount() - 1)
                                     ->text(2)
                                     .startsWith(QStringLiteral("Note On  ch 1  D#4 (63)")),
                             20000);
    QVERIFY(monitor->shown() + monitor->notShown() <= kNotes);
    QCOMPARE(monitor->tree()->topLevelItemCount(), MonitorView::kMaxRows);
    shoot(QStringLiteral("1-busy"));

    // Paused, nothing more is shown, and what came meanwhile is counted.
    QTest::mouseClick(monitor->pauseButton(), Qt::LeftButton);
    QVERIFY(monitor->isPaused());
    const quint64 before = monitor->notShown();
    QVERIFY(vm::inject(synthIn, QByteArray("\xB0\x07\x64\xC0\x05", 5)));
    QTRY_COMPARE(monitor->notShown(), before + 2);
    QTest::mouseClick(monitor->clearButton(), Qt::LeftButton);
    QCOMPARE(monitor->tree()->topLevelItemCount(), 0);
    QCOMPARE(monitor->notShown(), quint64(0));
}

QTEST_MAIN(tst_Librarian)
#include "tst_librarian.moc"
