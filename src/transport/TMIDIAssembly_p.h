#pragma once

#include "win32api/Win32Api_p.h"

#include <QtGlobal>

// The bytes of a System Exclusive message while the parser puts it together from pieces.
// Address space for the largest message allowed is reserved when the first piece comes, and
// memory is committed behind it as the message grows: growing never moves or copies what is
// already there, and the whole message lies in one block, ready to be delivered where it is.
// What was committed stays for the next message, up to kKeptBytes, so that repeated dumps do
// not fault their pages in again.
class TMIDIAssembly
{
public:
    // Memory kept committed between messages: room for the dumps of real instruments.
    static constexpr qsizetype kKeptBytes = qsizetype(8) << 20;

    // `limit`: the largest message this assembly can hold (at least 1 byte).
    explicit TMIDIAssembly(qsizetype limit);
    ~TMIDIAssembly();
    TMIDIAssembly(const TMIDIAssembly&) = delete;
    TMIDIAssembly& operator=(const TMIDIAssembly&) = delete;

    qsizetype size() const { return m_size; }
    qsizetype limit() const { return m_limit; }
    const char* data() const { return m_base; }

    // Appends `length` bytes; false, with nothing appended, when they would pass the limit or
    // memory cannot be had.
    bool append(const void* bytes, qsizetype length);
    // Empties it for the next message.
    void clear();

private:
    bool commitTo(qsizetype bytes);

    const qsizetype m_limit;
    qsizetype m_reserved = 0;
    qsizetype m_committed = 0;
    qsizetype m_size = 0;
    char* m_base = nullptr;
};
