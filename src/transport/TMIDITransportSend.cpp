// The asynchronous sends of TMIDITransport: the queue, the sender's thread and the thread that
// tells the send observers.

#include "transport/IMIDISendObserver.h"
#include "transport/TMIDISendQueue_p.h"
#include "transport/TMIDITransport.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <climits>
#include <new>
#include <system_error>

namespace {

using Clock = std::chrono::steady_clock;

// Progress of the send under way is told at most this often.
constexpr auto kProgressInterval = std::chrono::milliseconds(20);
// Sends queued or ended but not yet told, at most: each costs a little beyond its bytes, and
// an observer that has stopped listening must not make the reports grow for good.
constexpr std::size_t kMaxPendingSends = 65536;
// Bytes handed to the device at a time, unpaced: at cable speed a third of a second, so that a
// cancel or a close takes effect soon and progress moves smoothly.
constexpr int kPieceBytes = 1024;

// The length of a message by its status byte; 0 for one that starts none.
int messageLength(unsigned char status)
{
    if (status < 0x80 || status == 0xF7)
        return 0;
    if (status < 0xC0 || (status >= 0xE0 && status < 0xF0) || status == 0xF2)
        return 3;
    if (status < 0xE0 || status == 0xF1 || status == 0xF3)
        return 2;
    // F0 would land here too, but splitMessages() takes System Exclusive out before it asks for a
    // length.
    return 1; // F6, the undefined F4 and F5, real time
}

// Two upper-case digits, zero-padded: 0x0A gives "0A".
QString hexByte(unsigned char byte)
{
    return QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
}

// Splits `in` into whole messages: `out` gets them back to back (running status written out),
// `ends` where each ends. False with the reason.
bool splitMessages(const QByteArray& in, QByteArray* out, QList<qsizetype>* ends, QString* why)
{
    // Only a first estimate: written-out running status makes `out` longer than `in`. 90 3C 40 3E
    // 40 becomes 90 3C 40 90 3E 40, with `ends` 3 and 6. On a false return both may hold the
    // messages before the bad one, so the caller has to drop them.
    out->reserve(in.size());
    unsigned char running = 0;
    for (qsizetype i = 0; i < in.size();) {
        const auto status = static_cast<unsigned char>(in[i]);
        if (status == 0xF0) {
            qsizetype j = i + 1;
            for (; j < in.size(); ++j) {
                const auto b = static_cast<unsigned char>(in[j]);
                // Real time bytes (F8 to FF) may stand inside a System Exclusive message and are
                // kept where they are. Any other status byte breaks it off, which the check below
                // treats like running out of input.
                if (b == 0xF7 || (b >= 0x80 && b < 0xF8))
                    break;
            }
            if (j == in.size() || static_cast<unsigned char>(in[j]) != 0xF7) {
                *why = QStringLiteral("the System Exclusive message at offset %1 has no end (F7)")
                           .arg(i);
                return false;
            }
            out->append(in.constData() + i, j + 1 - i);
            ends->append(out->size());
            i = j + 1;
            // System Exclusive cancels running status, so a data byte straight after the F7 is
            // refused rather than joined to an older channel message.
            running = 0;
            continue;
        }
        int length = messageLength(status);
        const bool data = status < 0x80;
        if (data && running) {
            // Running status: the message goes out whole.
            length = messageLength(running) - 1;
        } else if (length == 0) {
            *why = QStringLiteral("byte %1 at offset %2 starts no MIDI message")
                       .arg(hexByte(status))
                       .arg(i);
            return false;
        }
        if (i + length > in.size()) {
            *why = QStringLiteral("the message at offset %1 is cut short").arg(i);
            return false;
        }
        // With a status at `i` the check starts behind it; under running status byte 0 is data
        // itself. Unlike System Exclusive, a short message may not have even a real time byte
        // between its bytes.
        for (qsizetype k = data ? 0 : 1; k < length; ++k) {
            if (static_cast<unsigned char>(in[i + k]) >= 0x80) {
                *why = QStringLiteral("the message at offset %1 is cut short by %2")
                           .arg(i)
                           .arg(hexByte(static_cast<unsigned char>(in[i + k])));
                return false;
            }
        }
        if (data)
            out->append(char(running));
        out->append(in.constData() + i, length);
        ends->append(out->size());
        i += length;
        // A message sent under running status has a data byte in `status` and meets neither
        // branch, so `running` lives on for the next one.
        if (status >= 0x80 && status < 0xF0)
            running = status;
        else if (status < 0xF8 && !data)
            running = 0; // System Common ends it; real time does not
    }
    return true;
}

// Ends every send of `q` as `error`; the one under way stops at its next step. Under q.mutex.
void endAllLocked(TMIDISendQueue& q, TMIDISendError error, const QString& reason)
{
    for (auto it = q.queue.begin(); it != q.queue.end();) {
        TMIDISendJob& job = **it;
        // The front job is in the sender's hands while `sending` is set. It must stay in the
        // queue, because runSender() pops the front itself when it is done; here it only gets its
        // reason and the stop flag.
        if (it == q.queue.begin() && q.sending) {
            // The first to stop a send decides the reason: a device loss after a cancel still
            // reads as cancelled.
            if (!job.stop.load()) {
                job.error = error;
                job.reason = reason;
                job.stop.store(true);
            }
            ++it;
            continue;
        }
        // Only for sends that never started. The bytes of the one under way are taken off by
        // runSender(), piece by piece and then the rest at its end.
        q.queuedBytes -= job.bytes.size();
        TMIDISendReport report;
        report.kind = TMIDISendReport::Failed;
        report.id = job.id;
        report.error = error;
        report.reason = reason;
        q.reports.push_back(std::move(report));
        it = q.queue.erase(it);
    }
    // This also wakes a sender that sleeps in a pause or for the rate, so the stop is seen at once
    // and not when the wait runs out.
    q.senderWake.notify_all();
    q.reportWake.notify_all();
}

} // namespace

