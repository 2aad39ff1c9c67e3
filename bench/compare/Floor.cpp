/*
 * Runs three producer-to-consumer hand-offs, each with its own consumer thread started by the
 * constructor and joined by the destructor. Two pass data through a ring and wake the consumer
 * with an event; the third swaps out a vector under a mutex. A consumer stores its results and
 * lastAt before it tells the gate, so a thread released by the gate can read them.
 */
#include "compare/Floor.h"

#include "compare/Measure.h"
#include "compare/Messages.h"

#include <cstring>

namespace tq3bench {

namespace {
// 524288 bytes, so a 4 MiB message is eight times the ring and can only pass while the consumer
// drains it.
constexpr long kRingBytes = 0x80000; // as the transport's input ring
}

HandOff::HandOff(HandOff* next)
    : m_ring(kRingBytes), m_event(CreateEventW(nullptr, FALSE, FALSE, nullptr)), m_next(next)
{
    // Started in the body, when every member the thread uses has been constructed.
    m_consumer = std::thread([this] { consume(); });
}

HandOff::~HandOff()
{
    // The flag goes up before the event; the other way round, the consumer could wake, miss the
    // flag and wait forever.
    m_stop.store(true);
    SetEvent(m_event);
    m_consumer.join();
    CloseHandle(m_event);
}

void HandOff::recordInto(std::int64_t* samples, long capacity)
{
    m_samples = samples;
    m_capacity = capacity;
}

bool HandOff::post(std::int64_t value)
{
    const tq3::CircularBuffer::Piece piece{&value, sizeof value};
    if (m_ring.writeRecord(&piece, 1) == 0)
        return false;
    SetEvent(m_event);
    return true;
}

void HandOff::consume()
{
    while (!m_stop.load(std::memory_order_acquire)) {
        WaitForMultipleObjects(1, &m_event, TRUE, INFINITE);
        std::int64_t value = 0;
        // Several SetEvent calls can merge into one wake-up, so one wake must drain every full
        // record.
        while (m_ring.avail() >= long(sizeof value)) {
            m_ring.read(reinterpret_cast<unsigned char*>(&value), sizeof value);
            if (m_next) {
                while (!m_next->post(value))
                    std::this_thread::yield();
                continue;
            }
            const std::int64_t now = nowNs();
            // The count before this arrival is the sample's index: the first record after a gate
            // reset goes to slot 0.
            const long n = gate.count();
            if (m_samples && n < m_capacity)
                m_samples[n] = now - value;
            lastAt.store(now, std::memory_order_relaxed);
            gate.arrived();
        }
    }
}

BatchQueue::BatchQueue()
{
    m_consumer = std::thread([this] { consume(); });
}

BatchQueue::~BatchQueue()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_consumer.join();
}

void BatchQueue::post(std::int64_t value)
{
    std::lock_guard lock(m_mutex);
    m_queue.push_back(value);
    // The writer clears the flag itself, so a burst posted before the reader runs notifies once.
    if (m_sleeping) {
        m_sleeping = false;
        m_wake.notify_one();
    }
}

void BatchQueue::consume()
{
    std::vector<std::int64_t> batch;
    std::unique_lock lock(m_mutex);
    for (;;) {
        while (m_queue.empty() && !m_stop) {
            m_sleeping = true;
            m_wake.wait(lock);
        }
        // Empty here means stop was asked; values still queued at that point are delivered first.
        if (m_queue.empty())
            return;
        // The cleared batch goes back as the new queue, so its capacity is reused.
        batch.swap(m_queue);
        lock.unlock();
        std::int64_t sum = 0;
        for (std::int64_t v : batch) // looked at, as a consumer would
            sum += v;
        keep(&sum);
        lastAt.store(nowNs(), std::memory_order_relaxed);
        gate.arrived(long(batch.size()));
        batch.clear();
        lock.lock();
    }
}

SysexHandOff::SysexHandOff(long largestMessage)
    : m_ring(kRingBytes), m_event(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_message(static_cast<std::size_t>(largestMessage))
{
    m_consumer = std::thread([this] { consume(); });
}

SysexHandOff::~SysexHandOff()
{
    m_stop.store(true);
    SetEvent(m_event);
    m_consumer.join();
    CloseHandle(m_event);
}

void SysexHandOff::post(const unsigned char* message, long length)
{
    for (long offset = 0; offset < length;) {
        // 10000 bytes go out as 4096, 4096 and 1808.
        const auto piece = static_cast<std::uint32_t>(std::min(kRecordBytes, length - offset));
        const tq3::CircularBuffer::Piece pieces[] = {{&piece, sizeof piece},
                                                     {message + offset, piece}};
        // Length and bytes go in one record, as the consumer reads the bytes without checking that
        // they are there.
        while (m_ring.writeRecord(pieces, 2) == 0)
            std::this_thread::yield();
        SetEvent(m_event);
        offset += piece;
    }
}

void SysexHandOff::consume()
{
    const long capacity = static_cast<long>(m_message.size());
    while (!m_stop.load(std::memory_order_acquire)) {
        WaitForMultipleObjects(1, &m_event, TRUE, INFINITE);
        std::uint32_t piece = 0;
        while (m_ring.avail() >= long(sizeof piece)) {
            m_ring.read(reinterpret_cast<unsigned char*>(&piece), sizeof piece);
            if (m_fill + long(piece) > capacity) {
                // The length is already read; its bytes must leave too, or they would be taken for
                // the next length.
                m_ring.read(nullptr, piece);
                m_fill = 0;
                broken.fetch_add(1);
                continue;
            }
            m_ring.read(m_message.data() + m_fill, piece);
            m_fill += piece;
            // Only a piece ending in 0xF7 completes a message; otherwise the next piece is
            // appended at m_fill.
            if (m_message[static_cast<std::size_t>(m_fill - 1)] != 0xF7)
                continue;
            const bool ok = looksWhole(m_message.data(), m_fill, m_expected.load());
            lastAt.store(nowNs(), std::memory_order_relaxed);
            (ok ? whole : broken).fetch_add(1, std::memory_order_release);
            gate.arrived();
            m_fill = 0;
        }
    }
}

} // namespace tq3bench
