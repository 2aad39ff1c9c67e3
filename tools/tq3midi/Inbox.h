#pragma once
// Where the transport's push thread leaves incoming messages for the tool's main thread.

#include <transport/TMIDIReaderRefConInterface.h>

#include <QByteArray>
#include <QList>

#include <chrono>
#include <condition_variable>
#include <mutex>

class TMIDITransport;

namespace tq3midi {

// One message as it arrived, with its time on TMIDITransport::clockMicroseconds().
struct Arrival
{
    QByteArray bytes;
    qint64 time = -1;
};

class Inbox final : public TMIDIReaderRefConInterface
{
public:
    // What the inbox holds at most, counting each message's bytes and its bookkeeping: a
    // source faster than the terminal that shows it must not fill the memory. A message that
    // comes to an empty inbox is always taken, however long.
    static constexpr qint64 kDefaultBudget = 64 * 1024 * 1024;
    static constexpr qint64 kMessageOverhead = 64;

    explicit Inbox(qint64 budget = kDefaultBudget) : m_budget(budget) {}

    void setTransport(const TMIDITransport* transport) { m_transport = transport; }
    int read(int length, const void* data, bool strict, bool reserved) override;
    // Everything that has arrived, waiting up to `wait` for the first message.
    QList<Arrival> take(std::chrono::milliseconds wait);

    // Messages that came while the inbox was full, and their bytes as they came over the wire.
    struct Dropped
    {
        qint64 messages = 0;
        qint64 bytes = 0;
    };
    Dropped dropped() const;

private:
    const qint64 m_budget;
    const TMIDITransport* m_transport = nullptr;
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    QList<Arrival> m_messages;
    qint64 m_held = 0;
    Dropped m_dropped;
};

} // namespace tq3midi
