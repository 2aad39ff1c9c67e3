#include "platform/backends/alsa/TAlsaEncoder_p.h"

#include "platform/winmm/winmm.h"

#include <algorithm>
#include <cerrno>

namespace tq3::backend {

namespace {
constexpr std::uint8_t kSysex = 0xF0;
constexpr std::uint8_t kEox = 0xF7;
constexpr std::uint8_t kFirstRealTime = 0xF8;
} // namespace

TAlsaEncoder::TAlsaEncoder(std::size_t pieceSize)
{
    // A piece holds at least a status byte and something after it.
    if (snd_midi_event_new(std::max<std::size_t>(pieceSize, 4), &coder_) < 0)
        coder_ = nullptr;
    else
        snd_midi_event_init(coder_);
}

TAlsaEncoder::~TAlsaEncoder()
{
    if (coder_)
        snd_midi_event_free(coder_);
}

void TAlsaEncoder::resetCoder()
{
    snd_midi_event_reset_encode(coder_);
    pending_ = 0;
    coderInSysex_ = false;
    syntheticF_0 = false;
}

unsigned TAlsaEncoder::feed(std::uint8_t byte, const Emit& out)
{
    snd_seq_event_t event;
    snd_seq_ev_clear(&event);
    const int rc = snd_midi_event_encode_byte(coder_, byte, &event);
    if (rc < 0)
        return rc == -ENOMEM ? MMSYSERR_NOMEM : MMSYSERR_ERROR;
    if (byte >= kFirstRealTime) {
        // Real-time bytes stand alone and leave the message under way untouched; the two
        // undefined ones have no event and are dropped.
        return rc > 0 && event.type != SND_SEQ_EVENT_NONE ? out(event, 1) : 0;
    }
    ++pending_;
    return rc > 0 ? emitEvent(event, out) : 0;
}

unsigned TAlsaEncoder::emitEvent(snd_seq_event_t& event, const Emit& out)
{
    const std::size_t wire = pending_;
    pending_ = 0;
    if (event.type == SND_SEQ_EVENT_SYSEX) {
        auto* data = static_cast<std::uint8_t*>(event.data.ext.ptr);
        std::size_t length = event.data.ext.len;
        const bool ends = length > 0 && data[length - 1] == kEox;
        if (syntheticF_0) {
            ++data;
            --length;
            syntheticF_0 = false;
        }
        if (ends) {
            // The coder starts afresh after an end of exclusive.
            coderInSysex_ = false;
            if (syntheticF_7)
                --length;
        }
        sysexOnWire_ = !(ends && !syntheticF_7);
        if (length == 0)
            return 0;
        event.data.ext.ptr = data;
        event.data.ext.len = static_cast<unsigned>(length);
        return out(event, length);
    }
    if (event.type == SND_SEQ_EVENT_NONE) // an undefined status (0xF4, 0xF5) or a stray 0xF7
        return 0;
    return out(event, wire);
}

unsigned TAlsaEncoder::prime(const Emit& out)
{
    if (coderInSysex_)
        return 0;
    // The message began in an earlier call and the coder was emptied since: a start of our
    // own puts it back into System Exclusive, and is taken off the first piece again.
    resetCoder();
    coderInSysex_ = true;
    syntheticF_0 = true;
    return feed(kSysex, out);
}

unsigned TAlsaEncoder::flushPiece(const Emit& out)
{
    // The coder only lets go of a piece that is full or ended; an end of our own makes it
    // hand over what it holds, and is taken off that piece again.
    syntheticF_7 = true;
    const unsigned result = feed(kEox, out);
    syntheticF_7 = false;
    return result;
}

unsigned TAlsaEncoder::encode(const std::uint8_t* bytes, std::size_t length, const Emit& out)
{
    if (!coder_)
        return MMSYSERR_NOMEM;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t byte = bytes[i];
        unsigned result = 0;
        if (byte >= kFirstRealTime) {
            // Wire order: the System Exclusive bytes before it go first, as a piece.
            if (inSysex_ && coderInSysex_ && pending_ > 0)
                result = flushPiece(out);
            if (result == 0)
                result = feed(byte, out);
        } else if (byte == kEox && inSysex_) {
            result = prime(out);
            inSysex_ = false;
            if (result == 0)
                result = feed(byte, out);
        } else if (byte & 0x80) {
            if (inSysex_) {
                // Any status ends System Exclusive: what the coder holds goes out as it is.
                if (coderInSysex_ && pending_ > 0)
                    result = flushPiece(out);
                else
                    resetCoder();
                inSysex_ = false;
                sysexOnWire_ = false;
            } else if (pending_ > 0) {
                // A status cuts off an unfinished message; a receiver would drop it too.
                resetCoder();
            }
            if (result == 0) {
                if (byte == kSysex) {
                    inSysex_ = true;
                    coderInSysex_ = true;
                    syntheticF_0 = false;
                    runningStatus_ = false;
                    result = feed(byte, out);
                } else if (byte != kEox) {
                    runningStatus_ = byte < kSysex; // system common messages cancel it
                    result = feed(byte, out);
                }
                // A 0xF7 outside System Exclusive ends nothing and is dropped.
            }
        } else if (inSysex_) {
            result = prime(out);
            if (result == 0)
                result = feed(byte, out);
        } else if (pending_ > 0 || runningStatus_) {
            result = feed(byte, out);
        }
        // Otherwise a data byte without a status: a receiver ignores it, and so do we.
        if (result != 0)
            return result;
    }
    if (inSysex_ && coderInSysex_ && pending_ > 0)
        return flushPiece(out);
    return 0;
}

unsigned TAlsaEncoder::abandon(const Emit& out)
{
    unsigned result = 0;
    if (inSysex_ && sysexOnWire_) {
        std::uint8_t eox = kEox;
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        snd_seq_ev_set_sysex(&event, 1, &eox);
        result = out(event, 1);
    }
    if (coder_)
        resetCoder();
    inSysex_ = false;
    sysexOnWire_ = false;
    runningStatus_ = false;
    return result;
}

} // namespace tq3::backend
