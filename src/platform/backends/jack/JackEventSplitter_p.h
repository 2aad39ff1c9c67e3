#pragma once
// Cuts a stream of outgoing MIDI bytes into the events that JACK MIDI carries: every message
// whole and with its status byte (running status is expanded), real-time bytes as events of
// their own, System Exclusive as runs that may be cut anywhere. The state carries over from one
// call of begin() to the next, as on a MIDI cable: a System Exclusive message may be sent in
// several runs, and a message whose data bytes are still missing waits for them.

#include <cstddef>
#include <cstdint>

namespace tq3::backend {

class JackEventSplitter
{
public:
    struct Event
    {
        // A run of System Exclusive bytes (from 0xF0, up to 0xF7 or a cut) rather than one whole
        // message or real-time byte.
        bool sysex;
        const std::uint8_t* bytes; // into the bytes given to begin(), or into the splitter
        std::size_t length;
    };

    // Bytes from 0x80 on: the length of the message that the status byte starts (1 to 3);
    // 0 for System Exclusive and its end.
    static std::size_t messageLength(std::uint8_t status);

    // Starts on the next stretch of bytes; they must stay valid until next() returns false.
    void begin(const std::uint8_t* bytes, std::size_t length);
    // The next event of the stretch; false once the stretch is used up. Event bytes stay valid
    // until the next call.
    bool next(Event* event);
    // Forgets the message in progress and the running status (after an aborted send).
    void reset();

private:
    const std::uint8_t* m_position = nullptr;
    const std::uint8_t* m_end = nullptr;
    bool m_inSysex = false;
    std::uint8_t m_runningStatus = 0;
    std::uint8_t m_message[3] = {};
    std::size_t m_messageHave = 0;
    std::size_t m_messageNeed = 0;
    std::uint8_t m_realTime = 0;
};

} // namespace tq3::backend
