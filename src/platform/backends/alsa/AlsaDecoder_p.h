#pragma once
// Sequencer events to MIDI bytes, with alsa-lib's own coder (snd_midi_event), each message with
// its status byte (no running status), so that every event stands on its own.

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tq3::backend {

class AlsaDecoder
{
public:
    AlsaDecoder();
    ~AlsaDecoder();
    AlsaDecoder(const AlsaDecoder&) = delete;
    AlsaDecoder& operator=(const AlsaDecoder&) = delete;

    bool isValid() const { return m_coder != nullptr; }

    // Appends the MIDI bytes of `event` to `out` and returns how many; 0 for an event that
    // carries no MIDI (a port announcement, a queue event, ...). A piece of System Exclusive
    // gives its bytes as they are: the pieces of one message, one after the other, are the
    // message.
    std::size_t decode(const snd_seq_event_t& event, std::vector<std::uint8_t>& out);

private:
    snd_midi_event_t* m_coder = nullptr;
};

} // namespace tq3::backend
