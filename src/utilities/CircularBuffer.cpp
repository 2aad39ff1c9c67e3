#include "utilities/CircularBuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tq3 {

// Positions only grow; the distance head - tail is the fill level. Each side owns one position:
// it reads its own relaxed and the other side's with acquire, and publishes its own with
// release, so the bytes a position covers are visible before the position itself.

CircularBuffer::CircularBuffer(long size) : m_data(nullptr), m_size(size)
{
    if (size <= 0)
        throw std::invalid_argument("CircularBuffer: the capacity must be positive");
    m_data = new unsigned char[static_cast<std::size_t>(size)];
}

CircularBuffer::~CircularBuffer()
{
    delete[] m_data;
}

namespace {

// Copies `length` bytes into the ring at position `pos`, wrapping at the end.
void copyIn(unsigned char* ring, long size, unsigned long pos, const unsigned char* src,
            long length)
{
    const long index = static_cast<long>(pos % static_cast<unsigned long>(size));
    const long first = std::min(length, size - index);
    std::memcpy(ring + index, src, static_cast<std::size_t>(first));
    if (first < length)
        std::memcpy(ring, src + first, static_cast<std::size_t>(length - first));
}

} // namespace

long CircularBuffer::space() const
{
    const unsigned long head = m_head.load(std::memory_order_relaxed);
    m_tailSeen = m_tail.load(std::memory_order_acquire);
    return m_size - static_cast<long>(head - m_tailSeen);
}

bool CircularBuffer::fits(long length)
{
    // The reader only moves forward, so space seen is never more than there is.
    const unsigned long head = m_head.load(std::memory_order_relaxed);
    if (length <= m_size - static_cast<long>(head - m_tailSeen))
        return true;
    return length <= space();
}

long CircularBuffer::write(const unsigned char* source, long length)
{
    if (length <= 0 || !source || !fits(length))
        return 0;
    const unsigned long head = m_head.load(std::memory_order_relaxed);
    copyIn(m_data, m_size, head, source, length);
    m_head.store(head + static_cast<unsigned long>(length), std::memory_order_release);
    return length;
}

long CircularBuffer::writeRecord(const Piece* pieces, int count)
{
    if (!pieces || count <= 0)
        return 0;
    long total = 0;
    for (int i = 0; i < count; ++i) {
        const long length = pieces[i].length;
        if (length < 0 || (length > 0 && !pieces[i].data))
            return 0;
        if (length > std::numeric_limits<long>::max() - total)
            return 0;
        total += length;
    }
    if (total == 0 || !fits(total))
        return 0;
    unsigned long pos = m_head.load(std::memory_order_relaxed);
    const unsigned long start = pos;
    for (int i = 0; i < count; ++i) {
        if (pieces[i].length == 0)
            continue;
        copyIn(m_data, m_size, pos, static_cast<const unsigned char*>(pieces[i].data),
               pieces[i].length);
        pos += static_cast<unsigned long>(pieces[i].length);
    }
    // One store publishes the whole record, so the reader never sees a part of it.
    m_head.store(start + static_cast<unsigned long>(total), std::memory_order_release);
    return total;
}

long CircularBuffer::avail() const
{
    const unsigned long head = m_head.load(std::memory_order_acquire);
    const unsigned long tail = m_tail.load(std::memory_order_relaxed);
    return static_cast<long>(head - tail);
}

long CircularBuffer::read(unsigned char* destination, long length)
{
    if (length <= 0)
        return 0;
    const long n = std::min(length, avail());
    if (n == 0)
        return 0;
    const unsigned long tail = m_tail.load(std::memory_order_relaxed);
    if (destination) {
        const long index = static_cast<long>(tail % static_cast<unsigned long>(m_size));
        const long first = std::min(n, m_size - index);
        std::memcpy(destination, m_data + index, static_cast<std::size_t>(first));
        if (first < n)
            std::memcpy(destination + first, m_data, static_cast<std::size_t>(n - first));
    }
    m_tail.store(tail + static_cast<unsigned long>(n), std::memory_order_release);
    return n;
}

unsigned char* CircularBuffer::contiguous(long length)
{
    if (length < 0 || length > avail())
        return nullptr;
    const unsigned long tail = m_tail.load(std::memory_order_relaxed);
    const long index = static_cast<long>(tail % static_cast<unsigned long>(m_size));
    if (length > m_size - index)
        return nullptr;
    return m_data + index;
}

void CircularBuffer::clear()
{
    m_tail.store(m_head.load(std::memory_order_acquire), std::memory_order_release);
}

} // namespace tq3
