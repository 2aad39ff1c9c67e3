/*
 * Keeps the record under one mutex, so that a test can read it from its own thread while another
 * thread delivers. A delivery goes through intercept, then the locked append, then hook. Both
 * callbacks run with the lock free, so they may call the observer's own readers without a
 * deadlock. Messages and strict flags are added and cleared together, so an index means the same
 * delivery in both lists.
 */
#include "RecordingObserver.h"

int RecordingObserver::read(int length, const void* data, bool strict, bool)
{
    const QByteArray bytes(static_cast<const char*>(data), length);
    if (intercept && intercept(bytes))
        return length;
    {
        std::lock_guard lock(m_mutex);
        m_messages.append(bytes);
        m_strict.append(strict);
    }
    if (hook)
        hook(bytes);
    return length;
}

int RecordingObserver::count() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_messages.size());
}

QList<QByteArray> RecordingObserver::messages() const
{
    std::lock_guard lock(m_mutex);
    QList<QByteArray> copy;
    copy.reserve(m_messages.size());
    for (const QByteArray& m : m_messages)
        copy.append(QByteArray(m.constData(), m.size()));
    return copy;
}

QByteArray RecordingObserver::at(int i) const
{
    std::lock_guard lock(m_mutex);
    // An index outside the record gives an empty array, not an assertion.
    const QByteArray m = m_messages.value(i);
    return QByteArray(m.constData(), m.size());
}

bool RecordingObserver::has(const QByteArray& message) const
{
    std::lock_guard lock(m_mutex);
    return m_messages.contains(message);
}

QList<bool> RecordingObserver::strictFlags() const
{
    std::lock_guard lock(m_mutex);
    return m_strict;
}

qint64 RecordingObserver::totalBytes() const
{
    std::lock_guard lock(m_mutex);
    qint64 total = 0;
    for (const QByteArray& m : m_messages)
        total += m.size();
    return total;
}

void RecordingObserver::clear()
{
    std::lock_guard lock(m_mutex);
    m_messages.clear();
    m_strict.clear();
}
