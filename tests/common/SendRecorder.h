/*
 * Records the progress and end callbacks of sends and lets test threads wait for them. Each
 * callback takes the one mutex, appends to an event list in order of arrival, updates the tables
 * kept by send number and wakes the waiters. The waits test those tables, so a callback that came
 * before the wait began still counts. What a test reads out is a copy taken under the same mutex.
 */
#pragma once
// A send observer that keeps what it hears, for the tests of asynchronous sends.

#include "transport/IMIDISendObserver.h"

#include <QHash>
#include <QList>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <mutex>

class SendRecorder final : public IMIDISendObserver
{
public:
    struct End
    {
        bool ok = false;
        TMIDISendError error = TMIDISendError::Cancelled;
        QString reason;
    };
    struct Event
    {
        quint64 send = 0;
        bool end = false;
        TMIDISendProgress progress;
    };

    void sendProgress(quint64 send, const TMIDISendProgress& progress) override
    {
        std::lock_guard lock(m_mutex);
        m_events.append({send, false, progress});
        m_progress[send] = progress;
        m_changed.notify_all();
    }
    // On success the error is only a filler; it means something only while `ok` is false.
    void sent(quint64 send) override { finish(send, {true, TMIDISendError::Cancelled, {}}); }
    void sendFailed(quint64 send, TMIDISendError error, const QString& reason) override
    {
        finish(send, {false, error, reason});
    }

    // Waits (up to `limit`) until `send` has ended; false if it has not.
    bool waitEnd(quint64 send, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_ends.contains(send); });
    }
    // Waits until `send` has reported at least `bytes` sent.
    bool waitBytes(quint64 send, qint64 bytes,
                   std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] {
            // An ended send also ends the wait, so true does not prove the byte count: a send that
            // fails after 100 of 500 bytes gives true as well.
            return m_progress.value(send).bytesSent >= bytes || m_ends.contains(send);
        });
    }
    End end(quint64 send) const
    {
        std::lock_guard lock(m_mutex);
        // A send that has not ended gives a default End, which looks like a cancelled one without
        // a reason; waitEnd() tells the two apart.
        return m_ends.value(send);
    }
    QList<Event> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    QList<quint64> endOrder() const
    {
        std::lock_guard lock(m_mutex);
        return m_endOrder;
    }

private:
    void finish(quint64 send, End end)
    {
        std::lock_guard lock(m_mutex);
        m_events.append({send, true, {}});
        // A second end for the same send would replace this entry but show twice in the events and
        // in the end order.
        m_ends.insert(send, end);
        m_endOrder.append(send);
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    QList<Event> m_events;
    QHash<quint64, TMIDISendProgress> m_progress;
    QHash<quint64, End> m_ends;
    QList<quint64> m_endOrder;
};
