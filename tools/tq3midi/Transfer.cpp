// Sending (-s, -S), receiving (-r, -d, --decode), and both in one run: the input opens first,
// so that answers to what is sent are caught.

#include "Commands.h"
#include "Console.h"
#include "MidiStream.h"
#include "MidiText.h"
#include "Progress.h"
#include "ReceiveFile.h"
#include "Session.h"

#include <transport/IMIDISendObserver.h>
#include <transport/TMIDITransport.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tq3midi {

namespace {

using namespace std::chrono_literals;

// What the library tells of the tool's send, for the main thread: the transport sends on a
// thread of its own, so the main thread draws progress and shows what arrives meanwhile.
class SendWatch final : public IMIDISendObserver
{
public:
    void sendProgress(quint64, const TMIDISendProgress& progress) override
    {
        m_bytes.store(progress.bytesSent);
        m_messages.store(progress.messagesSent);
    }
    void sent(quint64) override { finish(QString()); }
    void sendFailed(quint64, TMIDISendError error, const QString& reason) override
    {
        m_cancelled.store(error == TMIDISendError::Cancelled);
        finish(reason.isEmpty() ? QStringLiteral("failed") : reason);
    }

    bool done() const { return m_done.load(); }
    // Waits up to `limit` for the end; whether it came.
    bool wait(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        return m_ended.wait_for(lock, limit, [this] { return m_done.load(); });
    }
    qint64 bytesSent() const { return m_bytes.load(); }
    int messagesSent() const { return m_messages.load(); }
    bool failed() const { return m_done.load() && !failure().isEmpty() && !m_cancelled.load(); }
    QString failure() const
    {
        std::lock_guard lock(m_mutex);
        return m_failure;
    }

private:
    void finish(const QString& failure)
    {
        {
            std::lock_guard lock(m_mutex);
            m_failure = failure;
            m_done.store(true);
        }
        m_ended.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_ended;
    QString m_failure;
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_cancelled{false};
    std::atomic<qint64> m_bytes{0};
    std::atomic<int> m_messages{0};
};

// How long a cancelled send may take to end: its piece under way, and the F7 after it.
constexpr auto kCancelWait = 5s;

// 4096 bytes, one input buffer, at 3125 bytes a second, and a little more.
constexpr double kBufferAtCableSeconds = 1.5;

// How long the wait for the output's last bytes goes on while none of them leaves: longer than
// one buffer of 4096 bytes takes at 3125 bytes a second.
constexpr qint64 kOutputStillLimitMs = 2000;

// ms on `clock` of a time on the library's clock; 0 for none.
qint64 elapsedAt(const QElapsedTimer& clock, qint64 libraryTime)
{
    if (libraryTime < 0)
        return 0;
    const qint64 agoMs = (TMIDITransport::clockMicroseconds() - libraryTime) / 1000;
    return std::max<qint64>(0, clock.elapsed() - agoMs);
}

// "12345.678901 ": seconds on the monotonic clock, as amidi -T prints them.
QString timestamp(qint64 microseconds)
{
    if (microseconds < 0)
        return QStringLiteral("-.------ ");
    return QStringLiteral("%1.%2 ")
        .arg(microseconds / 1000000)
        .arg(microseconds % 1000000, 6, 10, QLatin1Char('0'));
}

QString plural(qint64 n, const char* one, const char* many)
{
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

QString quotedPort(const char* direction, const PortEntry& port)
{
    return QStringLiteral("%1 port %2 \"%3\"")
        .arg(QLatin1String(direction), QString::number(port.number), printable(port.name));
}

// Reads a .syx file, which may be a pipe or a device that never ends: its start is checked as
// soon as it has come, and its size is bounded. False with the reason.
bool readSyxFile(QFile& file, const QString& shown, QByteArray* content, QString* error)
{
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        *error = QStringLiteral("cannot read %1: %2").arg(shown, file.errorString());
        return false;
    }
    constexpr qint64 kChunk = 64 * 1024;
    bool startChecked = false;
    for (;;) {
        const qsizetype had = content->size();
        content->resize(had + kChunk);
        const qint64 n = file.read(content->data() + had, kChunk);
        content->resize(had + std::max<qint64>(n, 0));
        if (n < 0) {
            *error = QStringLiteral("cannot read %1: %2").arg(shown, file.errorString());
            return false;
        }
        if (n == 0)
            return true; // parseSyx checks what is there
        if (!startChecked && content->size() >= kSyxStartBytes) {
            startChecked = true;
            const QString why = syxStartError(content->left(kSyxStartBytes));
            if (!why.isEmpty()) {
                *error = QStringLiteral("%1: %2").arg(shown, why);
                return false;
            }
        }
        if (content->size() > kMaxSyxFileBytes) {
            *error = QStringLiteral("%1: it holds more than %2, the most tq3midi sends from one "
                                    "file")
                         .arg(shown, byteSize(kMaxSyxFileBytes));
            return false;
        }
    }
}

// What to send, checked in full before any device is touched.
bool loadOutgoing(const Options& options, QList<QByteArray>* messages, QString* error)
{
    if (options.hasSendHex) {
        const HexParse hex = parseHex(options.sendHex);
        if (!hex.ok()) {
            *error = QStringLiteral("bad hex bytes: %1").arg(hex.error);
            return false;
        }
        const SplitResult split = splitMessages(hex.bytes);
        if (!split.ok()) {
            *error = QStringLiteral("bad MIDI in the hex bytes: %1").arg(split.error);
            return false;
        }
        *messages = split.messages;
    }
    if (!options.sendFile.isEmpty()) {
        const QString shown = printable(options.sendFile);
        if (QFileInfo(options.sendFile).isDir()) {
            *error = QStringLiteral("cannot read %1: it is a directory").arg(shown);
            return false;
        }
        QFile file(options.sendFile);
        QByteArray content;
        if (!readSyxFile(file, shown, &content, error))
            return false;
        const SplitResult split = parseSyx(content);
        if (!split.ok()) {
            *error = QStringLiteral("%1: %2").arg(shown, split.error);
            return false;
        }
        *messages = split.messages;
    }
    return true;
}

} // namespace

int runTransfer(const Options& options)
{
    QList<QByteArray> outgoing;
    QString error;
    if (!loadOutgoing(options, &outgoing, &error))
        return fail(error);
    qint64 totalBytes = 0;
    for (const QByteArray& message : outgoing)
        totalBytes += message.size();

    // A run that fails or is cut off leaves no half-written file behind, and an earlier file
    // stays as it was.
    std::unique_ptr<ReceiveFile> file;
    const QString shownFile = printable(options.receiveFile);
    if (!options.receiveFile.isEmpty()) {
        file = std::make_unique<ReceiveFile>(options.receiveFile);
        QString why;
        if (!file->open(&why))
            return fail(QStringLiteral("cannot write %1: %2").arg(shownFile, why));
    }

    SendWatch sender; // outlives the session's transport, which reports to it
    Session session;
    if (!session.start(&error))
        return fail(error);
    PortEntry input, output;
    const QString inputGiven = options.inputPort.isEmpty() ? options.port : options.inputPort;
    const QString outputGiven = options.outputPort.isEmpty() ? options.port : options.outputPort;
    // Without a port, the first one: what amidi's default device is to its users.
    const QString firstPort = QStringLiteral("1");
    const bool own = !options.virtualName.isEmpty();
    if (own) {
        if (options.receiving() && !session.createPort(options.virtualName, false, &input, &error))
            return fail(error);
        if (options.sending() && !session.createPort(options.virtualName, true, &output, &error))
            return fail(error);
        if (!options.quiet) {
            for (const bool direction : {false, true}) {
                const PortEntry& made = direction ? output : input;
                if (direction ? options.sending() : options.receiving())
                    printErr(QStringLiteral("Made the %1 port \"%2\" (%3) for other programs to "
                                            "connect to.\n")
                                 .arg(direction ? QStringLiteral("output")
                                                : QStringLiteral("input"),
                                      printable(session.fullName(made)),
                                      made.uuid.toString(QUuid::WithoutBraces)));
            }
        }
    }
    if (!own && options.receiving() &&
        !session.choose(inputGiven.isEmpty() ? firstPort : inputGiven, false, &input, &error))
        return fail(error);
    if (!own && options.sending() &&
        !session.choose(outputGiven.isEmpty() ? firstPort : outputGiven, true, &output, &error))
        return fail(error);
    if (options.receiving() && !session.openInput(input, &error))
        return fail(error);
    if (options.sending() && !session.openOutput(output, &error))
        return fail(error);
    // A device unplugged halfway must end the run, not leave it waiting for good.
    session.watchPorts();

    // What goes out on a port of our own with nobody connected reaches nobody: sending waits
    // for a receiver, so that "sent" means that someone could hear it.
    if (own && options.sending() && session.connections(output) == 0) {
        if (!options.quiet)
            printErr(QStringLiteral("Waiting for a program to connect to %1. Press Ctrl+C to "
                                    "end.\n")
                         .arg(quotedPort("output", output)));
        QElapsedTimer waiting;
        waiting.start();
        while (session.connections(output) == 0) {
            if (interrupted()) {
                session.close();
                printErr(QStringLiteral("tq3midi: interrupted before any program connected to "
                                        "%1; nothing was sent\n")
                             .arg(quotedPort("output", output)));
                return kExitInterrupted;
            }
            if (options.timeout > 0 && waiting.elapsed() >= qint64(options.timeout * 1000)) {
                session.close();
                return fail(QStringLiteral("no program connected to %1 within %2 s; nothing was "
                                           "sent")
                                .arg(quotedPort("output", output))
                                .arg(options.timeout));
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    if (options.receiving() && !options.quiet)
        printErr(QStringLiteral("Waiting for data on %1. Press Ctrl+C to end.\n")
                     .arg(quotedPort("input", input)));

    // A reader that takes nothing holds the run up no longer than silence would end it.
    if (options.timeout > 0)
        setOutputStallLimit(int(options.timeout * 1000));
    const ReceiveFilter filter{options.keepClock, options.keepActiveSensing};
    ProgressBar bar;
    QElapsedTimer clock;
    clock.start();
    quint64 sendId = 0;
    if (!outgoing.isEmpty()) {
        QByteArray all;
        all.reserve(totalBytes);
        for (const QByteArray& message : outgoing)
            all += message;
        TMIDISendOptions pacing;
        pacing.pauseMs = options.intervalMs;
        sendId = session.sendAsync(all, pacing, &sender, &error);
        if (!sendId)
            return fail(QStringLiteral("cannot send to %1: %2")
                            .arg(quotedPort("output", output), error));
    }
    const auto sendDone = [&] { return sendId == 0 || sender.done(); };

    qint64 incomingSince = 0; // ms on `clock`: since a long message has been arriving
    qsizetype lastIncoming = 0;
    qint64 receivedBytes = 0, receivedMessages = 0;
    qint64 lastActivity = 0; // ms on `clock`
    bool writeFailed = false;
    bool countReached = false;
    QString gone; // the port whose device went away
    QString stopped;
    const auto wait = options.receiving() ? 50ms : 20ms;
    while (true) {
        for (const Arrival& arrival : session.inbox().take(wait)) {
            if (!stopped.isEmpty())
                break;
            const QByteArray kept = filter.apply(arrival.bytes);
            if (kept.isEmpty())
                continue;
            bar.clear();
            const QString stamp = options.timestamps ? timestamp(arrival.time) : QString();
            if (options.dump)
                printOut(stamp + hexDump(kept));
            if (options.decode)
                printOut(stamp + decodeMessage(kept, options.full) + u'\n');
            if (file && !file->write(kept)) {
                writeFailed = true;
                break;
            }
            receivedBytes += kept.size();
            ++receivedMessages;
            lastActivity = clock.elapsed();
            if (options.byteLimit > 0 && receivedBytes >= options.byteLimit) {
                stopped = QStringLiteral("reached the count of %1")
                              .arg(plural(options.byteLimit, "byte", "bytes"));
                countReached = true;
                break;
            }
        }
        if (writeFailed)
            break;
        if (options.receiving() && session.portWatch().lost(false))
            gone = quotedPort("input", input);
        else if (options.sending() && session.portWatch().lost(true))
            gone = quotedPort("output", output);
        if (!gone.isEmpty())
            break;
        // A count that is reached ends receiving, but what is being sent still goes out.
        if (!stopped.isEmpty() && sendDone())
            break;
        if (interrupted()) {
            if (stopped.isEmpty())
                stopped = outputClosed()   ? QStringLiteral("the output was closed")
                          : outputFailed() ? QStringLiteral("the standard output failed")
                                           : QStringLiteral("interrupted");
            break;
        }
        if (!sendDone()) {
            // Silence while sending is not idleness: the time-out counts from the end of it.
            lastActivity = clock.elapsed();
            if (!options.quiet && clock.elapsed() > 1000)
                bar.show(sender.bytesSent(), totalBytes, clock.elapsed() / 1000.0);
            continue;
        }
        if (!options.receiving()) {
            bar.clear();
            break;
        }
        // Silence counts from the last byte that reached the library, not the last whole
        // message: a long dump arrives in buffers long before it ends. (Only while one is
        // under way: clock and active sensing that are not kept are no sign of life, or a synth
        // that senses would keep the time-out from ever coming.)
        const qsizetype incoming = session.incomingBytes();
        if (incoming > 0)
            lastActivity = std::max(lastActivity, elapsedAt(clock, session.lastInputTime()));
        // Bytes of it that came since the last look, even inside a buffer still with the device.
        if (incoming > lastIncoming)
            lastActivity = clock.elapsed();
        lastIncoming = incoming;
        if (incoming > 0 && !options.quiet && clock.elapsed() - incomingSince > 1000)
            bar.showCount(incoming, (clock.elapsed() - incomingSince) / 1000.0);
        else if (incoming == 0)
            bar.clear();
        if (incoming == 0)
            incomingSince = clock.elapsed();
        // The library hears of a dump a buffer at a time; at cable speed one takes 1.3 s.
        const double limit =
            incoming > 0 ? std::max(options.timeout, kBufferAtCableSeconds) : options.timeout;
        if (options.timeout > 0 && clock.elapsed() - lastActivity >= qint64(limit * 1000)) {
            stopped = QStringLiteral("nothing arrived for %1 s").arg(options.timeout);
            break;
        }
    }
    // A send still under way is cancelled: the library ends a System Exclusive message it had
    // begun with F7, so the device is not left inside it.
    if (!sendDone()) {
        session.cancelSend(sendId);
        sender.wait(kCancelWait);
    }
    bar.clear();
    // Receiving ends here. A message still arriving is cut off, and counted only as the input
    // closes; after a count that was reached, what comes is not wanted anyway.
    const Session::Loss lost = session.inputLoss();
    const unsigned long long cut = session.closeInput();
    const bool cutShort = cut > 0 && !countReached;
    if (options.sending() && sendDone() && !sender.failed() && !interrupted() && gone.isEmpty()) {
        // Only for what the output still holds, as long as it keeps going out: an output that
        // sends nothing for a while is left to the close, which cuts it short.
        const double drain = session.outputDrainSeconds();
        if (drain > 1 && !options.quiet)
            printErr(QStringLiteral("Waiting %1 s for the last bytes to go out.\n")
                         .arg(drain, 0, 'f', 1));
        QElapsedTimer still;
        still.start();
        for (qint64 queued = session.queuedOutputBytes(); queued > 0 && !interrupted();) {
            std::this_thread::sleep_for(20ms);
            const qint64 now = session.queuedOutputBytes();
            if (now < queued)
                still.restart();
            else if (still.elapsed() > kOutputStillLimitMs)
                break;
            queued = now;
        }
    }
    session.close();
    const QString fault = Session::backendFault();

    // Any failure is one line, and a file that may lack part of what arrived is not kept.
    error.clear();
    int failure = kExitFailure;
    if (writeFailed)
        error = QStringLiteral("cannot write %1: %2").arg(shownFile, file->errorString());
    else if (!fault.isEmpty())
        error = fault;
    else if (!gone.isEmpty())
        error = QStringLiteral("%1 went away").arg(gone);
    else if (sender.failed())
        error = QStringLiteral("sending message %1 of %2 to %3 failed: %4")
                    .arg(sender.messagesSent() + 1)
                    .arg(outgoing.size())
                    .arg(quotedPort("output", output), sender.failure());
    else if (lost.messages > 0 || lost.bytes > 0)
        error =
            lossText(qint64(lost.messages), qint64(lost.bytes),
                     lost.reason.isEmpty() ? QStringLiteral("dropped on the way") : lost.reason);
    else if (const Inbox::Dropped dropped = session.inbox().dropped(); dropped.messages > 0)
        error = lossText(dropped.messages, dropped.bytes,
                         QStringLiteral("they came faster than tq3midi could show or write them"));
    else if (cutShort) {
        error = lossText(1, qint64(cut),
                         QStringLiteral("cut off at the end of receiving (%1)").arg(stopped));
        if (interrupted() && !outputClosed() && !outputFailed())
            failure = kExitInterrupted; // a signal ended it, as for a send
    }
    // A port that left after its last message had arrived whole (nothing cut, nothing lost)
    // still fails the run, but what came is the user's: those whole messages are kept.
    const bool keepWhole = !gone.isEmpty() && !writeFailed && !cutShort && cut == 0 &&
                           lost.messages == 0 && lost.bytes == 0 &&
                           session.inbox().dropped().messages == 0 && receivedMessages > 0;
    if (!error.isEmpty() && keepWhole && file) {
        if (file->commit())
            error += QStringLiteral("; wrote the %1 (%2) that had arrived whole to %3")
                         .arg(plural(receivedMessages, "message", "messages"),
                              plural(receivedBytes, "byte", "bytes"), shownFile);
        else
            error += QStringLiteral("; cannot write %1: %2").arg(shownFile, file->errorString());
        printErr(QStringLiteral("tq3midi: %1\n").arg(error));
        return failure;
    }
    if (!error.isEmpty()) {
        if (file) {
            file->cancel();
            // What went to a device or FIFO before the failure cannot be taken back.
            if (!writeFailed && (!file->direct() || file->written() == 0))
                error += QStringLiteral("; nothing was written to %1").arg(shownFile);
        }
        printErr(QStringLiteral("tq3midi: %1\n").arg(error));
        return failure;
    }

    int status = 0;
    if (options.sending() && sender.messagesSent() < outgoing.size()) {
        printErr(QStringLiteral("tq3midi: interrupted after sending %1 of %2 messages\n")
                     .arg(sender.messagesSent())
                     .arg(outgoing.size()));
        status = kExitInterrupted;
    } else if (options.sending() && !options.quiet) {
        printErr(QStringLiteral("Sent %1 (%2) to %3.\n")
                     .arg(plural(sender.messagesSent(), "message", "messages"),
                          plural(sender.bytesSent(), "byte", "bytes"),
                          quotedPort("output", output)));
    }
    // Nothing whole arrived: an earlier file is worth more than an empty one.
    const bool nothingToWrite = file && receivedMessages == 0;
    if (nothingToWrite)
        file->cancel();
    else if (file && !file->commit())
        return fail(QStringLiteral("cannot write %1: %2").arg(shownFile, file->errorString()));
    if (options.receiving() && !options.quiet) {
        QString summary = QStringLiteral("Received %1 (%2)")
                              .arg(plural(receivedMessages, "message", "messages"),
                                   plural(receivedBytes, "byte", "bytes"));
        if (nothingToWrite)
            summary += QStringLiteral("; nothing was written to %1").arg(shownFile);
        else if (file)
            summary += QStringLiteral(", wrote them to %1").arg(shownFile);
        if (!stopped.isEmpty())
            summary += QStringLiteral("; stopped: %1").arg(stopped);
        printErr(summary + QStringLiteral(".\n"));
    }
    return status;
}

} // namespace tq3midi