TMIDISendQueue& TMIDITransport::sendQueue()
{
    // The usual path takes no lock. The acquire pairs with the release store below, so whoever
    // sees the pointer also sees the finished queue with its limit.
    if (TMIDISendQueue* q = m_sends.load(std::memory_order_acquire))
        return *q;
    std::lock_guard made(m_sendsMade);
    // Looked at again under the lock: another thread may have made the queue between the first
    // look and here.
    if (TMIDISendQueue* q = m_sends.load())
        return *q;
    auto q = std::make_unique<TMIDISendQueue>();
    q->limit = kDefaultSendQueueLimit;
    m_sends.store(q.get(), std::memory_order_release);
    // From here on m_sends holds the queue; the unique_ptr only guarded it until it was stored.
    return *q.release();
}

void TMIDITransport::startSendThreads(TMIDISendQueue& q)
{
    // Held to the end, so that two first sends cannot both start threads. The order is m_sendsMade
    // first, then q.mutex.
    std::lock_guard made(m_sendsMade);
    {
        std::lock_guard lock(q.mutex);
        if (q.sender.joinable() || q.quit)
            return; // running, or ended for good
    }
    // A device that leaves ends the sends: the port thread watches for it.
    startPortThread();
    // When the second thread cannot be started the first already runs, and it has to be ended and
    // joined before the exception leaves. `quit` stays set, so later calls return early above and
    // sendAsync() refuses.
    try {
        q.sender = std::thread([this, &q] { runSender(q); });
        q.reporter = std::thread([this, &q] { runSendReports(q); });
    } catch (const std::system_error&) {
        {
            std::lock_guard lock(q.mutex);
            q.quit = q.reportsQuit = true;
        }
        q.senderWake.notify_all();
        if (q.sender.joinable())
            q.sender.join();
        throw std::bad_alloc();
    }
}

