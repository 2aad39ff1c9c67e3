#pragma once
// One input's events, period by period, as the client's calls come (see JackPeriod): a call
// that came a period ahead may have read the period before's events (it was late) or the next
// period's (the server ran one without us, or went on before the late call read its buffer).
// Its events are held until the next call tells which: another call for the same period that
// reads other events proves the held ones the period before's own, untouched; the same events
// again (or none twice) mean the period before's were overwritten before we read them. Only
// then, or when a period was run without us, is a hole reported, before what came after it.
// Real-time safe: the storage is set up front.

#include "platform/backends/jack/IJackPort_p.h"

#include <jack/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace tq3::backend {


// A period as a call of the client's process callback saw it: its frame time and length.
struct JackPeriodSeen
{
    jack_nframes_t start = 0;
    jack_nframes_t frames = 0;
};

// The frame time a call sees is the server's current period's, not necessarily the one it was
// called for: a call that starts after the server began the next period (late) sees that one's,
// and the server then calls again for it. So one period on is left to the next call to tell.
// Further on, periods were run without us (or the server's count jumped when it woke late with
// none run; which of the two cannot be told for sure, so it counts as the loss it may be).
inline JackPeriod judgePeriod(const JackPeriodSeen& last, const JackPeriodSeen& now)
{
    if (now.start == last.start)
        return JackPeriod::Again;
    const auto moved = static_cast<std::int32_t>(now.start - last.start);
    if (moved == std::int32_t(last.frames))
        return JackPeriod::Next;
    if (moved == 2 * std::int32_t(last.frames))
        return JackPeriod::Ahead;
    return JackPeriod::Missed;
}

struct JackEvent
{
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    jack_nframes_t frame = 0; // in the period
};

class JackPeriodEvents
{
public:
    // `bufferBytes`: a port's MIDI buffer for one period, the most one call can bring.
    explicit JackPeriodEvents(std::size_t bufferBytes)
        : m_bytes(std::make_unique<std::uint8_t[]>(bufferBytes)), m_byteCapacity(bufferBytes),
          // JACK keeps at least a time and a size for each event beside its bytes.
          m_events(std::make_unique<Held[]>(bufferBytes / 8 + 1)), m_eventCapacity(bufferBytes / 8 + 1)
    {
    }

    // One call: `start` is the period's frame time as the call saw it; `count` events, read
    // by get(i, &event) (false: no event there). keep(event, periodStart) for each event kept,
    // in order, with the start of the period it belongs to; hole() where events were lost.
    template <class Get, class Keep, class Hole>
    void take(JackPeriod period, jack_nframes_t start, jack_nframes_t frames, std::uint32_t count,
              Get get, Keep keep, Hole hole)
    {
        bool takeThese = true;
        if (m_holding) {
            m_holding = false;
            if (period == JackPeriod::Again && !same(count, get)) {
                // Late for the period before, and read its own events, untouched.
                keepHeld(keep, m_heldStart - m_heldFrames);
            } else {
                hole();
                keepHeld(keep, m_heldStart);
                // The same events a second time (or none twice): taken once.
                takeThese = period != JackPeriod::Again;
            }
            if (period == JackPeriod::Again)
                period = JackPeriod::Next; // this call is its period's own
        }
        if (!takeThese)
            return;
        if (period == JackPeriod::Ahead) {
            if (hold(start, frames, count, get))
                return;
            hole(); // more than can be held: judged lost, to be safe
        } else if (period != JackPeriod::Next) {
            hole(); // Missed; or Again with nothing held: a period's events may be gone
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            JackEvent event;
            if (get(i, &event))
                keep(event, start);
        }
    }

    bool holding() const { return m_holding; }

private:
    struct Held
    {
        std::size_t offset;
        std::size_t size;
        jack_nframes_t frame;
    };

    template <class Get>
    bool hold(jack_nframes_t start, jack_nframes_t frames, std::uint32_t count, Get get)
    {
        std::size_t used = 0;
        std::size_t events = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            JackEvent event;
            if (!get(i, &event))
                continue;
            if (events == m_eventCapacity || event.size > m_byteCapacity - used)
                return false;
            std::memcpy(m_bytes.get() + used, event.bytes, event.size);
            m_events[events++] = {used, event.size, event.frame};
            used += event.size;
        }
        m_heldCount = events;
        m_heldStart = start;
        m_heldFrames = frames;
        m_holding = true;
        return true;
    }

    template <class Get>
    bool same(std::uint32_t count, Get get) const
    {
        std::size_t k = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            JackEvent event;
            if (!get(i, &event))
                continue;
            if (k == m_heldCount)
                return false;
            const Held& held = m_events[k++];
            if (held.size != event.size || held.frame != event.frame ||
                std::memcmp(m_bytes.get() + held.offset, event.bytes, event.size) != 0)
                return false;
        }
        return k == m_heldCount;
    }

    template <class Keep>
    void keepHeld(Keep& keep, jack_nframes_t periodStart)
    {
        for (std::size_t k = 0; k < m_heldCount; ++k) {
            const Held& held = m_events[k];
            keep(JackEvent{m_bytes.get() + held.offset, held.size, held.frame}, periodStart);
        }
    }

    std::unique_ptr<std::uint8_t[]> m_bytes;
    std::size_t m_byteCapacity;
    std::unique_ptr<Held[]> m_events;
    std::size_t m_eventCapacity;
    std::size_t m_heldCount = 0;
    jack_nframes_t m_heldStart = 0;
    jack_nframes_t m_heldFrames = 0;
    bool m_holding = false;
};

} // namespace tq3::backend
