/*
 * Sends MIDI bytes to a device no faster than the pacer allows. send() feeds the encoder, whose
 * callback waits out the pacer's delay for each event and passes it to write(), which addresses it
 * to the port's subscribers. cancel() may come from another thread and meets send() only under
 * m_waitMutex; the encoder has no lock, so sends must not overlap.
 */
#include "platform/backends/alsa/AlsaOutputPort_p.h"

#include "platform/backends/Results_p.h"
#include "platform/backends/alsa/AlsaSequencer_p.h"

using namespace tq3::win;

namespace tq3::backend {

namespace {
// Not an MMRESULT: what the pacing hands the encoder to stop it after cancel().
constexpr unsigned kCancelled = ~0u;
} // namespace

AlsaOutputPort::AlsaOutputPort(std::shared_ptr<AlsaSequencer> sequencer, int localPort,
                               std::shared_ptr<std::atomic<bool>> gone, const AlsaPacer& pacer,
                               const void* own)
    : m_sequencer(std::move(sequencer)), m_localPort(localPort), m_own(own),
      m_gone(std::move(gone)), m_pacer(pacer), m_rate(pacer.bytesPerSecond())
{
}

AlsaOutputPort::~AlsaOutputPort()
{
    m_sequencer->closeOutput(m_localPort, m_own);
}

unsigned AlsaOutputPort::write(snd_seq_event_t& event)
{
    if (*m_gone)
        return MMSYSERR_NODRIVER;
    snd_seq_ev_set_source(&event, m_localPort);
    snd_seq_ev_set_subs(&event);
    snd_seq_ev_set_direct(&event);
    const int rc = m_sequencer->write(&event);
    if (rc >= 0)
        return MMSYSERR_NOERROR;
    const unsigned code = AlsaSequencer::result(rc);
    // A device that went after the check of m_gone gives the same code as one found gone there.
    return code == MIDIERR_NODEVICE ? MMSYSERR_NODRIVER : code;
}

unsigned AlsaOutputPort::send(const std::uint8_t* bytes, std::size_t length)
{
    if (!m_encoder.isValid())
        return MMSYSERR_NOMEM;
    if (*m_gone)
        return MMSYSERR_NODRIVER;
    std::uint64_t start;
    {
        std::lock_guard lock(m_waitMutex);
        // A count needs no resetting: if this send starts at 3 and cancel() makes it 4, it stops,
        // while the next starts from 4.
        start = m_cancels;
    }
    const unsigned result =
        m_encoder.encode(bytes, length, [&](snd_seq_event_t& event, std::size_t wire) -> unsigned {
            {
                std::unique_lock lock(m_waitMutex);
                for (;;) {
                    if (m_cancels != start)
                        return kCancelled;
                    const auto now = AlsaPacer::Clock::now();
                    const auto wait = m_pacer.delay(wire, now);
                    if (wait <= AlsaPacer::Clock::duration::zero()) {
                        m_pacer.sent(wire, now);
                        break;
                    }
                    // Waiting releases the mutex, so cancel() can get in; after any wake, even a
                    // spurious one, the count and the delay are checked anew.
                    m_wake.wait_for(lock, wait);
                }
            }
            return write(event);
        });
    if (result == MMSYSERR_NOERROR)
        return result;
    // Whatever stopped it, the next send starts on a clean slate, and a receiver left inside
    // System Exclusive is told that the message ended.
    m_encoder.abandon([&](snd_seq_event_t& event, std::size_t) { return write(event); });
    return result == kCancelled ? MMSYSERR_ERROR : result;
}

void AlsaOutputPort::cancel()
{
    {
        std::lock_guard lock(m_waitMutex);
        // Counted under the mutex, so that a send between its check and its wait cannot miss the
        // wake.
        ++m_cancels;
    }
    m_wake.notify_all();
}

} // namespace tq3::backend