quint64 TMIDITransport::sendAsync(const QByteArray& messages, const TMIDISendOptions& options,
                                  QString* refusal)
{
    QString why;
    // 0 stands for "not queued" and is no send's id to cancelSend() either. The reason is written
    // only if the caller gave a place for it.
    auto refuse = [&](const QString& reason) -> quint64 {
        if (refusal)
            *refusal = reason;
        return 0;
    };
    if (messages.isEmpty())
        return refuse(QStringLiteral("there is nothing to send"));
    if (options.pauseMs < 0 || options.bytesPerSecond < 0)
        return refuse(QStringLiteral("the pause and the rate cannot be negative"));
    auto job = std::make_shared<TMIDISendJob>();
    // Everything that can be judged from the bytes alone is checked before the output is opened or
    // a thread started, so a malformed send has no side effects.
    if (!splitMessages(messages, &job->bytes, &job->ends, &why))
        return refuse(QStringLiteral("not whole MIDI messages: %1").arg(why));
    // The sender counts messages, and the length of each, in an int; this check and the next keep
    // its casts from overflowing.
    if (job->ends.size() > INT_MAX)
        return refuse(QStringLiteral("more than %1 messages in one send").arg(INT_MAX));
    // `start` takes the end of message i before i moves on. With ends 3 and 6 the lengths come out
    // as 3 - 0 and 6 - 3.
    for (qsizetype i = 0, start = 0; i < job->ends.size(); start = job->ends[i++])
        if (job->ends[i] - start > INT_MAX)
            return refuse(QStringLiteral("a message of more than %1 bytes").arg(INT_MAX));
    if (!openOutput(0))
        return refuse(QStringLiteral("no output is open"));
    job->options = options;

    TMIDISendQueue& q = sendQueue();
    startSendThreads(q);
    quint64 id = 0;
    {
        std::lock_guard lock(q.mutex);
        if (q.quit)
            return refuse(QStringLiteral("the transport is ending"));
        // A send can leave two reports, its last progress and its end, so reports count half. With
        // 60000 sends queued and 11072 reports waiting, 60000 + 5536 reaches 65536 and the next
        // send is refused.
        if (q.queue.size() + q.reports.size() / 2 >= kMaxPendingSends)
            return refuse(QStringLiteral("%1 sends wait to be sent or reported, the most there "
                                         "may be")
                              .arg(kMaxPendingSends));
        const qsizetype size = job->bytes.size();
        // Put as a subtraction so that no sum can overflow. It also holds when the limit was
        // lowered below what is queued: the room is then negative and every size is too much. With
        // a limit of 1000 and 900 queued, 100 bytes still fit and 101 do not.
        if (size > q.limit - q.queuedBytes)
            return refuse(QStringLiteral("the send queue is full: %1 bytes wait to be sent, and "
                                         "%2 more would pass its limit of %3 bytes")
                              .arg(q.queuedBytes)
                              .arg(size)
                              .arg(q.limit));
        // Numbered under the same lock that queues it, so ids rise in the order of sending. The
        // copy in `id` is needed because `job` is moved away two lines on.
        id = job->id = q.nextId++;
        q.queuedBytes += size;
        q.queue.push_back(std::move(job));
    }
    q.senderWake.notify_all();
    return id;
}

bool TMIDITransport::cancelSend(quint64 send)
{
    // No queue means that nothing was ever sent, so there is nothing to cancel and no reason to
    // make one.
    TMIDISendQueue* q = m_sends.load(std::memory_order_acquire);
    if (!q || send == 0)
        return false;
    std::lock_guard lock(q->mutex);
    for (auto it = q->queue.begin(); it != q->queue.end(); ++it) {
        TMIDISendJob& job = **it;
        if (job.id != send)
            continue;
        if (job.stop.load())
            return false; // already ending
        // The send under way is only asked to stop, and the sender reports its end. True therefore
        // means that the request was taken: a send already past its last check for a stop can
        // still be reported as sent.
        if (it == q->queue.begin() && q->sending) {
            job.error = TMIDISendError::Cancelled;
            job.reason = QStringLiteral("cancelled");
            job.stop.store(true);
        } else {
            // A send still waiting is unknown to the sender, so it is taken out and reported right
            // here.
            q->queuedBytes -= job.bytes.size();
            TMIDISendReport report;
            report.kind = TMIDISendReport::Failed;
            report.id = job.id;
            report.reason = QStringLiteral("cancelled");
            q->reports.push_back(std::move(report));
            q->queue.erase(it);
        }
        q->senderWake.notify_all();
        q->reportWake.notify_all();
        return true;
    }
    return false;
}

void TMIDITransport::cancelAllSends()
{
    cancelSendsFor(QStringLiteral("cancelled"));
}

void TMIDITransport::cancelSendsFor(const QString& reason)
{
    if (TMIDISendQueue* q = m_sends.load(std::memory_order_acquire)) {
        std::lock_guard lock(q->mutex);
        endAllLocked(*q, TMIDISendError::Cancelled, reason);
    }
}

