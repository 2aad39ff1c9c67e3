#include "platform/backends/alsa/AlsaInputQueue_p.h"

#include <cstring>

namespace tq3::backend {

namespace {

bool isRealTime(std::uint8_t b)
{
    return b >= 0xF8;
}

// A piece that begins a message: a status byte other than the end of System Exclusive. What
// else comes is the continuation of a System Exclusive message.
bool beginsMessage(std::uint8_t b)
{
    return b >= 0x80 && b != 0xF7;
}

const char* const kFull = "MIDI came in faster than it was taken (the input's buffer was full)";

} // namespace

AlsaInputQueue::AlsaInputQueue(IInputSink* sink, std::size_t limit) : m_sink(sink), m_limit(limit)
{
}

bool AlsaInputQueue::start(IInputPort::PumpNotify notify, void* context)
{
    {
        std::lock_guard lock(m_mutex);
        if (!notify || m_pumped)
            return false;
        m_notify = notify;
        m_context = context;
        m_pumped = true;
    }
    notify(context);
    return true;
}

bool AlsaInputQueue::put(const std::uint8_t* bytes, std::size_t length, std::int64_t time)
{
    bool wasEmpty = false;
    {
        std::lock_guard lock(m_mutex);
        if (!m_pumped)
            return false;
        if (length == 0)
            return true;
        wasEmpty = m_write.empty();
        putLocked(bytes, length, time);
    }
    if (wasEmpty)
        m_notify(m_context);
    return true;
}

void AlsaInputQueue::putLocked(const std::uint8_t* bytes, std::size_t length, std::int64_t time)
{
    // Real-time bytes may come between the pieces of System Exclusive: they leave what is being
    // dropped as it is.
    if (m_dropping && !isRealTime(bytes[0])) {
        if (!beginsMessage(bytes[0])) {
            // More of the message that lost a part: dropped up to its end.
            noteLossLocked(0, length, false, nullptr);
            m_dropping = bytes[length - 1] != 0xF7;
            return;
        }
        m_dropping = false;
    }
    const bool sysexPart = bytes[0] == 0xF0 || !beginsMessage(bytes[0]);
    if (m_write.size() + sizeof(DataHeader) + length > m_limit) {
        // A message the sink has begun is cut short there; one dropped whole is counted.
        const bool cut = m_sysexOpen && !isRealTime(bytes[0]);
        noteLossLocked(beginsMessage(bytes[0]) ? 1 : 0, length, cut, kFull);
        if (!isRealTime(bytes[0])) {
            m_sysexOpen = false;
            m_dropping = sysexPart && bytes[length - 1] != 0xF7;
        }
        return;
    }
    const DataHeader header{static_cast<std::uint32_t>(length), time};
    const std::size_t at = m_write.size();
    m_write.resize(at + sizeof header + length);
    std::memcpy(m_write.data() + at, &header, sizeof header);
    std::memcpy(m_write.data() + at + sizeof header, bytes, length);
    m_lastLoss = SIZE_MAX;
    if (sysexPart)
        m_sysexOpen = bytes[length - 1] != 0xF7;
    else if (!isRealTime(bytes[0]))
        m_sysexOpen = false;
}

void AlsaInputQueue::noteLossLocked(std::uint64_t messages, std::uint64_t bytes, bool cut,
                                    const char* reason)
{
    if (m_lastLoss != SIZE_MAX) {
        // Nothing came between: one report says both.
        LossRecord last;
        std::memcpy(&last, m_write.data() + m_lastLoss, sizeof last);
        last.messages += messages;
        last.bytes += bytes;
        last.cut = last.cut || cut;
        if (reason)
            last.reason = reason;
        std::memcpy(m_write.data() + m_lastLoss, &last, sizeof last);
        return;
    }
    // Past the limit by one record at most: once a drop has filled the buffer, nothing more fits
    // until the pump takes it, and further losses join this record.
    const LossRecord record{kLossMarker, cut ? 1u : 0u, messages, bytes, reason ? reason : kFull};
    m_lastLoss = m_write.size();
    m_write.resize(m_lastLoss + sizeof record);
    std::memcpy(m_write.data() + m_lastLoss, &record, sizeof record);
}

bool AlsaInputQueue::putLoss(std::uint64_t messages, std::uint64_t bytes, bool cut,
                             const char* reason)
{
    bool wasEmpty = false;
    {
        std::lock_guard lock(m_mutex);
        if (!m_pumped)
            return false;
        wasEmpty = m_write.empty();
        noteLossLocked(messages, bytes, cut, reason);
        if (cut)
            m_sysexOpen = false;
    }
    if (wasEmpty)
        m_notify(m_context);
    return true;
}

bool AlsaInputQueue::putFailed()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_pumped)
            return false;
        m_failed = true;
    }
    m_notify(m_context);
    return true;
}

bool AlsaInputQueue::pump(std::size_t bytes)
{
    std::lock_guard pumping(m_pumping);
    std::size_t passed = 0;
    for (;;) {
        if (m_readAt >= m_read.size()) {
            m_read.clear();
            m_readAt = 0;
            bool tell = false;
            {
                std::lock_guard lock(m_mutex);
                if (!m_write.empty()) {
                    m_read.swap(m_write);
                    m_lastLoss = SIZE_MAX;
                } else if (m_failed && !m_told) {
                    m_told = tell = true;
                }
            }
            if (m_read.empty()) {
                // Everything that came before the device went is passed on by now.
                if (tell)
                    m_sink->failed();
                return false;
            }
        }
        if (passed >= bytes)
            return true;
        std::uint32_t length = 0;
        std::memcpy(&length, m_read.data() + m_readAt, sizeof length);
        if (length == kLossMarker) {
            LossRecord loss;
            std::memcpy(&loss, m_read.data() + m_readAt, sizeof loss);
            m_readAt += sizeof loss;
            m_sink->lost(loss.messages, loss.bytes, loss.cut != 0, loss.reason);
            continue;
        }
        DataHeader header;
        std::memcpy(&header, m_read.data() + m_readAt, sizeof header);
        const std::uint8_t* data = m_read.data() + m_readAt + sizeof header;
        m_readAt += sizeof header + header.length;
        passed += header.length;
        m_sink->receive(data, header.length, header.time);
    }
}

} // namespace tq3::backend
