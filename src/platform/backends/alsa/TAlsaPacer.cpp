#include "platform/backends/alsa/TAlsaPacer_p.h"

#include <algorithm>

namespace tq3::backend {

TAlsaPacer::TAlsaPacer(double bytesPerSecond, std::size_t burstBytes)
    : rate_(bytesPerSecond > 0 ? bytesPerSecond : 1), burst_(burstBytes)
{
}

TAlsaPacer TAlsaPacer::forHardware()
{
    return TAlsaPacer(3000, 1024);
}

TAlsaPacer TAlsaPacer::forSoftware()
{
    return TAlsaPacer(64 * 1024, 2048);
}

TAlsaPacer::Clock::duration TAlsaPacer::durationOf(std::size_t bytes, bool roundUp) const
{
    // Rounded to the receiver's advantage, so that rounding never lets bytes run ahead.
    const std::chrono::duration<double> exact(static_cast<double>(bytes) / rate_);
    return roundUp ? std::chrono::ceil<Clock::duration>(exact)
                   : std::chrono::floor<Clock::duration>(exact);
}

TAlsaPacer::Clock::duration TAlsaPacer::delay(std::size_t bytes, Clock::time_point now) const
{
    // After these bytes the backlog may be at most the burst; more than a burst at once only
    // goes out when nothing is waiting.
    const Clock::duration allowed = durationOf(burst_ > bytes ? burst_ - bytes : 0, false);
    const Clock::duration backlog = busyUntil_ > now ? busyUntil_ - now : Clock::duration{};
    return backlog > allowed ? backlog - allowed : Clock::duration{};
}

void TAlsaPacer::sent(std::size_t bytes, Clock::time_point now)
{
    busyUntil_ = std::max(busyUntil_, now) + durationOf(bytes, true);
}

} // namespace tq3::backend
