#pragma once
// MIDI bytes to sequencer events, with alsa-lib's own coder (snd_midi_event). The coder alone
// keeps System Exclusive bytes until its buffer is full or the message ends; this class makes
// every run of bytes go out whole, so that a message split over several sends (as WinMM allows
// for long messages) loses nothing and waits for nothing, and it drops what a MIDI receiver
// would drop (data bytes without a status, an unfinished message cut off by a new status).

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tq3::backend {

// The largest piece of System Exclusive in one event. Small enough that a piece always fits a
// hardware port's output buffer and takes only a few cells of a receiver's event pool.
inline constexpr std::size_t kSysexPieceSize = 256;

class AlsaEncoder
{
public:
    // Called for each complete event, with the number of MIDI bytes it stands for. The event's
    // data may point into the coder: use it before returning. A result other than 0 stops the
    // encoding and is handed back.
    using Emit = std::function<unsigned(snd_seq_event_t& event, std::size_t wireBytes)>;

    explicit AlsaEncoder(std::size_t pieceSize = kSysexPieceSize);
    ~AlsaEncoder();
    AlsaEncoder(const AlsaEncoder&) = delete;
    AlsaEncoder& operator=(const AlsaEncoder&) = delete;

    // False when the coder could not be allocated.
    bool isValid() const { return m_coder != nullptr; }

    // Turns the bytes into events; System Exclusive bytes received so far go out before it
    // returns, even when the message goes on in a later call. Returns 0, or what stopped it:
    // an Emit result, or MMSYSERR_NOMEM / MMSYSERR_ERROR from the coder.
    unsigned encode(const std::uint8_t* bytes, std::size_t length, const Emit& out);

    // Forgets everything under way. When part of a System Exclusive message has gone out, an
    // end of exclusive (0xF7) is emitted so that the receiver does not wait for the rest.
    unsigned abandon(const Emit& out);

    bool insideSysex() const { return m_inSysex; }

private:
    unsigned feed(std::uint8_t byte, const Emit& out);
    unsigned emitEvent(snd_seq_event_t& event, const Emit& out);
    unsigned flushPiece(const Emit& out);
    unsigned prime(const Emit& out);
    void resetCoder();

    snd_midi_event_t* m_coder = nullptr;
    std::size_t m_pending = 0;    // bytes in the coder since its last event
    bool m_inSysex = false;       // between 0xF0 and the end of its message
    bool m_coderInSysex = false;  // the coder holds the start of that message
    bool syntheticF_0 = false;    // ... and it is our 0xF0, not one to send
    bool syntheticF_7 = false;    // the byte being fed is our 0xF7, not one to send
    bool m_sysexOnWire = false;   // part of the message went out, its end not yet
    bool m_runningStatus = false; // a channel status is in force for data bytes
};

} // namespace tq3::backend
