#include "platform/backends/jack/JackEventSplitter_p.h"

#include "midi/MidiMessage.h"

namespace tq3::backend {

std::size_t JackEventSplitter::messageLength(std::uint8_t status)
{
    return static_cast<std::size_t>(tq3::shortMessageLength(status));
}

void JackEventSplitter::begin(const std::uint8_t* bytes, std::size_t length)
{
    m_position = bytes;
    m_end = bytes + length;
}

void JackEventSplitter::reset()
{
    m_inSysex = false;
    m_runningStatus = 0;
    m_messageHave = 0;
}

bool JackEventSplitter::next(Event* event)
{
    const std::uint8_t* sysexRun = nullptr; // start of the System Exclusive run being gathered
    auto emitRun = [&] {
        *event = {true, sysexRun, static_cast<std::size_t>(m_position - sysexRun)};
        return true;
    };

    while (m_position < m_end) {
        const std::uint8_t byte = *m_position;
        if (byte >= 0xF8) {
            // Real time may come between any two bytes; JACK wants it as an event of its own.
            if (sysexRun)
                return emitRun();
            ++m_position;
            m_realTime = byte;
            *event = {false, &m_realTime, 1};
            return true;
        }
        if (m_inSysex) {
            if (byte < 0x80 || byte == 0xF7) {
                if (!sysexRun)
                    sysexRun = m_position;
                ++m_position;
                if (byte == 0xF7) {
                    m_inSysex = false;
                    return emitRun();
                }
                continue;
            }
            // Any other status byte ends the message unfinished, as on a cable.
            m_inSysex = false;
            if (sysexRun)
                return emitRun();
        }
        if (byte == 0xF0) {
            m_inSysex = true;
            m_runningStatus = 0;
            m_messageHave = 0;
            sysexRun = m_position++;
            continue;
        }
        ++m_position;
        if (byte >= 0x80) {
            m_messageHave = 0;
            m_runningStatus = byte < 0xF0 ? byte : 0; // system common clears running status
            if (byte == 0xF7)
                continue; // an end of System Exclusive with no start: nothing to send
            m_messageNeed = messageLength(byte);
            m_message[m_messageHave++] = byte;
        } else if (m_messageHave > 0) {
            m_message[m_messageHave++] = byte;
        } else if (m_runningStatus) {
            m_messageNeed = messageLength(m_runningStatus);
            m_message[0] = m_runningStatus;
            m_message[1] = byte;
            m_messageHave = 2;
        } else {
            continue; // a data byte that belongs to no message
        }
        if (m_messageHave == m_messageNeed) {
            *event = {false, m_message, m_messageHave};
            m_messageHave = 0;
            return true;
        }
    }
    if (sysexRun)
        return emitRun();
    return false;
}

} // namespace tq3::backend
