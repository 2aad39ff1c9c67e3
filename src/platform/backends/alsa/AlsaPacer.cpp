#include "platform/backends/alsa/AlsaPacer_p.h"

#include <algorithm>

namespace tq3::backend {

AlsaPacer::AlsaPacer(double bytesPerSecond, std::size_t burstBytes)
    : m_rate(bytesPerSecond > 0 ? bytesPerSecond : 1), m_burst(burstBytes)
{
}

AlsaPacer AlsaPacer::forHardware()
{
    return AlsaPacer(3000, 1024);
}

AlsaPacer AlsaPacer::forSoftware()
{
    return AlsaPacer(64 * 1024, 2048);
}

AlsaPacer::Clock::duration AlsaPacer::durationOf(std::size_t bytes, bool roundUp) const
{
    // Rounded to the receiver's advantage, so that rounding never lets bytes run ahead.
    const std::chrono::duration<double> exact(static_cast<double>(bytes) / m_rate);
    return roundUp ? std::chrono::ceil<Clock::duration>(exact)
                   : std::chrono::floor<Clock::duration>(exact);
}

AlsaPacer::Clock::duration AlsaPacer::delay(std::size_t bytes, Clock::time_point now) const
{
    // After these bytes the backlog may be at most the burst; more than a burst at once only
    // goes out when nothing is waiting.
    const Clock::duration allowed = durationOf(m_burst > bytes ? m_burst - bytes : 0, false);
    const Clock::duration backlog = m_busyUntil > now ? m_busyUntil - now : Clock::duration{};
    return backlog > allowed ? backlog - allowed : Clock::duration{};
}

void AlsaPacer::sent(std::size_t bytes, Clock::time_point now)
{
    m_busyUntil = std::max(m_busyUntil, now) + durationOf(bytes, true);
}

} // namespace tq3::backend
