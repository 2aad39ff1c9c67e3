/*
 * Passes bytes from one writer to one reader through a ByteRing. The writer copies its bytes in
 * behind the published position and then publishes them; the reader copies them out and then
 * consumes them, which frees their space. A write goes in whole or not at all, while a read may
 * return less than asked.
 */
#include "utilities/CircularBuffer.h"
#include "ring/ByteRing_p.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace tq3 {

// The writer is the ring's producer, the reader its consumer; every call below is one side's.

CircularBuffer::CircularBuffer(long size) : m_ring(nullptr)
{
    if (size <= 0)
        throw std::invalid_argument("CircularBuffer: the capacity must be positive");
    m_ring = new ByteRing(static_cast<std::size_t>(size));
}

CircularBuffer::~CircularBuffer()
{
    delete m_ring;
}

long CircularBuffer::capacity() const
{
    return static_cast<long>(m_ring->capacity());
}

long CircularBuffer::space() const
{
    return static_cast<long>(m_ring->freeSpace());
}

long CircularBuffer::write(const unsigned char* source, long length)
{
    if (length <= 0 || !source || !m_ring->fits(static_cast<std::size_t>(length)))
        return 0;
    const std::uint64_t head = m_ring->writePosition();
    m_ring->put(head, source, static_cast<std::size_t>(length));
    m_ring->publish(head + static_cast<std::uint64_t>(length));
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
        // Checked before adding, as signed overflow would be undefined.
        if (length > std::numeric_limits<long>::max() - total)
            return 0;
        total += length;
    }
    if (total == 0 || !m_ring->fits(static_cast<std::size_t>(total)))
        return 0;
    std::uint64_t pos = m_ring->writePosition();
    const std::uint64_t start = pos;
    for (int i = 0; i < count; ++i) {
        // Empty pieces are allowed and may have a null pointer, so they never reach put().
        if (pieces[i].length == 0)
            continue;
        m_ring->put(pos, pieces[i].data, static_cast<std::size_t>(pieces[i].length));
        pos += static_cast<std::uint64_t>(pieces[i].length);
    }
    // One store publishes the whole record, so the reader never sees a part of it.
    m_ring->publish(start + static_cast<std::uint64_t>(total));
    return total;
}

long CircularBuffer::avail() const
{
    return static_cast<long>(m_ring->published() - m_ring->readPosition());
}

long CircularBuffer::read(unsigned char* destination, long length)
{
    if (length <= 0)
        return 0;
    // With 4 bytes there and 10 asked for, 4 are read.
    const long n = std::min(length, avail());
    if (n == 0)
        return 0;
    const std::uint64_t tail = m_ring->readPosition();
    // A null destination skips the bytes: they are consumed without being copied.
    if (destination)
        m_ring->get(tail, destination, static_cast<std::size_t>(n));
    m_ring->consume(tail + static_cast<std::uint64_t>(n));
    return n;
}

unsigned char* CircularBuffer::contiguous(long length)
{
    if (length < 0 || length > avail())
        return nullptr;
    // Consumes nothing; the bytes stay unread until read() moves past them.
    return m_ring->contiguous(m_ring->readPosition(), static_cast<std::size_t>(length));
}

void CircularBuffer::clear()
{
    // Moves only the read position, so this belongs to the reader's side.
    m_ring->consume(m_ring->published());
}

} // namespace tq3
