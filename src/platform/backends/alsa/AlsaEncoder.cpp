#include "platform/backends/alsa/AlsaEncoder_p.h"

#include "platform/backends/Results_p.h"

#include <algorithm>
#include <cerrno>

using namespace tq3::win;

namespace tq3::backend {

namespace {
constexpr std::uint8_t kSysex = 0xF0;
constexpr std::uint8_t kEox = 0xF7;
constexpr std::uint8_t kFirstRealTime = 0xF8;
} // namespace

AlsaEncoder::AlsaEncoder(std::size_t pieceSize)
{
    // A piece holds at least a status byte and something after it.
    if (snd_midi_event_new(std::max<std::size_t>(pieceSize, 4), &m_coder) < 0)
        m_coder = nullptr;
    else
        snd_midi_event_init(m_coder);
}

AlsaEncoder::~AlsaEncoder()
{
    if (m_coder)
        snd_midi_event_free(m_coder);
}

void AlsaEncoder::resetCoder()
{
    snd_midi_event_reset_encode(m_coder);
    m_pending = 0;
    m_coderInSysex = false;
    syntheticF_0 = false;
}

unsigned AlsaEncoder::feed(std::uint8_t byte, const Emit& out)
{
    snd_seq_event_t event;
    snd_seq_ev_clear(&event);
    const int rc = snd_midi_event_encode_byte(m_coder, byte, &event);
    if (rc < 0)
        return rc == -ENOMEM ? MMSYSERR_NOMEM : MMSYSERR_ERROR;
    if (byte >= kFirstRealTime) {
        // Real-time bytes stand alone and leave the message under way untouched; the two
        // undefined ones have no event and are dropped.
        return rc > 0 && event.type != SND_SEQ_EVENT_NONE ? out(event, 1) : 0;
    }
    ++m_pending;
    return rc > 0 ? emitEvent(event, out) : 0;
}

unsigned AlsaEncoder::emitEvent(snd_seq_event_t& event, const Emit& out)
{
    const std::size_t wire = m_pending;
    m_pending = 0;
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
            m_coderInSysex = false;
            if (syntheticF_7)
                --length;
        }
        m_sysexOnWire = !(ends && !syntheticF_7);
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

unsigned AlsaEncoder::prime(const Emit& out)
{
    if (m_coderInSysex)
        return 0;
    // The message began in an earlier call and the coder was emptied since: a start of our
    // own puts it back into System Exclusive, and is taken off the first piece again.
    resetCoder();
    m_coderInSysex = true;
    syntheticF_0 = true;
    return feed(kSysex, out);
}

unsigned AlsaEncoder::flushPiece(const Emit& out)
{
    // The coder only lets go of a piece that is full or ended; an end of our own makes it
    // hand over what it holds, and is taken off that piece again.
    syntheticF_7 = true;
    const unsigned result = feed(kEox, out);
    syntheticF_7 = false;
    return result;
}

unsigned AlsaEncoder::encode(const std::uint8_t* bytes, std::size_t length, const Emit& out)
{
    if (!m_coder)
        return MMSYSERR_NOMEM;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t byte = bytes[i];
        unsigned result = 0;
        if (byte >= kFirstRealTime) {
            // Wire order: the System Exclusive bytes before it go first, as a piece.
            if (m_inSysex && m_coderInSysex && m_pending > 0)
                result = flushPiece(out);
            if (result == 0)
                result = feed(byte, out);
        } else if (byte == kEox && m_inSysex) {
            result = prime(out);
            m_inSysex = false;
            if (result == 0)
                result = feed(byte, out);
        } else if (byte & 0x80) {
            if (m_inSysex) {
                // Any status ends System Exclusive: what the coder holds goes out as it is.
                if (m_coderInSysex && m_pending > 0)
                    result = flushPiece(out);
                else
                    resetCoder();
                m_inSysex = false;
                m_sysexOnWire = false;
            } else if (m_pending > 0) {
                // A status cuts off an unfinished message; a receiver would drop it too.
                resetCoder();
            }
            if (result == 0) {
                if (byte == kSysex) {
                    m_inSysex = true;
                    m_coderInSysex = true;
                    syntheticF_0 = false;
                    m_runningStatus = false;
                    result = feed(byte, out);
                } else if (byte != kEox) {
                    m_runningStatus = byte < kSysex; // system common messages cancel it
                    result = feed(byte, out);
                }
                // A 0xF7 outside System Exclusive ends nothing and is dropped.
            }
        } else if (m_inSysex) {
            result = prime(out);
            if (result == 0)
                result = feed(byte, out);
        } else if (m_pending > 0 || m_runningStatus) {
            result = feed(byte, out);
        }
        // Otherwise a data byte without a status: a receiver ignores it, and so do we.
        if (result != 0)
            return result;
    }
    if (m_inSysex && m_coderInSysex && m_pending > 0)
        return flushPiece(out);
    return 0;
}

unsigned AlsaEncoder::abandon(const Emit& out)
{
    unsigned result = 0;
    if (m_inSysex && m_sysexOnWire) {
        std::uint8_t eox = kEox;
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        snd_seq_ev_set_sysex(&event, 1, &eox);
        result = out(event, 1);
    }
    if (m_coder)
        resetCoder();
    m_inSysex = false;
    m_sysexOnWire = false;
    m_runningStatus = false;
    return result;
}

} // namespace tq3::backend
