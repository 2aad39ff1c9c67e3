#include "platform/backends/jack/TJackEventSplitter_p.h"

namespace tq3::backend {

std::size_t TJackEventSplitter::messageLength(std::uint8_t status)
{
    if (status < 0xC0)
        return 3; // note off/on, poly pressure, control change
    if (status < 0xE0)
        return 2; // program change, channel pressure
    if (status < 0xF0)
        return 3; // pitch bend
    switch (status) {
    case 0xF0:
    case 0xF7:
        return 0;
    case 0xF1: // time code quarter frame
    case 0xF3: // song select
        return 2;
    case 0xF2: // song position
        return 3;
    default:
        return 1; // tune request, the undefined F4/F5, real-time bytes
    }
}

void TJackEventSplitter::begin(const std::uint8_t* bytes, std::size_t length)
{
    position_ = bytes;
    end_ = bytes + length;
}

void TJackEventSplitter::reset()
{
    inSysex_ = false;
    runningStatus_ = 0;
    messageHave_ = 0;
}

bool TJackEventSplitter::next(Event* event)
{
    const std::uint8_t* sysexRun = nullptr; // start of the System Exclusive run being gathered
    auto emitRun = [&] {
        *event = {true, sysexRun, static_cast<std::size_t>(position_ - sysexRun)};
        return true;
    };

    while (position_ < end_) {
        const std::uint8_t byte = *position_;
        if (byte >= 0xF8) {
            // Real time may come between any two bytes; JACK wants it as an event of its own.
            if (sysexRun)
                return emitRun();
            ++position_;
            realTime_ = byte;
            *event = {false, &realTime_, 1};
            return true;
        }
        if (inSysex_) {
            if (byte < 0x80 || byte == 0xF7) {
                if (!sysexRun)
                    sysexRun = position_;
                ++position_;
                if (byte == 0xF7) {
                    inSysex_ = false;
                    return emitRun();
                }
                continue;
            }
            // Any other status byte ends the message unfinished, as on a cable.
            inSysex_ = false;
            if (sysexRun)
                return emitRun();
        }
        if (byte == 0xF0) {
            inSysex_ = true;
            runningStatus_ = 0;
            messageHave_ = 0;
            sysexRun = position_++;
            continue;
        }
        ++position_;
        if (byte >= 0x80) {
            messageHave_ = 0;
            runningStatus_ = byte < 0xF0 ? byte : 0; // system common clears running status
            if (byte == 0xF7)
                continue; // an end of System Exclusive with no start: nothing to send
            messageNeed_ = messageLength(byte);
            message_[messageHave_++] = byte;
        } else if (messageHave_ > 0) {
            message_[messageHave_++] = byte;
        } else if (runningStatus_) {
            messageNeed_ = messageLength(runningStatus_);
            message_[0] = runningStatus_;
            message_[1] = byte;
            messageHave_ = 2;
        } else {
            continue; // a data byte that belongs to no message
        }
        if (messageHave_ == messageNeed_) {
            *event = {false, message_, messageHave_};
            messageHave_ = 0;
            return true;
        }
    }
    if (sysexRun)
        return emitRun();
    return false;
}

} // namespace tq3::backend
