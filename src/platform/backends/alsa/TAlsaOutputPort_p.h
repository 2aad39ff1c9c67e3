#pragma once
// An open ALSA output: a port of our client subscribed to the device. send() turns the bytes
// into events, paces them to the receiver, and writes them directly (no queue), so that it
// returns when the sequencer has delivered them.

#include "platform/backends/MidiBackend.h"
#include "platform/backends/alsa/TAlsaEncoder_p.h"
#include "platform/backends/alsa/TAlsaPacer_p.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tq3::backend {

class TAlsaSequencer;

class TAlsaOutputPort final : public IOutputPort
{
public:
    TAlsaOutputPort(std::shared_ptr<TAlsaSequencer> sequencer, int localPort,
                    std::shared_ptr<std::atomic<bool>> gone, const TAlsaPacer& pacer);
    ~TAlsaOutputPort() override;

    // Returns MMSYSERR_NODRIVER once the device has gone away, MMSYSERR_ERROR when cancel()
    // cut the send short (a System Exclusive message cut short is ended with 0xF7 on the wire),
    // MIDIERR_NOTREADY when the receiver's event pool overflowed and dropped what it held.
    unsigned send(const std::uint8_t* bytes, std::size_t length) override;
    void cancel() override;

private:
    unsigned write(snd_seq_event_t& event);

    std::shared_ptr<TAlsaSequencer> sequencer_;
    int localPort_;
    std::shared_ptr<std::atomic<bool>> gone_;
    TAlsaEncoder encoder_; // the sending thread's own (calls are serialised)

    std::mutex waitMutex_;
    std::condition_variable wake_;
    TAlsaPacer pacer_;          // under waitMutex_
    std::uint64_t cancels_ = 0; // under waitMutex_
};

} // namespace tq3::backend
