#pragma once
// A byte ring for one producer thread and one consumer thread, without locks, so that JACK's
// real-time thread can be either end. Positions count bytes from the start and never wrap (64
// bits); the storage index is the position modulo the capacity.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace tq3::backend {

class JackByteRing
{
public:
    // The capacity is the next power of two at or above minimumCapacity. The storage is
    // zero-filled here, so that the real-time thread never takes the first-touch page faults.
    // (Not locked with mlock: that holds the process's memory map for writing while it walks
    // the pages, and a real-time thread of ours that faults meanwhile, on its stack for one,
    // waits for it and makes the server's period late.)
    explicit JackByteRing(std::size_t minimumCapacity)
    {
        std::size_t capacity = 1;
        while (capacity < minimumCapacity)
            capacity <<= 1;
        m_data = std::make_unique<std::uint8_t[]>(capacity);
        m_mask = capacity - 1;
    }
    JackByteRing(const JackByteRing&) = delete;
    JackByteRing& operator=(const JackByteRing&) = delete;

    std::size_t capacity() const { return m_mask + 1; }

    // Producer side. The producer writes at positions from writePosition() on, then makes them
    // visible with publish().
    std::uint64_t writePosition() const { return m_head.load(std::memory_order_relaxed); }
    std::size_t freeSpace() const
    {
        return capacity() - static_cast<std::size_t>(writePosition() - consumed());
    }
    void put(std::uint64_t at, const void* bytes, std::size_t length)
    {
        const auto* from = static_cast<const std::uint8_t*>(bytes);
        const std::size_t start = index(at);
        const std::size_t first = std::min(length, capacity() - start);
        std::memcpy(m_data.get() + start, from, first);
        std::memcpy(m_data.get(), from + first, length - first);
    }
    void publish(std::uint64_t head) { m_head.store(head, std::memory_order_release); }

    // Consumer side. The consumer reads published bytes from readPosition() on, then frees them
    // with consume().
    std::uint64_t readPosition() const { return m_tail.load(std::memory_order_relaxed); }
    std::uint64_t published() const { return m_head.load(std::memory_order_acquire); }
    void get(std::uint64_t at, void* bytes, std::size_t length) const
    {
        auto* to = static_cast<std::uint8_t*>(bytes);
        const std::size_t start = index(at);
        const std::size_t first = std::min(length, capacity() - start);
        std::memcpy(to, m_data.get() + start, first);
        std::memcpy(to + first, m_data.get(), length - first);
    }
    void consume(std::uint64_t tail) { m_tail.store(tail, std::memory_order_release); }

    // Either side: how far the consumer has got.
    std::uint64_t consumed() const { return m_tail.load(std::memory_order_acquire); }

private:
    std::size_t index(std::uint64_t position) const
    {
        return static_cast<std::size_t>(position) & m_mask;
    }

    std::unique_ptr<std::uint8_t[]> m_data;
    std::size_t m_mask = 0;
    alignas(64) std::atomic<std::uint64_t> m_head{0};
    alignas(64) std::atomic<std::uint64_t> m_tail{0};
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

} // namespace tq3::backend