void TMIDITransport::endSendsForLostOutput()
{
    if (TMIDISendQueue* q = m_sends.load(std::memory_order_acquire)) {
        std::lock_guard lock(q->mutex);
        // The flag outlasts the sends ended here. Should a later send fail before any of its bytes
        // went out, runSender() still names the lost device as the cause; the first bytes that do
        // go out clear it.
        q->outputLost = true;
        endAllLocked(*q, TMIDISendError::DeviceLost, QStringLiteral("the output's device went away"));
    }
}

void TMIDITransport::setSendQueueLimit(qsizetype bytes)
{
    TMIDISendQueue& q = sendQueue();
    std::lock_guard lock(q.mutex);
    // Zero or a negative limit becomes 1. Sends already queued stay, even if they now exceed the
    // limit; it is only applied to new ones.
    q.limit = std::max<qsizetype>(bytes, 1);
}

qsizetype TMIDITransport::sendQueueLimit() const
{
    TMIDISendQueue* q = m_sends.load(std::memory_order_acquire);
    if (!q)
        return kDefaultSendQueueLimit;
    std::lock_guard lock(q->mutex);
    return q->limit;
}

qsizetype TMIDITransport::queuedSendBytes() const
{
    TMIDISendQueue* q = m_sends.load(std::memory_order_acquire);
    if (!q)
        return 0;
    std::lock_guard lock(q->mutex);
    // Includes what is left of the send under way, and counts running status as written out, so it
    // can be more than the caller handed in.
    return q->queuedBytes;
}

void TMIDITransport::registerSendObserver(IMIDISendObserver* observer)
{
    if (!observer)
        return;
    TMIDISendQueue& q = sendQueue();
    // The reporter holds callMutex for a whole batch of calls, so a change from another thread
    // waits for the batch to end. Once unregisterSendObserver() has returned to such a thread, the
    // observer gets no more calls.
    std::lock_guard calls(q.callMutex);
    if (!q.observers.contains(observer))
        q.observers.append(observer);
}

void TMIDITransport::unregisterSendObserver(IMIDISendObserver* observer)
{
    if (TMIDISendQueue* q = m_sends.load(std::memory_order_acquire)) {
        std::lock_guard calls(q->callMutex);
        q->observers.removeOne(observer);
    }
}

TMIDITransport::PieceResult TMIDITransport::outputPiece(int, const void*, const std::atomic<bool>&)
{
    return PieceResult::Failed; // only asked of a transport whose holdOutput() holds
}

void TMIDITransport::stopSending()
{
    TMIDISendQueue* q = m_sends.load(std::memory_order_acquire);
    if (!q)
        return;
    {
        // The order matters: end the sends, join the sender, and only then let the reporter quit.
        // The sender's last send still leaves a report, which would be lost if the reporter went
        // first.
        std::lock_guard lock(q->mutex);
        // An observer that ends the transport inside its call would return into freed memory.
        if (std::this_thread::get_id() == q->reporterId)
            qFatal("TMIDITransport: last reference released on the transport's own send thread");
        if (!q->quit)
            endAllLocked(*q, TMIDISendError::Cancelled,
                         QStringLiteral("cancelled: the transport was released"));
        q->quit = true;
    }
    q->senderWake.notify_all();
    // Not joinable if no send ever started the threads or if starting them failed.
    if (q->sender.joinable())
        q->sender.join();
    {
        std::lock_guard lock(q->mutex);
        q->reportsQuit = true; // after what the sender's last send left to tell
    }
    q->reportWake.notify_all();
    if (q->reporter.joinable())
        q->reporter.join();
}

