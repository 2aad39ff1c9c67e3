#pragma once
// Private: the byte ring under tq3::CircularBuffer and the JACK ports' rings. Not installed.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace tq3 {

// A byte ring for one producer thread and one consumer thread at the same time, without a lock,
// so that a real-time thread can be either end. Positions count bytes from the start and never
// wrap (64 bits); each side owns one, reads its own relaxed and the other's with acquire, and
// publishes its own with release, so the bytes a position covers are visible before it is.
// The producer writes at positions from writePosition() on and makes them visible with
// publish(); the consumer reads published bytes from readPosition() on and frees them with
// consume().
class ByteRing
{
public:
    // Holds `capacity` bytes (at least one). The storage is the next power of two at or above
    // that, so a position's place in it is a mask away; and it is zero-filled here, so that a
    // real-time thread never takes the first-touch page faults.
    explicit ByteRing(std::size_t capacity) : m_capacity(std::max<std::size_t>(capacity, 1))
    {
        m_data = std::make_unique<unsigned char[]>(powerOfTwoAtLeast(m_capacity));
        m_mask = powerOfTwoAtLeast(m_capacity) - 1;
    }
    ByteRing(const ByteRing&) = delete;
    ByteRing& operator=(const ByteRing&) = delete;

    static std::size_t powerOfTwoAtLeast(std::size_t n)
    {
        std::size_t p = 1;
        while (p < n)
            p <<= 1;
        return p;
    }

    std::size_t capacity() const { return m_capacity; }

    // Producer side.
    std::uint64_t writePosition() const { return m_head.load(std::memory_order_relaxed); }
    std::size_t freeSpace() const
    {
        m_tailSeen = consumed();
        return m_capacity - static_cast<std::size_t>(writePosition() - m_tailSeen);
    }
    // Whether `length` more bytes fit, looking at the consumer's position only when what the
    // producer saw of it last is not enough (the consumer only moves forward).
    bool fits(std::size_t length) const
    {
        if (length <= m_capacity - static_cast<std::size_t>(writePosition() - m_tailSeen))
            return true;
        return length <= freeSpace();
    }
    void put(std::uint64_t at, const void* bytes, std::size_t length)
    {
        const auto* from = static_cast<const unsigned char*>(bytes);
        const std::size_t start = index(at);
        const std::size_t first = std::min(length, m_mask + 1 - start);
        std::memcpy(m_data.get() + start, from, first);
        std::memcpy(m_data.get(), from + first, length - first);
    }
    void publish(std::uint64_t head) { m_head.store(head, std::memory_order_release); }

    // Consumer side.
    std::uint64_t readPosition() const { return m_tail.load(std::memory_order_relaxed); }
    std::uint64_t published() const { return m_head.load(std::memory_order_acquire); }
    void get(std::uint64_t at, void* bytes, std::size_t length) const
    {
        auto* to = static_cast<unsigned char*>(bytes);
        const std::size_t start = index(at);
        const std::size_t first = std::min(length, m_mask + 1 - start);
        std::memcpy(to, m_data.get() + start, first);
        std::memcpy(to + first, m_data.get(), length - first);
    }
    // Where the `length` bytes from `at` lie when they do in one piece, else null.
    unsigned char* contiguous(std::uint64_t at, std::size_t length) const
    {
        const std::size_t start = index(at);
        return length <= m_mask + 1 - start ? m_data.get() + start : nullptr;
    }
    void consume(std::uint64_t tail) { m_tail.store(tail, std::memory_order_release); }

    // Either side: how far the consumer has got.
    std::uint64_t consumed() const { return m_tail.load(std::memory_order_acquire); }

private:
    std::size_t index(std::uint64_t position) const
    {
        return static_cast<std::size_t>(position) & m_mask;
    }

    std::unique_ptr<unsigned char[]> m_data;
    std::size_t m_mask = 0;
    std::size_t m_capacity;
    alignas(64) std::atomic<std::uint64_t> m_head{0};
    // The producer's: the consumer's position as it saw it last (never ahead of m_tail), so that
    // a write does not take the consumer's cache line every time.
    mutable std::uint64_t m_tailSeen = 0;
    alignas(64) std::atomic<std::uint64_t> m_tail{0};
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

} // namespace tq3
