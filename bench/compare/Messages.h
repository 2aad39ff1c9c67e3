#pragma once
// The messages the driver sends, and how a receiver tells that one arrived whole.

#include <cstdint>
#include <vector>

namespace tq3bench {

inline std::uint8_t payloadByte(long i)
{
    return static_cast<std::uint8_t>((i * 37 + (i >> 9)) & 0x7F);
}

// F0, length - 2 data bytes, F7.
inline std::vector<unsigned char> sysexMessage(long length)
{
    std::vector<unsigned char> m(static_cast<std::size_t>(length));
    m.front() = 0xF0;
    for (long i = 1; i + 1 < length; ++i)
        m[static_cast<std::size_t>(i)] = payloadByte(i);
    m.back() = 0xF7;
    return m;
}

// Length, both ends and a few bytes in between: cheap enough for the receiving thread, and a
// message cut short, spliced or shifted does not pass.
inline bool looksWhole(const unsigned char* bytes, long length, long expected)
{
    if (length != expected || length < 2 || bytes[0] != 0xF0 || bytes[length - 1] != 0xF7)
        return false;
    for (long i : {1L, length / 3, length / 2, length - 2}) {
        if (i >= 1 && i + 1 < length && bytes[i] != payloadByte(i))
            return false;
    }
    return true;
}

} // namespace tq3bench
