#pragma once
// What every layer needs to know of MIDI bytes and device names; needs nothing of ours.

#include <QString>

#include <cstdint>

namespace tq3 {

// The length of the short message that a status byte begins, status included; 0 for a byte that
// begins none (a data byte, 0xF0, 0xF7).
constexpr int shortMessageLength(std::uint8_t status)
{
    if (status < 0x80)
        return 0;
    if (status < 0xF0)
        return (status & 0xE0) == 0xC0 ? 2 : 3; // program change and channel pressure: 2
    switch (status) {
    case 0xF1: // time code quarter frame
    case 0xF3: // song select
        return 2;
    case 0xF2: // song position
        return 3;
    case 0xF0:
    case 0xF7:
        return 0;
    default: // tune request, undefined system common, real-time
        return 1;
    }
}

// What a WinMM capabilities record holds of a device name, without its NUL.
inline constexpr int kDeviceNameUnits = 31;

// `name` cut to at most `units` UTF-16 units, never inside a surrogate pair (half a pair is no
// character at all).
inline QString cutDeviceName(const QString& name, int units = kDeviceNameUnits)
{
    if (name.size() <= units)
        return name;
    int n = units;
    if (n > 0 && name.at(n - 1).isHighSurrogate())
        --n;
    return name.left(n);
}

} // namespace tq3