void TMIDITransport::runSender(TMIDISendQueue& q)
{
    for (;;) {
        std::shared_ptr<TMIDISendJob> held;
        {
            std::unique_lock lock(q.mutex);
            q.senderWake.wait(lock, [&q] { return q.quit || !q.queue.empty(); });
            // Asked before the queue is: `quit` wins over sends that may still wait.
            if (q.quit)
                return;
            // The job stays at the front while it is sent, so that cancelSend() and endAllLocked()
            // can find it. `held` keeps it alive beyond the pop at the end, when its fields are
            // still read.
            held = q.queue.front();
            q.sending = true;
        }
        TMIDISendJob& job = *held;
        TMIDISendProgress progress;
        progress.bytesTotal = job.bytes.size();
        progress.messagesTotal = int(job.ends.size());
        const qint64 rate = job.options.bytesPerSecond;
        // At a rate a piece is about a tenth of a second: 3125 bytes a second give 312. The clamp
        // keeps very low rates at one byte (5 / 10 would be 0 and the loop would never advance)
        // and high ones at kPieceBytes.
        const int pieceBytes =
            rate > 0 ? int(std::clamp<qint64>(rate / 10, 1, kPieceBytes)) : kPieceBytes;
        auto nextAt = Clock::now();
        qint64 accounted = 0; // bytes of this send taken off the queue's count

        // Both under the lock: the queue's count and the figures the reporter reads.
        auto advance = [&](qint64 bytes, int messages) {
            std::lock_guard lock(q.mutex);
            progress.bytesSent += bytes;
            progress.messagesSent += messages;
            q.queuedBytes -= bytes;
            accounted += bytes;
            // Bytes went out, so an output is there again and an earlier loss no longer explains a
            // failure.
            q.outputLost = false;
            TMIDISendReport report;
            report.id = job.id;
            report.progress = progress;
            // Replaces progress the reporter has not fetched yet. Only the latest figures count,
            // so fast sends do not pile up reports.
            q.live = std::move(report);
            q.reportWake.notify_all();
        };
        // Waits until `until`; false when the send is stopped meanwhile.
        auto sleepUntil = [&](Clock::time_point until) {
            std::unique_lock lock(q.mutex);
            // wait_until() returns the predicate's value, true for stopped, hence the negation.
            // For a time already past it returns at once, but still looks at the stop flag.
            return !q.senderWake.wait_until(lock, until, [&job] { return job.stop.load(); });
        };
        // The rate limit: `bytes` may go once the bytes before them have had their time.
        auto pace = [&](qint64 bytes) {
            if (rate <= 0)
                return !job.stop.load();
            if (!sleepUntil(nextAt))
                return false;
            // A late sender goes on from now instead of catching up with a burst. At 3125 bytes a
            // second a piece of 312 moves the next one about 100 ms on; the first goes at once,
            // since nextAt starts as now.
            nextAt = std::max(nextAt, Clock::now()) +
                     std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(double(bytes) / double(rate)));
            return true;
        };

        bool failed = false;
        bool stopped = false;
        qsizetype start = 0;
        for (qsizetype m = 0; m < job.ends.size() && !failed && !stopped; ++m) {
            const qsizetype end = job.ends[m];
            const auto* bytes = reinterpret_cast<const unsigned char*>(job.bytes.constData()) + start;
            const int length = int(end - start);
            if (job.stop.load()) {
                stopped = true;
                break;
            }
            // Asked again for each message, as the output may have been closed since the send was
            // queued or during a pause.
            if (!openOutput(0)) {
                failed = true;
                break;
            }
            // Only a System Exclusive message is cut into pieces, and only while the output is
            // held for it. If holdOutput() declines, it goes whole through outputData() below,
            // paced by its full length.
            if (bytes[0] == 0xF0 && holdOutput()) {
                int offset = 0;
                while (offset < length) {
                    const int piece = std::min(pieceBytes, length - offset);
                    if (!pace(piece)) {
                        stopped = true;
                        break;
                    }
                    const PieceResult r = outputPiece(piece, bytes + offset, job.stop);
                    if (r == PieceResult::Stopped) {
                        stopped = true;
                        break;
                    }
                    if (r == PieceResult::Failed) {
                        failed = true;
                        break;
                    }
                    offset += piece;
                    // The message counts as sent only with its last piece; until then just the
                    // bytes move.
                    advance(piece, offset == length ? 1 : 0);
                }
                if (offset > 0 && offset < length) {
                    // The device must not be left inside the message.
                    static const std::atomic<bool> never{false};
                    const unsigned char endByte = 0xF7;
                    outputPiece(1, &endByte, never);
                }
                // The breaks above leave only the inner loop, so a stop or a failure comes through
                // here too and the output is given back.
                releaseOutput();
            } else {
                if (!pace(length)) {
                    stopped = true;
                    break;
                }
                if (!outputData(length, bytes)) {
                    failed = true;
                    break;
                }
                advance(length, 1);
            }
            start = end;
            // The pause is silence after the message, which at a rate takes its time to go.
            if (!failed && !stopped && job.options.pauseMs > 0 && bytes[0] == 0xF0 &&
                m + 1 < job.ends.size() &&
                !sleepUntil(std::max(nextAt, Clock::now()) +
                            std::chrono::milliseconds(job.options.pauseMs)))
                stopped = true;
        }

        std::lock_guard lock(q.mutex);
        // Still this job: new ones join at the back, and neither cancelSend() nor endAllLocked()
        // removes the front while `sending` is set.
        q.queue.pop_front();
        q.sending = false;
        // Gives back what never went out: a send of 1000 bytes stopped after 624 returns the other
        // 376 here.
        q.queuedBytes -= job.bytes.size() - accounted;
        // The last progress goes in ahead of the end, so that an observer never hears of progress
        // after a send has ended.
        if (q.live) {
            q.reports.push_back(std::move(*q.live));
            q.live.reset();
        }
        TMIDISendReport finish;
        finish.id = job.id;
        finish.progress = progress;
        // Decided by how the loop ended, not by job.stop: a stop that came after the last message
        // went out does not turn the send into a failure.
        if (!failed && !stopped) {
            finish.kind = TMIDISendReport::Sent;
        } else {
            finish.kind = TMIDISendReport::Failed;
            if (job.stop.load()) {
                // Whoever stopped it said why (a loss that made the piece fail included).
                finish.error = job.error;
                finish.reason = job.reason;
            } else if (q.outputLost) {
                finish.error = TMIDISendError::DeviceLost;
                finish.reason = QStringLiteral("the output's device went away");
            } else if (!openOutput(0)) {
                finish.error = TMIDISendError::NoOutput;
                finish.reason = QStringLiteral("no output is open");
            } else {
                finish.error = TMIDISendError::DeviceFailed;
                finish.reason = QStringLiteral("the output device refused the bytes or stopped "
                                               "taking them");
            }
        }
        // A cancel concerns this send alone; any other failure is the output's and would meet the
        // next send as well.
        const bool deviceGone = finish.kind == TMIDISendReport::Failed &&
                                finish.error != TMIDISendError::Cancelled;
        const TMIDISendError error = finish.error;
        const QString reason = finish.reason;
        q.reports.push_back(std::move(finish));
        // What failed this send fails those after it too.
        if (deviceGone)
            endAllLocked(q, error, reason);
        q.reportWake.notify_all();
    }
}

