#pragma once
// The clock of every arrival time in the platform layer: CLOCK_MONOTONIC (std::steady_clock) in
// whole microseconds, the clock that TMIDITransport::clockMicroseconds() reads above it.

#include <chrono>
#include <cstdint>

namespace tq3::platform {

inline std::int64_t monotonicMicroseconds()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Another clock (microseconds) read between two readings of ours, three times; the narrowest of
// the three is kept, since its offset from ours is good to half its width. `read(&time)` reads
// the other clock and may fail (false, and nothing is kept). `contained` says whether a reading
// of the other clock ever fell inside ours: then it may well be our own clock.
struct BesideReading
{
    std::int64_t before = 0;
    std::int64_t other = 0;
    std::int64_t after = 0;
    bool contained = false;

    // Ours minus the other's.
    std::int64_t offset() const { return before + (after - before) / 2 - other; }
};

template <class Read> bool readBeside(Read read, BesideReading* best)
{
    BesideReading kept;
    std::int64_t window = -1;
    for (int i = 0; i < 3; ++i) {
        BesideReading now;
        now.before = monotonicMicroseconds();
        if (!read(&now.other))
            return false;
        now.after = monotonicMicroseconds();
        kept.contained = kept.contained || (now.before <= now.other && now.other <= now.after);
        if (window < 0 || now.after - now.before < window) {
            window = now.after - now.before;
            kept.before = now.before;
            kept.other = now.other;
            kept.after = now.after;
        }
    }
    *best = kept;
    return true;
}

} // namespace tq3::platform
