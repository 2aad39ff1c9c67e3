/*
 * Queues incoming messages between two threads: read() appends under the mutex and wakes the
 * waiter, take() empties the whole queue in one go. The budget counts what is queued now, so each
 * take() makes all of it free again.
 */
#include "Inbox.h"

#include "MidiStream.h"

#include <transport/TMIDITransport.h>

#include <utility>

namespace tq3midi {

int Inbox::read(int length, const void* data, bool, bool)
{
    if (length <= 0 || !data)
        return length;
    const auto* bytes = static_cast<const char*>(data);
    const qint64 charge = qint64(length) + kMessageOverhead;
    {
        std::lock_guard lock(m_mutex);
        if (!m_messages.isEmpty() && m_held + charge > m_budget) {
            // A short message comes as its 4-byte word; the loss is told in MIDI bytes.
            const int wire = messageLength(static_cast<unsigned char>(bytes[0]));
            ++m_dropped.messages;
            // A word starting with 0xC0 counts as 2 bytes, not 4; System Exclusive, for which
            // messageLength gives 0, counts in full.
            m_dropped.bytes += wire > 0 && wire < length ? wire : length;
            return length;
        }
        m_messages.append(
            {QByteArray(bytes, length), m_transport ? m_transport->messageTime() : -1});
        m_held += charge;
    }
    m_arrived.notify_one();
    return length;
}

QList<Arrival> Inbox::take(std::chrono::milliseconds wait)
{
    std::unique_lock lock(m_mutex);
    // A wait that runs out is no error: the list returned is then empty.
    m_arrived.wait_for(lock, wait, [this] { return !m_messages.isEmpty(); });
    m_held = 0;
    return std::exchange(m_messages, {});
}

Inbox::Dropped Inbox::dropped() const
{
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

} // namespace tq3midi
