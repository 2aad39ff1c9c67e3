/*
 * Sends MIDI bytes to one subscribed ALSA device no faster than its pacer allows. send() has the
 * encoder turn the bytes into events, waits before each one until the pacer lets it go, then hands
 * it to write(). cancel(), called from another thread, changes a counter that the wait checks.
 */
#include "platform/backends/alsa/TAlsaOutputPort_p.h"

#include "platform/backends/alsa/TAlsaSequencer_p.h"
#include "platform/winmm/winmm.h"

namespace tq3::backend {

namespace {
// Not an MMRESULT: what the pacing hands the encoder to stop it after cancel().
constexpr unsigned kCancelled = ~0u;
} // namespace

TAlsaOutputPort::TAlsaOutputPort(std::shared_ptr<TAlsaSequencer> sequencer, int localPort,
                                 std::shared_ptr<std::atomic<bool>> gone, const TAlsaPacer& pacer)
    : sequencer_(std::move(sequencer)), localPort_(localPort), gone_(std::move(gone)), pacer_(pacer)
{
}

TAlsaOutputPort::~TAlsaOutputPort()
{
    sequencer_->closeOutput(localPort_);
}

unsigned TAlsaOutputPort::write(snd_seq_event_t& event)
{
    // Set by the sequencer's input thread once the device's exit or unsubscription is announced.
    if (*gone_)
        return MMSYSERR_NODRIVER;
    snd_seq_ev_set_source(&event, localPort_);
    snd_seq_ev_set_subs(&event);
    snd_seq_ev_set_direct(&event);
    const int rc = sequencer_->write(&event);
    if (rc >= 0)
        return MMSYSERR_NOERROR;
    const unsigned code = TAlsaSequencer::result(rc);
    return code == MIDIERR_NODEVICE ? MMSYSERR_NODRIVER : code;
}

unsigned TAlsaOutputPort::send(const std::uint8_t* bytes, std::size_t length)
{
    if (!encoder_.isValid())
        return MMSYSERR_NOMEM;
    if (*gone_)
        return MMSYSERR_NODRIVER;
    std::uint64_t start;
    {
        // A cancel() before this point does not touch this send; only a later change of the count
        // stops it.
        std::lock_guard lock(waitMutex_);
        start = cancels_;
    }
    const unsigned result =
        encoder_.encode(bytes, length, [&](snd_seq_event_t& event, std::size_t wire) -> unsigned {
            {
                std::unique_lock lock(waitMutex_);
                for (;;) {
                    if (cancels_ != start)
                        return kCancelled;
                    const auto now = TAlsaPacer::Clock::now();
                    // At 3000 bytes per second and a burst of 1024, a backlog of 1024 bytes holds
                    // a 3-byte event for 1 ms, until 1021 are left.
                    const auto wait = pacer_.delay(wire, now);
                    if (wait <= TAlsaPacer::Clock::duration::zero()) {
                        pacer_.sent(wire, now);
                        break;
                    }
                    wake_.wait_for(lock, wait);
                }
            }
            // Outside the lock, so that cancel() need not wait for the sequencer.
            return write(event);
        });
    if (result == MMSYSERR_NOERROR)
        return result;
    // Whatever stopped it, the next send starts on a clean slate, and a receiver left inside
    // System Exclusive is told that the message ended.
    encoder_.abandon([&](snd_seq_event_t& event, std::size_t) { return write(event); });
    return result == kCancelled ? MMSYSERR_ERROR : result;
}

void TAlsaOutputPort::cancel()
{
    {
        // Counting under the lock keeps the wake-up from falling between the sender's check and
        // its wait.
        std::lock_guard lock(waitMutex_);
        ++cancels_;
    }
    wake_.notify_all();
}

} // namespace tq3::backend
