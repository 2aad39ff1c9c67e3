#pragma once
// An open ALSA output: a port of our client subscribed to the device. send() turns the bytes
// into events, paces them to the receiver, and writes them directly (no queue), so that it
// returns when the sequencer has delivered them.

#include "platform/backends/Backend_p.h"
#include "platform/backends/alsa/AlsaEncoder_p.h"
#include "platform/backends/alsa/AlsaPacer_p.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tq3::backend {

class AlsaSequencer;

class AlsaOutputPort final : public IOutputPort
{
public:
    // `own`: the watch of one of our own ports (which closing leaves), else null.
    AlsaOutputPort(std::shared_ptr<AlsaSequencer> sequencer, int localPort,
                   std::shared_ptr<std::atomic<bool>> gone, const AlsaPacer& pacer,
                   const void* own = nullptr);
    ~AlsaOutputPort() override;

    // Returns MMSYSERR_NODRIVER once the device has gone away, MMSYSERR_ERROR when cancel()
    // cut the send short (a System Exclusive message cut short is ended with 0xF7 on the wire),
    // MIDIERR_NOTREADY when the receiver's event pool overflowed and dropped what it held.
    unsigned send(const std::uint8_t* bytes, std::size_t length) override;
    void cancel() override;
    bool lost() const override { return m_gone->load(); }
    // The pace it sends at: the receiver's, as the pacer keeps to it.
    double bytesPerSecond() const override { return m_rate; }

private:
    unsigned write(snd_seq_event_t& event);

    std::shared_ptr<AlsaSequencer> m_sequencer;
    int m_localPort;
    const void* m_own;
    std::shared_ptr<std::atomic<bool>> m_gone;
    AlsaEncoder m_encoder; // the sending thread's own (calls are serialised)

    std::mutex m_waitMutex;
    std::condition_variable m_wake;
    AlsaPacer m_pacer;           // under m_waitMutex
    const double m_rate;         // the pacer's, for any thread
    std::uint64_t m_cancels = 0; // under m_waitMutex
};

} // namespace tq3::backend
