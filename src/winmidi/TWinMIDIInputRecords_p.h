#pragma once
// Private: the records that WinMM's input callback leaves for the push thread. Not installed.

#include "win32api/Win32Api_p.h"
#include "utilities/CircularBuffer.h"

#include <QtGlobal>

#include <cstring>

// The input ring and the one place that knows its records. One writer (the input callback) and
// one reader (the push thread) work at the same time without a lock; a record goes in whole or
// not at all, so the reader never meets part of one.
//
// Every record starts with the same head, then a long record's bytes:
//   [header : DWORD_PTR][word : DWORD][time : qint64][bytes]
// header 0 is a short message, whose word is the message word as WinMM delivered it. Otherwise
// header is the input buffer's MIDIHDR and word its byte count n, which follow; or kCut, when
// the device gave the buffer back with its message cut short (nothing follows); kDropFirst set
// in a count says that the message under way broke before this buffer. time is when the
// callback had it, on TMIDITransport::clockMicroseconds().
class TWinMIDIInputRecords
{
public:
    static constexpr long kHeadBytes = sizeof(DWORD_PTR) + sizeof(DWORD) + sizeof(qint64);
    static constexpr long kShortBytes = kHeadBytes;

    struct Record
    {
        enum Kind { Short, Long, Cut, Broken };
        Kind kind = Broken; // Broken: the ring held less than a head; it has been cleared
        MIDIHDR* header = nullptr; // null for Short
        DWORD message = 0;         // Short: the word as delivered
        DWORD length = 0;          // Long: the bytes that follow the head
        // Long: drop the message being assembled before these bytes, which cannot join it.
        bool dropAssemblyFirst = false;
        bool wrapped = false; // Long: bytes() copied them, as they lay across the ring's end
        qint64 time = 0;
        long unread = 0; // of the record, still in the ring
    };

    explicit TWinMIDIInputRecords(long bytes) : m_ring(bytes) {}

    // Writer side: false when the record does not fit, and nothing is written.
    bool writeShort(DWORD message, qint64 time)
    {
        const Head head(0, message, time);
        return m_ring.write(head.b, kHeadBytes) != 0;
    }
    bool writeLong(const MIDIHDR* header, DWORD length, bool dropAssemblyFirst, qint64 time)
    {
        const Head head(reinterpret_cast<DWORD_PTR>(header),
                        length | (dropAssemblyFirst ? kDropFirst : 0), time);
        const tq3::CircularBuffer::Piece pieces[] = {{head.b, kHeadBytes},
                                                     {header->lpData, long(length)}};
        return m_ring.writeRecord(pieces, 2) != 0;
    }
    bool writeCut(const MIDIHDR* header, qint64 time)
    {
        const Head head(reinterpret_cast<DWORD_PTR>(header), kCut, time);
        return m_ring.write(head.b, kHeadBytes) != 0;
    }

    // Reader side. Takes the next record's head; false when the ring is empty. A long record's
    // bytes stay in the ring until finish().
    bool readNext(Record* record)
    {
        Head head;
        const long got = m_ring.read(head.b, kHeadBytes);
        if (got == 0)
            return false;
        *record = Record{};
        if (got != kHeadBytes) {
            // Records are written whole: nothing after this can be trusted.
            m_ring.clear();
            return true;
        }
        const auto header = head.at<DWORD_PTR>(0);
        const auto word = head.at<DWORD>(kWordAt);
        record->time = head.at<qint64>(kTimeAt);
        if (header == 0) {
            record->kind = Record::Short;
            record->message = word;
            return true;
        }
        record->header = reinterpret_cast<MIDIHDR*>(header);
        if (word == kCut) {
            record->kind = Record::Cut;
            return true;
        }
        record->kind = Record::Long;
        record->dropAssemblyFirst = (word & kDropFirst) != 0;
        record->length = word & ~kDropFirst;
        record->unread = long(record->length);
        return true;
    }
    // A long record's bytes: where they lie when in one piece (until finish), else copied into
    // `spare` (which holds `length`); null when the ring gave fewer back than the record said.
    const unsigned char* bytes(Record* record, unsigned char* spare)
    {
        if (const unsigned char* inPlace = m_ring.contiguous(record->unread))
            return inPlace;
        record->wrapped = true;
        const long got = m_ring.read(spare, record->unread);
        const bool whole = got == record->unread;
        record->unread = 0;
        return whole ? spare : nullptr;
    }
    // Done with the record: what of it is still in the ring goes, and the writer may reuse it.
    void finish(Record* record)
    {
        if (record->unread > 0)
            m_ring.read(nullptr, record->unread);
        record->unread = 0;
    }
    // Drops every record unread: for a reader that found one it cannot trust.
    void clear() { m_ring.clear(); }

    // For the tests and the checks of the sizes.
    tq3::CircularBuffer& ring() { return m_ring; }

private:
    static constexpr DWORD kCut = 0xFFFFFFFFu;
    static constexpr DWORD kDropFirst = 0x80000000u;
    static constexpr long kWordAt = sizeof(DWORD_PTR);
    static constexpr long kTimeAt = kWordAt + sizeof(DWORD);

    // The head's fields one after the other, as they lie in the ring (a struct would pad them).
    struct Head
    {
        unsigned char b[kHeadBytes];

        Head() = default;
        Head(DWORD_PTR header, DWORD word, qint64 time)
        {
            std::memcpy(b, &header, sizeof header);
            std::memcpy(b + kWordAt, &word, sizeof word);
            std::memcpy(b + kTimeAt, &time, sizeof time);
        }
        template <class T> T at(long offset) const
        {
            T value;
            std::memcpy(&value, b + offset, sizeof value);
            return value;
        }
    };
    tq3::CircularBuffer m_ring;
};
