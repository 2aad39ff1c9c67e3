/*
 * Gathers a message in one block of address space that never moves. The first append with bytes
 * reserves room for the whole limit, and commitTo adds usable memory only when the committed part
 * is too small. Clearing keeps the reservation, which the destructor releases. There is no lock
 * here, so callers must take turns.
 */
#include "transport/TMIDIAssembly_p.h"

#include <algorithm>
#include <cstring>

namespace {

// Reservations and commits go in steps of this much (Windows reserves in 64 KiB units).
constexpr qsizetype kGranule = qsizetype(64) << 10;

qsizetype roundUp(qsizetype bytes)
{
    return (bytes + kGranule - 1) / kGranule * kGranule;
}

} // namespace

TMIDIAssembly::TMIDIAssembly(qsizetype limit) : m_limit(std::max<qsizetype>(1, limit)) {}

TMIDIAssembly::~TMIDIAssembly()
{
    if (m_base)
        VirtualFree(m_base, 0, MEM_RELEASE);
}

bool TMIDIAssembly::commitTo(qsizetype bytes)
{
    if (!m_base) {
        const qsizetype reserve = roundUp(m_limit);
        m_base = static_cast<char*>(
            VirtualAlloc(nullptr, static_cast<SIZE_T>(reserve), MEM_RESERVE, PAGE_NOACCESS));
        if (!m_base)
            return false;
        m_reserved = reserve;
    }
    // Doubling, so that a long message needs few commits; never past the reservation.
    const qsizetype target =
        std::min(m_reserved, roundUp(std::max({bytes, 2 * m_committed, kGranule})));
    // With 64 KiB committed and 70,000 bytes needed, the target is 128 KiB and only the second 64
    // KiB is committed here.
    if (!VirtualAlloc(m_base + m_committed, static_cast<SIZE_T>(target - m_committed), MEM_COMMIT,
                      PAGE_READWRITE))
        return false;
    m_committed = target;
    return true;
}

bool TMIDIAssembly::append(const void* bytes, qsizetype length)
{
    if (length <= 0)
        return true;
    // Written as a subtraction because m_size + length could overflow; m_size never exceeds
    // m_limit.
    if (length > m_limit - m_size)
        return false;
    if (m_size + length > m_committed && !commitTo(m_size + length))
        return false;
    std::memcpy(m_base + m_size, bytes, static_cast<std::size_t>(length));
    m_size += length;
    return true;
}

void TMIDIAssembly::clear()
{
    m_size = 0;
    // If decommitting fails, m_committed stays as it was and still matches the memory.
    if (m_committed > kKeptBytes &&
        VirtualFree(m_base + kKeptBytes, static_cast<SIZE_T>(m_committed - kKeptBytes),
                    MEM_DECOMMIT))
        m_committed = kKeptBytes;
}
