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

} // namespace tq3::platform
