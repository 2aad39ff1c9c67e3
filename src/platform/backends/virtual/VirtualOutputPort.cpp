#include "platform/backends/virtual/VirtualOutputPort_p.h"

#include "platform/backends/Results_p.h"

#include <algorithm>
#include <chrono>
#include <new>

using namespace tq3::win;

namespace tq3::virtualmidi::detail {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

void VirtualOutputPort::arrive(const std::uint8_t* bytes, std::size_t length, std::int64_t time)
{
    PairState& p = *m_pair;
    if (p.capture)
        p.captured.append(reinterpret_cast<const char*>(bytes), qsizetype(length));
    if (p.config.kind == PortKind::Application)
        return; // nobody in this process listens to it but the capture
    if (p.config.kind == PortKind::Loopback) {
        if (p.input)
            p.input->pushBytes(bytes, length, time);
    } else {
        p.synth.feed(bytes, length, [&p](const Reply& reply) {
            if (p.input)
                p.input->pushReply(reply);
        });
    }
}

unsigned VirtualOutputPort::send(const std::uint8_t* bytes, std::size_t length)
{
    PairState& p = *m_pair;
    if (p.removed.load())
        return MIDIERR_NODEVICE;
    std::unique_lock lock(p.mutex);
    return sendGuarded(lock, bytes, length, false);
}

bool VirtualOutputPort::trySend(const std::uint8_t* bytes, std::size_t length, unsigned* result)
{
    PairState& p = *m_pair;
    if (p.removed.load()) {
        *result = MIDIERR_NODEVICE;
        return true;
    }
    std::unique_lock lock(p.mutex);
    if (p.held || p.rate.load() != 0)
        return false;
    *result = sendGuarded(lock, bytes, length, true);
    return true;
}

unsigned VirtualOutputPort::sendGuarded(std::unique_lock<std::mutex>& lock,
                                        const std::uint8_t* bytes, std::size_t length, bool unpaced)
{
    PairState& p = *m_pair;
    try {
        return sendLocked(lock, bytes, length, unpaced);
    } catch (const std::bad_alloc&) {
        // Out of memory on the way: what had not reached the far end is lost, as on a cable
        // pulled mid-message, and the port stays usable. The layer above takes no exception.
        p.sending = false;
        p.cancel = false;
        return MMSYSERR_NOMEM;
    }
}

unsigned VirtualOutputPort::sendLocked(std::unique_lock<std::mutex>& lock,
                                       const std::uint8_t* bytes, std::size_t length, bool unpaced)
{
    PairState& p = *m_pair;
    p.sending = true;
    p.cancel = false;
    if (!unpaced)
        p.changed.wait(lock, [&p] { return !p.held || p.cancel; });

    SendRecord record;
    record.length = length;
    // A rate set meanwhile applies from the next send: this one was found unpaced.
    const std::uint32_t rate = unpaced ? 0 : p.rate.load();
    record.startNs = nowNs();
    const bool failing = !p.cancel && p.failSends > 0;
    if (failing)
        --p.failSends;
    if (p.cancel || failing) {
        // cut short while held, or broken down: nothing went out
    } else if (rate == 0) {
        // On the cable when the send began: the time a test reads in the send's record.
        arrive(bytes, length, record.startNs / 1000);
        record.sent = length;
    } else {
        // Byte i has gone at start + (i + 1) / rate; it reaches the far end then.
        const Clock::time_point start = Clock::now();
        // Woken about every 4 ms: a cable of 3,125 bytes a second would otherwise cost the sender
        // a wake-up a millisecond, a few per cent of a core, for a long message.
        const std::size_t step = std::max<std::size_t>(1, rate / 250);
        std::size_t sent = 0;
        while (sent < length) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
            const auto due = std::min<std::size_t>(
                length, static_cast<std::size_t>(static_cast<unsigned __int128>(elapsed.count()) *
                                                 rate / 1000000000u));
            if (due > sent) {
                arrive(bytes + sent, due - sent, nowNs() / 1000);
                sent = due;
                continue;
            }
            const std::size_t next = std::min(length, sent + step);
            const auto wait = std::chrono::nanoseconds(static_cast<std::int64_t>(
                (static_cast<unsigned __int128>(next) * 1000000000u + rate - 1) / rate));
            if (p.changed.wait_until(lock, start + wait, [&p] { return p.cancel; }))
                break;
        }
        record.sent = sent;
    }
    record.cancelled = record.sent < length;
    // An unpaced cable takes no time: no second look at the clock for it.
    record.endNs = rate == 0 ? record.startNs : nowNs();
    p.records.push(record);
    p.sending = false;
    p.cancel = false;
    if (failing)
        return p.failSendResult;
    return p.removed.load() ? MIDIERR_NODEVICE : MMSYSERR_NOERROR;
}

} // namespace tq3::virtualmidi::detail
