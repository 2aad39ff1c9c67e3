#pragma once
// Keeps an output from outrunning its receiver. The sequencer has no flow control: a hardware
// port drops what does not fit its output buffer, and a program's event pool that overflows
// loses everything queued in it. So bytes may run ahead of the receiver's pace by a small
// burst only. Time is passed in, so the schedule can be checked without waiting.

#include <chrono>
#include <cstddef>

namespace tq3::backend {

class AlsaPacer
{
public:
    using Clock = std::chrono::steady_clock;

    // A receiver that takes `bytesPerSecond` and can hold `burstBytes` ahead of that.
    AlsaPacer(double bytesPerSecond, std::size_t burstBytes);

    // The pace for a hardware MIDI port: a little under the 3125 bytes a second of a MIDI
    // cable, with room for what a hardware port buffers.
    static AlsaPacer forHardware();
    // The pace for a port of a program (or the kernel's MIDI Through): well above a cable's,
    // with a burst that a program's default event pool holds.
    static AlsaPacer forSoftware();

    // How long `bytes` must wait at `now` before they may go out; zero when they may go now.
    Clock::duration delay(std::size_t bytes, Clock::time_point now) const;
    // Records that `bytes` went out at `now`.
    void sent(std::size_t bytes, Clock::time_point now);

    double bytesPerSecond() const { return m_rate; }
    std::size_t burstBytes() const { return m_burst; }

private:
    Clock::duration durationOf(std::size_t bytes, bool roundUp) const;

    double m_rate;
    std::size_t m_burst;
    Clock::time_point m_busyUntil{}; // when the receiver will have taken all that was sent
};

} // namespace tq3::backend
