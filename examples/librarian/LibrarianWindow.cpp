/*
 * Runs the window in which a user picks MIDI ports, identifies a synthesizer, saves an incoming
 * dump to a file and sends a .syx file. Commands go out through the session's transport; what
 * comes back arrives as notifier signals, which the constructor connects before it opens a
 * remembered port. Incoming messages reach the monitor first, then an identity query that is
 * waiting, then a dump being received. A receive runs from startReceive through updateReceive to
 * finishReceive, and a send is followed by its id until endSend. Port choices live in the
 * settings, so that a port that went away can be opened again.
 */
#include "LibrarianWindow.h"

#include "MessageText.h"
#include "MidiSession.h"
#include "MonitorView.h"

#include <qt/TMIDINotifier.h>
#include <synth/SynthProtocol.h>
#include <tq3/Transport.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QSpinBox>
#include <QSplitter>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>

namespace librarian {

namespace {

// Kept to whole seconds, because the time-out text divides it by 1000 as integers: 2000 gives "2
// s".
constexpr int kIdentifyWaitMs = 2000;
// A dump is over when nothing more came for this long after its first message.
constexpr qint64 kDumpIdleUs = 2'000'000;
// Receive gives up when nothing at all came for this long.
constexpr qint64 kFirstByteWaitUs = 60'000'000;
// Silence is only noticed at a tick, so a dump that goes quiet ends up to about 100 ms after the
// two idle seconds are over.
constexpr int kReceivePollMs = 100;
// A .syx file larger than this is no patch bank.
constexpr qint64 kMaxSendFile = qint64(256) << 20;
// Only marked for translation here; fillPortBox translates it at run time, under the same context
// name "librarian".
const char* const kNone = QT_TRANSLATE_NOOP("librarian", "(none)");

// "F0 7D 10 01 00 00 00 00 F7", any spacing; false for anything that is not whole hex bytes.
bool parseHex(const QString& text, QByteArray* bytes)
{
    // The checks come before the conversion because QByteArray::fromHex skips characters it does
    // not know instead of failing. "F0 7" leaves three digits and is refused. Empty text passes
    // and gives no bytes, which startReceive takes as "send no request".
    QString digits = text;
    digits.remove(QRegularExpression(QStringLiteral("\\s")));
    if (digits.size() % 2 || digits.contains(QRegularExpression(QStringLiteral("[^0-9A-Fa-f]"))))
        return false;
    *bytes = QByteArray::fromHex(digits.toLatin1());
    return true;
}

// Groups digits the English way whatever the user's locale: 65536 becomes "65,536".
QString byteCount(qint64 n)
{
    return QLocale(QLocale::English).toString(n);
}

} // namespace

// The order matters: the widgets are built first, then the signals are connected, and only then
// are ports listed and opened, since the port functions write to the combo boxes and the status
// label. The session and the settings are held by reference and must outlive the window.
LibrarianWindow::LibrarianWindow(MidiSession& session, QSettings& settings, bool demo,
                                 QWidget* parent)
    : QMainWindow(parent), m_session(session), m_settings(settings), m_demo(demo)
{
    setWindowTitle(demo ? tr("Librarian — demo synthesizer") : tr("Librarian"));
    // startReceive passes true and startSend false. A dismissed dialog returns an empty path,
    // which both take as a silent change of mind.
    m_chooseFile = [this](bool save) {
        const QString filter = tr("System Exclusive (*.syx);;All files (*)");
        return save ? QFileDialog::getSaveFileName(this, tr("Save the dump as"), QString(), filter)
                    : QFileDialog::getOpenFileName(this, tr("Send which file?"), QString(), filter);
    };

    m_monitor = new MonitorView(this);
    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->addWidget(m_monitor);
    splitter->addWidget(makeLibrarian());
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->addWidget(makePorts());
    layout->addWidget(splitter, 1);
    setCentralWidget(central);
    resize(1100, 640);

    // Connected before any port is opened below, so that input arriving right after the opening
    // already finds its slots.
    const TMIDINotifier& notifier = m_session.notifier();
    connect(&notifier, &TMIDINotifier::messageReceived, this, &LibrarianWindow::onMessage);
    connect(&notifier, &TMIDINotifier::inputLost, m_monitor, &MonitorView::addLoss);
    connect(&notifier, &TMIDINotifier::sendProgress, this, &LibrarianWindow::onSendProgress);
    connect(&notifier, &TMIDINotifier::sent, this, &LibrarianWindow::onSent);
    connect(&notifier, &TMIDINotifier::sendFailed, this, &LibrarianWindow::onSendFailed);
    connect(&m_session, &MidiSession::portsChanged, this, &LibrarianWindow::onPortsChanged);
    connect(&m_session, &MidiSession::portLost, this, &LibrarianWindow::onPortLost);

    // The boxes are filled first, so that they list the ports even when nothing is remembered; a
    // successful reopening fills its box again to select the port.
    fillPortBox(false);
    fillPortBox(true);
    reopenRemembered(false);
    reopenRemembered(true);
}

// The transport belongs to the session, not to the window, so closing the window does not by
// itself end a running send. m_sending is 0 when there is none.
LibrarianWindow::~LibrarianWindow()
{
    if (m_sending)
        m_session.transport().cancelSend(m_sending);
}

QWidget* LibrarianWindow::makePorts()
{
    auto* box = new QGroupBox(tr("Ports"), this);
    m_input = new QComboBox(box);
    m_output = new QComboBox(box);
    m_input->setMinimumContentsLength(24);
    m_output->setMinimumContentsLength(24);
    m_portStatus = new QLabel(box);
    m_portStatus->setWordWrap(true);
    auto* row = new QHBoxLayout(box);
    row->addWidget(new QLabel(tr("Input:"), box));
    row->addWidget(m_input);
    row->addWidget(new QLabel(tr("Output:"), box));
    row->addWidget(m_output);
    row->addWidget(m_portStatus, 1);
    // activated comes only from the user's own choice, not from setCurrentIndex, so refilling a
    // box never opens or closes a port.
    connect(m_input, &QComboBox::activated, this, [this] { choosePort(false); });
    connect(m_output, &QComboBox::activated, this, [this] { choosePort(true); });
    return box;
}

QWidget* LibrarianWindow::makeLibrarian()
{
    auto* panel = new QWidget(this);
    auto* layout = new QVBoxLayout(panel);

    auto* who = new QGroupBox(tr("Identify"), panel);
    m_identify = new QPushButton(tr("Identify"), who);
    m_identity = new QLabel(tr("Sends an Identity Request and shows the answer."), who);
    m_identity->setWordWrap(true);
    auto* whoLayout = new QVBoxLayout(who);
    whoLayout->addWidget(m_identify);
    whoLayout->addWidget(m_identity);
    // Started by identify and stopped by onMessage on a valid reply; it fires only when none came
    // in time.
    m_identifyTimeout = new QTimer(this);
    m_identifyTimeout->setSingleShot(true);
    m_identifyTimeout->setInterval(kIdentifyWaitMs);
    connect(m_identify, &QPushButton::clicked, this, &LibrarianWindow::identify);
    // With the flag cleared, a reply that comes too late is no longer shown as the identity; it is
    // treated like any other message.
    connect(m_identifyTimeout, &QTimer::timeout, this, [this] {
        m_awaitingIdentity = false;
        m_identity->setText(tr("No answer within %1 s.").arg(kIdentifyWaitMs / 1000));
    });

    auto* receive = new QGroupBox(tr("Receive a dump"), panel);
    m_request = new QLineEdit(receive);
    m_request->setPlaceholderText(tr("hex bytes to send first (optional)"));
    m_expected = new QSpinBox(receive);
    // The minimum, 0, is displayed as "unknown" and means that the dump ends by silence or by Stop
    // instead of by size. The upper end, 268,435,456, still fits an int.
    m_expected->setRange(0, 256 << 20);
    m_expected->setSpecialValueText(tr("unknown"));
    m_expected->setSuffix(tr(" bytes"));
    m_receive = new QPushButton(tr("Receive…"), receive);
    m_stopReceive = new QPushButton(tr("Stop"), receive);
    m_stopReceive->setEnabled(false);
    m_receiveProgress = new QProgressBar(receive);
    m_receiveProgress->setValue(0);
    m_receiveStatus = new QLabel(receive);
    m_receiveStatus->setWordWrap(true);
    auto* form = new QFormLayout(receive);
    form->addRow(tr("Request:"), m_request);
    form->addRow(tr("Expected:"), m_expected);
    auto* receiveButtons = new QHBoxLayout;
    receiveButtons->addWidget(m_receive);
    receiveButtons->addWidget(m_stopReceive);
    form->addRow(receiveButtons);
    form->addRow(m_receiveProgress);
    form->addRow(m_receiveStatus);
    if (m_demo) {
        // The simulated synthesizer sends a dump of the size it is asked for.
        constexpr std::uint32_t kDemoDump = 64 * 1024;
        m_request->setText(hexBytes(tq3::synth::dumpRequest(kDemoDump)));
        // The expected size counts whole messages as they arrive, so the reply's overhead is added
        // to the 65,536 bytes asked for. Without it the receive would count as complete too early.
        m_expected->setValue(int(kDemoDump + tq3::synth::kDumpReplyOverhead));
    }
    // Silence sends no signal, so the idle and first-byte limits need a timer; it also moves the
    // bar while a long message is still coming in.
    m_receiveTimer = new QTimer(this);
    m_receiveTimer->setInterval(kReceivePollMs);
    connect(m_receiveTimer, &QTimer::timeout, this, &LibrarianWindow::updateReceive);
    connect(m_receive, &QPushButton::clicked, this, &LibrarianWindow::startReceive);
    // Stopping is not discarding: finishReceive saves the whole messages that have arrived so far.
    connect(m_stopReceive, &QPushButton::clicked, this, [this] { finishReceive(tr("stopped")); });

    auto* send = new QGroupBox(tr("Send a .syx file"), panel);
    m_send = new QPushButton(tr("Send…"), send);
    m_cancelSend = new QPushButton(tr("Cancel"), send);
    m_cancelSend->setEnabled(false);
    m_pauseMs = new QSpinBox(send);
    m_pauseMs->setRange(0, 10000);
    m_pauseMs->setSuffix(tr(" ms"));
    m_pauseMs->setToolTip(tr("A pause after each message, for synthesizers that need time to "
                             "store a patch"));
    m_sendProgress = new QProgressBar(send);
    m_sendProgress->setValue(0);
    m_sendStatus = new QLabel(send);
    m_sendStatus->setWordWrap(true);
    auto* sendForm = new QFormLayout(send);
    sendForm->addRow(tr("Pause between messages:"), m_pauseMs);
    auto* sendButtons = new QHBoxLayout;
    sendButtons->addWidget(m_send);
    sendButtons->addWidget(m_cancelSend);
    sendForm->addRow(sendButtons);
    sendForm->addRow(m_sendProgress);
    sendForm->addRow(m_sendStatus);
    connect(m_send, &QPushButton::clicked, this, &LibrarianWindow::startSend);
    // Only asks for the end. The buttons and the status change when the transport reports back and
    // onSendFailed calls endSend.
    connect(m_cancelSend, &QPushButton::clicked, this, [this] {
        if (m_sending)
            m_session.transport().cancelSend(m_sending);
    });

    layout->addWidget(who);
    layout->addWidget(receive);
    layout->addWidget(send);
    layout->addStretch(1);
    return panel;
}

// Gives "ports/input" or "demo/output", for example, which holds the port's id; callers append
// "Name" for the readable name, as in "demo/outputName".
QString LibrarianWindow::settingsKey(bool output) const
{
    // The demo keeps its choice apart, so that it never takes the place of a real synth's.
    return QStringLiteral("%1/%2").arg(m_demo ? QStringLiteral("demo") : QStringLiteral("ports"),
                                       output ? QStringLiteral("output") : QStringLiteral("input"));
}

// The flag serves as index, 0 for input and 1 for output, so news about one side leaves the other
// side's line in place. A problem on either side colours the whole label until that side reports
// something good.
void LibrarianWindow::showPortStatus(bool output, const QString& text, bool problem)
{
    m_statusText[output] = text;
    m_statusProblem[output] = problem;
    QStringList lines;
    for (const QString& line : m_statusText)
        if (!line.isEmpty())
            lines << line.toHtmlEscaped();
    m_portStatus->setText(lines.join(QStringLiteral("<br>")));
    m_portStatus->setStyleSheet(
        m_statusProblem[0] || m_statusProblem[1] ? QStringLiteral("color: #b00000;") : QString());
}

// Rebuilds the list from the session and selects the port that is really open, not the one last
// clicked. With nothing open, the null id matches the first entry; an open port missing from the
// list gives -1, which qMax turns into that entry too.
void LibrarianWindow::fillPortBox(bool output)
{
    QComboBox* box = output ? m_output : m_input;
    // clear and addItem move the current index, and nobody should take that for a choice.
    const QSignalBlocker quiet(box);
    box->clear();
    box->addItem(QCoreApplication::translate("librarian", kNone), QUuid().toString());
    for (const Port& port : m_session.ports(output))
        box->addItem(port.name, port.id.toString());
    const int open = box->findData(m_session.openPort(output).toString());
    box->setCurrentIndex(qMax(open, 0));
}

void LibrarianWindow::choosePort(bool output)
{
    QComboBox* box = output ? m_output : m_input;
    const QUuid id(box->currentData().toString());
    const QString what = output ? tr("Output") : tr("Input");
    // Stored before the opening is tried, so a port that fails now is tried again by
    // onPortsChanged. Choosing "(none)" stores a null id, which keeps the side closed from then
    // on.
    m_settings.setValue(settingsKey(output), id.toString());
    m_settings.setValue(settingsKey(output) + QStringLiteral("Name"), box->currentText());
    if (id.isNull()) {
        m_session.close(output);
        showPortStatus(output, tr("%1 closed.").arg(what), false);
        return;
    }
    QString why;
    if (!m_session.open(output, id, &why)) {
        showPortStatus(output, why, true);
        // The box still shows the refused choice; refilling puts it back to what the session has
        // open.
        fillPortBox(output);
        return;
    }
    showPortStatus(output, tr("%1: %2").arg(what, box->currentText()), false);
}

// Called at start for each side. Success refreshes the stored name, and failure keeps the stored
// id, so that onPortsChanged can try again later.
void LibrarianWindow::reopenRemembered(bool output)
{
    QUuid id(m_settings.value(settingsKey(output)).toString());
    // A demo without any stored choice picks the port of this name, the last one if several match.
    // The contains test tells that first run from a user who chose "(none)": there the key exists
    // with a null id, and the port stays closed.
    if (id.isNull() && m_demo && !m_settings.contains(settingsKey(output))) {
        for (const Port& port : m_session.ports(output))
            if (port.name == QLatin1String("Virtual Synth"))
                id = port.id;
    }
    if (id.isNull())
        return;
    QString why;
    if (m_session.open(output, id, &why)) {
        // Remembered from now on, so that it opens again when it comes back.
        m_settings.setValue(settingsKey(output), id.toString());
        m_settings.setValue(settingsKey(output) + QStringLiteral("Name"), m_session.nameOf(id));
        fillPortBox(output);
        return;
    }
    // A missing name is replaced by the id, so the message always names something.
    const QString name = m_settings.value(settingsKey(output) + QStringLiteral("Name")).toString();
    showPortStatus(output,
                   tr("%1 is not connected; it opens when it comes back.")
                       .arg(name.isEmpty() ? id.toString() : name),
                   true);
}

// Both lists are refilled at each change, but only a side with nothing open is reopened, so
// plugging in another device does not disturb a port in use. A failed attempt leaves the earlier
// status text standing.
void LibrarianWindow::onPortsChanged()
{
    for (bool output : {false, true}) {
        fillPortBox(output);
        // A remembered port that comes back opens again by itself.
        if (m_session.openPort(output).isNull()) {
            const QUuid id(m_settings.value(settingsKey(output)).toString());
            QString why;
            if (!id.isNull() && m_session.open(output, id, &why)) {
                fillPortBox(output);
                showPortStatus(output, tr("%1 is back.").arg(m_session.nameOf(id)), false);
            }
        }
    }
}

void LibrarianWindow::onPortLost(bool output, const QUuid&, const QString& name)
{
    // Said in the window, once; the choice stays, so the port opens again when it is back.
    showPortStatus(output,
                   tr("The %1 \"%2\" went away; it opens again when it comes back.")
                       .arg(output ? tr("output") : tr("input"), name),
                   true);
    fillPortBox(output);
    // Only a lost input ends the receive, and what had arrived is saved. A lost output does not
    // matter here, since the dump comes in by the other port.
    if (!output && m_receiving)
        finishReceive(tr("the input went away"));
}

// Expects at least one byte, as it reads the first without a check. Each message is shown in the
// monitor; only System Exclusive goes further.
void LibrarianWindow::onMessage(const QByteArray& message, qint64 time)
{
    m_monitor->addMessage(message, time);
    const bool sysex = static_cast<unsigned char>(message.at(0)) == 0xF0;
    if (!sysex)
        return;
    // A valid reply is used up here and does not end up in a dump being received at the same time.
    // Other System Exclusive messages fall through to the dump.
    if (m_awaitingIdentity) {
        const IdentityReply reply = parseIdentityReply(message);
        if (reply.valid) {
            m_awaitingIdentity = false;
            m_identifyTimeout->stop();
            m_identity->setText(describeIdentity(reply));
            return;
        }
    }
    if (m_receiving) {
        // Appended before the check, so that the message that reaches the expected size finishes
        // the receive at once instead of at the next tick.
        m_received.append(message);
        updateReceive();
    }
}

void LibrarianWindow::identify()
{
    if (m_session.openPort(true).isNull() || m_session.openPort(false).isNull()) {
        m_identity->setText(tr("Choose an input and an output first."));
        return;
    }
    // A plain array with no terminating null, so sizeof is exactly the six bytes to send.
    static const char request[] = {'\xF0', '\x7E', '\x7F', '\x06', '\x01', '\xF7'};
    QString refusal;
    if (!m_session.transport().sendAsync(QByteArray(request, sizeof request), {}, &refusal)) {
        m_identity->setText(tr("Could not ask: %1").arg(refusal));
        return;
    }
    // Set only after the send was accepted, so a refused request starts no wait. Asking again
    // while waiting restarts the full two seconds.
    m_awaitingIdentity = true;
    m_identity->setText(tr("Asking…"));
    m_identifyTimeout->start();
}

// Each check that can refuse comes before the first change of state, so a refusal or a dismissed
// dialog leaves the window ready for another try.
void LibrarianWindow::startReceive()
{
    if (m_receiving)
        return;
    if (m_session.openPort(false).isNull()) {
        m_receiveStatus->setText(tr("Choose an input first."));
        return;
    }
    QByteArray request;
    if (!parseHex(m_request->text(), &request)) {
        m_receiveStatus->setText(tr("The request is not hex bytes."));
        return;
    }
    // An output is needed only for a request; without one, the dump can be started at the
    // synthesizer itself.
    if (!request.isEmpty() && m_session.openPort(true).isNull()) {
        m_receiveStatus->setText(tr("Choose an output to send the request to."));
        return;
    }
    // The path is asked for before the request goes out; otherwise the dump could begin while the
    // dialog is open and its first messages would not be collected.
    const QString path = m_chooseFile(true);
    if (path.isEmpty())
        return;
    m_receivePath = path;
    m_received.clear();
    // Set before the request is sent, because onMessage collects only while it is true and
    // finishReceive, used below for a refused request, does nothing without it.
    m_receiving = true;
    m_receiveStarted = TMIDITransport::clockMicroseconds();
    const int expected = m_expected->value();
    m_receiveProgress->setRange(0, expected); // 0 to 0: busy, size unknown
    m_receiveProgress->setValue(0);
    m_receive->setEnabled(false);
    m_stopReceive->setEnabled(true);
    m_receiveStatus->setText(tr("Waiting for the dump…"));
    QString refusal;
    if (!request.isEmpty() && !m_session.transport().sendAsync(request, {}, &refusal)) {
        finishReceive(tr("the request could not be sent: %1").arg(refusal));
        return;
    }
    m_receiveTimer->start();
}

// Runs at each timer tick and after each message added to the dump, and decides whether the
// receive is over.
void LibrarianWindow::updateReceive()
{
    if (!m_receiving)
        return;
    const TMIDITransport& midi = m_session.transport();
    // Adds the bytes the transport still has coming in, for display only; completion counts whole
    // messages. With 1,000 expected, 600 received and 400 coming in, the bar is full but the
    // receive goes on until the last message is appended.
    const qint64 arrived = m_received.size() + midi.incomingBytes();
    const int expected = m_expected->value();
    if (expected > 0)
        m_receiveProgress->setValue(int(qMin<qint64>(arrived, expected)));
    m_receiveStatus->setText(tr("%1 bytes so far").arg(byteCount(arrived)));
    if (expected > 0 && m_received.size() >= expected) {
        finishReceive(tr("complete"));
        return;
    }
    const qint64 now = TMIDITransport::clockMicroseconds();
    // The last input may date from before this receive, so the start is the earliest time to count
    // from: a start at 10 s with the last input at 3 s gives 10 s.
    const qint64 last = qMax(midi.lastInputTime(), m_receiveStarted);
    // Silence ends a dump only when something whole has arrived and no message is under way, so
    // messages less than two seconds apart land in one file. The 60-second limit below applies
    // only while not even part of a message has come.
    if (!m_received.isEmpty() && midi.incomingBytes() == 0 && now - last > kDumpIdleUs)
        finishReceive(tr("nothing more came"));
    else if (arrived == 0 && now - m_receiveStarted > kFirstByteWaitUs)
        finishReceive(tr("nothing came in %1 s").arg(kFirstByteWaitUs / 1'000'000));
}

// The one way out of a receive, whether complete, stopped, idle, refused or cut off. The first
// caller wins: the flag is cleared at once, and later calls return without writing the file again.
void LibrarianWindow::finishReceive(const QString& why)
{
    if (!m_receiving)
        return;
    m_receiving = false;
    m_receiveTimer->stop();
    m_receive->setEnabled(true);
    m_stopReceive->setEnabled(false);
    if (m_received.isEmpty()) {
        // A range of 0 to 0 would keep the bar in its busy state, so it gets a real range to rest
        // at empty.
        m_receiveProgress->setRange(0, 1);
        m_receiveProgress->setValue(0);
        m_receiveStatus->setText(tr("Nothing received (%1); no file written.").arg(why));
        return;
    }
    // Written whole or not at all: a file that was there stays until the new one is complete.
    QSaveFile file(m_receivePath);
    // The three steps stop at the first failure. Without a commit, QSaveFile drops its temporary
    // file and the old one at this path remains; a short write counts as a failure too.
    if (!file.open(QIODevice::WriteOnly) || file.write(m_received) != m_received.size() ||
        !file.commit()) {
        m_receiveStatus->setText(
            tr("Could not write %1: %2").arg(m_receivePath, file.errorString()));
        return;
    }
    // With an unknown size the maximum is still 0; a range of 0 to 1 lets the next line show a
    // full bar.
    if (m_receiveProgress->maximum() == 0)
        m_receiveProgress->setRange(0, 1);
    m_receiveProgress->setValue(m_receiveProgress->maximum());
    m_receiveStatus->setText(
        tr("Saved %1 bytes to %2 (%3).").arg(byteCount(m_received.size()), m_receivePath, why));
}

void LibrarianWindow::startSend()
{
    if (m_sending)
        return;
    if (m_session.openPort(true).isNull()) {
        m_sendStatus->setText(tr("Choose an output first."));
        return;
    }
    const QString path = m_chooseFile(false);
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_sendStatus->setText(tr("Could not read %1: %2").arg(path, file.errorString()));
        return;
    }
    // Checked before the file is read into memory. The limit, 268,435,456 bytes, also keeps the
    // casts to int for the progress bar in range.
    if (file.size() > kMaxSendFile) {
        m_sendStatus->setText(tr("%1 is too large for a .syx file.").arg(path));
        return;
    }
    const QByteArray bytes = file.readAll();
    TMIDISendOptions options;
    options.pauseMs = m_pauseMs->value();
    QString refusal;
    // Returns 0 for a refusal, the same value m_sending uses for "no send", so an accepted send
    // can be told apart by its id. The pause is read once, just above; changing it later affects
    // only the next send.
    const quint64 send = m_session.transport().sendAsync(bytes, options, &refusal);
    if (!send) {
        m_sendStatus->setText(tr("Not sent: %1").arg(refusal));
        return;
    }
    m_sending = send;
    m_sendTotal = bytes.size();
    m_sendDone = 0;
    m_sendProgress->setRange(0, int(m_sendTotal));
    m_sendProgress->setValue(0);
    m_send->setEnabled(false);
    m_cancelSend->setEnabled(true);
    m_sendStatus->setText(tr("Sending %1…").arg(path));
}

