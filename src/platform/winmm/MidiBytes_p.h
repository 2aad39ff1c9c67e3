#pragma once
// What the WinMM layer needs to know about MIDI bytes: message lengths, and the state of an
// output stream (inside System Exclusive or not, which notes sound) so that a reset can tidy up.

#include "midi/MidiMessage.h"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tq3::winmm {

inline constexpr std::uint8_t kSysexStart = 0xF0;
inline constexpr std::uint8_t kSysexEnd = 0xF7;

inline bool isStatus(std::uint8_t b)
{
    return b >= 0x80;
}
inline bool isRealTime(std::uint8_t b)
{
    return b >= 0xF8;
}

// How many bytes from the start are data bytes (below 0x80). Eight at a time: inside System
// Exclusive that is nearly every byte, and one at a time it cost more than the copies.
inline std::size_t dataBytesAtStart(const std::uint8_t* bytes, std::size_t length)
{
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        if (word & 0x8080808080808080u)
            break;
    }
    while (i < length && !isStatus(bytes[i]))
        ++i;
    return i;
}

// The length of the message that a status byte begins, status included (see MidiMessage.h).
inline int messageLength(std::uint8_t status)
{
    return tq3::shortMessageLength(status);
}

// Follows the bytes that have gone out on an output.
class OutputStreamState
{
public:
    void feed(const std::uint8_t* bytes, std::size_t length)
    {
        for (std::size_t i = 0; i < length; ++i) {
            // Inside System Exclusive only a status byte changes anything.
            if (m_sysex && (i += dataBytesAtStart(bytes + i, length - i)) == length)
                break;
            feed(bytes[i]);
        }
    }

    void feed(std::uint8_t b)
    {
        if (isRealTime(b))
            return;
        if (b == kSysexStart || b == kSysexEnd) {
            m_sysex = b == kSysexStart;
            m_running = 0;
            m_have = m_need = 0;
            return;
        }
        if (m_sysex) {
            if (!isStatus(b))
                return;
            m_sysex = false; // a status byte ends System Exclusive
        }
        if (isStatus(b)) {
            m_running = b < 0xF0 ? b : 0;
            m_need = messageLength(b);
            m_msg[0] = b;
            m_have = 1;
            if (m_need <= 1)
                m_have = m_need = 0;
            return;
        }
        if (m_need == 0) {
            if (m_running == 0)
                return; // a stray data byte
            m_msg[0] = m_running;
            m_have = 1;
            m_need = messageLength(m_running);
        }
        m_msg[m_have++] = b;
        if (m_have == m_need) {
            apply();
            m_have = m_need = 0;
        }
    }

    bool inSysex() const { return m_sysex; }
    bool anyNoteOn() const { return m_notes.any(); }

    // The bytes that leave the wire clean: 0xF7 if a System Exclusive message was cut short,
    // then a Note Off for every note still sounding. Forgets the state afterwards.
    std::vector<std::uint8_t> cleanUp(bool sysexCut)
    {
        std::vector<std::uint8_t> out;
        if (sysexCut || m_sysex)
            out.push_back(kSysexEnd);
        for (int channel = 0; channel < 16; ++channel) {
            for (int key = 0; key < 128; ++key) {
                if (m_notes.test(channel * 128 + key)) {
                    out.push_back(static_cast<std::uint8_t>(0x80 | channel));
                    out.push_back(static_cast<std::uint8_t>(key));
                    out.push_back(0x40);
                }
            }
        }
        *this = OutputStreamState();
        return out;
    }

private:
    void apply()
    {
        const int channel = m_msg[0] & 0x0F;
        switch (m_msg[0] & 0xF0) {
        case 0x90:
            m_notes.set(channel * 128 + m_msg[1], m_msg[2] != 0);
            break;
        case 0x80:
            m_notes.reset(channel * 128 + m_msg[1]);
            break;
        case 0xB0:
            if (m_msg[1] == 120 || m_msg[1] == 123) // all sound off, all notes off
                for (int key = 0; key < 128; ++key)
                    m_notes.reset(channel * 128 + key);
            break;
        default:
            break;
        }
    }

    bool m_sysex = false;
    std::uint8_t m_running = 0;
    std::uint8_t m_msg[3] = {};
    int m_have = 0;
    int m_need = 0;
    std::bitset<16 * 128> m_notes;
};

} // namespace tq3::winmm
