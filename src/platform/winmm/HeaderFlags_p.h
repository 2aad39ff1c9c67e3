#pragma once
// Header flags are shared with the application, which polls them from its own threads (as on
// Windows), so the layer changes them only through atomic operations.

#include "platform/winmm/winmm_p.h"

#include <atomic>
#include <cstddef>

namespace tq3::winmm {

inline constexpr DWORD kMaxBufferLength = 65536;

inline std::atomic_ref<DWORD> flagsOf(MIDIHDR* header)
{
    return std::atomic_ref<DWORD>(header->dwFlags);
}

// Replaces the bits in `clear` by those in `set`, in one step, so that no reader ever sees a
// state between the two.
inline DWORD changeFlags(MIDIHDR* header, DWORD clear, DWORD set)
{
    auto flags = flagsOf(header);
    DWORD old = flags.load(std::memory_order_relaxed);
    while (!flags.compare_exchange_weak(old, (old & ~clear) | set, std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
    }
    return old;
}

// The checks that prepare and queue calls make on the header argument.
inline MMRESULT checkHeaderArgument(const MIDIHDR* header, UINT size)
{
    if (!header || size < sizeof(MIDIHDR))
        return MMSYSERR_INVALPARAM;
    return MMSYSERR_NOERROR;
}

inline MMRESULT checkBuffer(const MIDIHDR* header)
{
    if (!header->lpData || header->dwBufferLength == 0 || header->dwBufferLength > kMaxBufferLength)
        return MMSYSERR_INVALPARAM;
    return MMSYSERR_NOERROR;
}

// Prepare: checks the buffer and sets MHDR_PREPARED (a prepared header stays as it is).
inline MMRESULT prepareHeader(MIDIHDR* header)
{
    if (flagsOf(header).load(std::memory_order_acquire) & MHDR_PREPARED)
        return MMSYSERR_NOERROR;
    if (const MMRESULT r = checkBuffer(header))
        return r;
    changeFlags(header, 0, MHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

// Unprepare: refused while the header is queued.
inline MMRESULT unprepareHeader(MIDIHDR* header)
{
    auto flags = flagsOf(header);
    DWORD old = flags.load(std::memory_order_acquire);
    for (;;) {
        if (old & MHDR_INQUEUE)
            return MIDIERR_STILLPLAYING;
        if (!(old & MHDR_PREPARED))
            return MMSYSERR_NOERROR;
        if (flags.compare_exchange_weak(old, old & ~MHDR_PREPARED, std::memory_order_acq_rel,
                                        std::memory_order_acquire))
            return MMSYSERR_NOERROR;
    }
}

// Marks a header that may be queued: prepared, not queued yet. Returns the error otherwise.
inline MMRESULT claimForQueue(MIDIHDR* header)
{
    auto flags = flagsOf(header);
    DWORD old = flags.load(std::memory_order_acquire);
    for (;;) {
        if (!(old & MHDR_PREPARED))
            return MIDIERR_UNPREPARED;
        if (old & MHDR_INQUEUE)
            return MIDIERR_STILLPLAYING;
        if (flags.compare_exchange_weak(old, (old & ~MHDR_DONE) | MHDR_INQUEUE,
                                        std::memory_order_acq_rel, std::memory_order_acquire))
            return MMSYSERR_NOERROR;
    }
}

// A queued header goes back to the application.
inline void markDone(MIDIHDR* header)
{
    changeFlags(header, MHDR_INQUEUE, MHDR_DONE);
}

} // namespace tq3::winmm
