#pragma once
/// @file
/// A lock-free byte ring for one writer and one reader.

#include "tq3_export.h"

#include <cstddef>

namespace tq3 {

class ByteRing;

/// A byte ring for one writer thread and one reader thread working at the same time, without a
/// lock. A write that does not fit writes nothing, so a record is never in the ring in part.
class TQ3_EXPORT CircularBuffer
{
public:
    explicit CircularBuffer(long size);
    ~CircularBuffer();
    CircularBuffer(const CircularBuffer&) = delete;
    CircularBuffer& operator=(const CircularBuffer&) = delete;

    /// Writer side. Appends all `length` bytes, or nothing when they do not fit; returns the
    /// number written (length or 0).
    long write(const unsigned char* source, long length);
    /// One piece of a record for writeRecord().
    struct Piece
    {
        const void* data;
        long length;
    };
    /// Writer side: appends the pieces as one unit that becomes visible to the reader at once,
    /// or nothing when their sum does not fit. Returns the bytes written (the sum or 0).
    long writeRecord(const Piece* pieces, int count);
    /// Writer side: free space.
    long space() const;

    /// Reader side.
    long avail() const;
    /// Copies up to `length` unread bytes to `destination` and consumes them; with a null
    /// destination it only consumes them. Returns how many.
    long read(unsigned char* destination, long length);
    /// A pointer to the next `length` unread bytes when that many are unread and lie in one
    /// piece, else null. Consumes nothing.
    unsigned char* contiguous(long length);
    /// Reader side: drops everything unread.
    void clear();

    long capacity() const;

private:
    ByteRing* m_ring;
};

} // namespace tq3
