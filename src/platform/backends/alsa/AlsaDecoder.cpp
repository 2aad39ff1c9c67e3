#include "platform/backends/alsa/AlsaDecoder_p.h"

namespace tq3::backend {

namespace {
// The most bytes the coder makes of one event without System Exclusive: a (non-)registered
// parameter change, four control changes with their status bytes.
constexpr std::size_t kLongestMessage = 12;
} // namespace

AlsaDecoder::AlsaDecoder()
{
    if (snd_midi_event_new(0, &m_coder) < 0) {
        m_coder = nullptr;
        return;
    }
    snd_midi_event_init(m_coder);
    snd_midi_event_no_status(m_coder, 1);
}

AlsaDecoder::~AlsaDecoder()
{
    if (m_coder)
        snd_midi_event_free(m_coder);
}

std::size_t AlsaDecoder::decode(const snd_seq_event_t& event, std::vector<std::uint8_t>& out)
{
    if (!m_coder)
        return 0;
    const std::size_t room =
        event.type == SND_SEQ_EVENT_SYSEX ? event.data.ext.len : kLongestMessage;
    if (room == 0)
        return 0;
    const std::size_t start = out.size();
    out.resize(start + room);
    const long n =
        snd_midi_event_decode(m_coder, out.data() + start, static_cast<long>(room), &event);
    out.resize(start + (n > 0 ? static_cast<std::size_t>(n) : 0));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

} // namespace tq3::backend