void LibrarianWindow::onSendProgress(quint64 send, qint64 bytesSent, qint64, int messagesSent,
                                     int messagesTotal)
{
    // Identity and dump requests go through the same transport with ids of their own, which are
    // not kept; this test stops them from moving the file's progress.
    if (send != m_sending)
        return;
    // Kept for onSendFailed, whose signal brings no byte count. Its text therefore gives the count
    // of the last progress report, or 0 if none came.
    m_sendDone = bytesSent;
    m_sendProgress->setValue(int(bytesSent));
    m_sendStatus->setText(tr("%1 of %2 messages").arg(messagesSent).arg(messagesTotal));
}

void LibrarianWindow::onSent(quint64 send)
{
    if (send != m_sending)
        return;
    // Fills the bar whatever the last progress report said.
    m_sendProgress->setValue(int(m_sendTotal));
    endSend(tr("Sent %1 bytes.").arg(byteCount(m_sendTotal)));
}

void LibrarianWindow::onSendFailed(quint64 send, const QString& reason, bool cancelled)
{
    if (send != m_sending)
        return;
    if (cancelled) {
        // The reason says more than "cancelled" only when the library ended it (output closed).
        const bool own = reason.compare(QStringLiteral("cancelled"), Qt::CaseInsensitive) == 0;
        endSend(own ? tr("Cancelled after %1 bytes.").arg(byteCount(m_sendDone))
                    : tr("Cancelled after %1 bytes (%2).").arg(byteCount(m_sendDone), reason));
        return;
    }
    endSend(tr("Failed after %1 bytes: %2").arg(byteCount(m_sendDone), reason));
}

// Shared end of a sent, failed or cancelled file. Clearing the id makes later signals for that
// send be ignored and lets startSend run again; the bar stays where it stopped.
void LibrarianWindow::endSend(const QString& status)
{
    m_sending = 0;
    m_send->setEnabled(true);
    m_cancelSend->setEnabled(false);
    m_sendStatus->setText(status);
}

} // namespace librarian