void TMIDITransport::runSendReports(TMIDISendQueue& q)
{    {
        // Under the lock because stopSending() compares this id to recognise a call from this very
        // thread, which could not join itself.
        std::lock_guard lock(q.mutex);
        q.reporterId = std::this_thread::get_id();
    }
    auto liveDue = Clock::now();
    for (;;) {
        std::deque<TMIDISendReport> batch;
        {
            std::unique_lock lock(q.mutex);
            for (;;) {
                // Ends and their last progress go out without delay; only live progress waits for
                // liveDue. Quitting comes last, so nothing is left untold.
                if (!q.reports.empty())
                    break;
                if (q.live && Clock::now() >= liveDue)
                    break;
                if (q.reportsQuit && !q.live)
                    return;
                if (q.live)
                    q.reportWake.wait_until(lock, liveDue);
                else
                    q.reportWake.wait(lock);
            }
            if (!q.reports.empty()) {
                // Takes everything at once and frees the lock for the sender. Progress of the send
                // now under way stays in `live` for a later round.
                batch.swap(q.reports);
            } else {
                batch.push_back(std::move(*q.live));
                q.live.reset();
                liveDue = Clock::now() + kProgressInterval;
            }
        }
        // q.mutex is free again by now, so an observer may queue or cancel sends from inside its
        // call.
        std::lock_guard calls(q.callMutex);
        // The loop runs over a copy, since a call may change the list itself. An observer added
        // meanwhile is first told with the next batch.
        const QList<IMIDISendObserver*> observers = q.observers;
        for (const TMIDISendReport& r : batch) {
            // Checked before each call: an observer may unregister another one meanwhile.
            for (IMIDISendObserver* o : observers) {
                if (!q.observers.contains(o))
                    continue;
                switch (r.kind) {
                case TMIDISendReport::Progress:
                    o->sendProgress(r.id, r.progress);
                    break;
                case TMIDISendReport::Sent:
                    o->sent(r.id);
                    break;
                case TMIDISendReport::Failed:
                    o->sendFailed(r.id, r.error, r.reason);
                    break;
                }
            }
        }
    }
}
