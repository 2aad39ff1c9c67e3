#pragma once
// The protocol of the simulated synthesizer: what it answers and how its dumps are made. Shared
// by the synthesizer itself, the tests and the tool's demo; it needs nothing of ours.

#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace tq3::synth {

inline constexpr std::uint8_t kDeviceId = 0x10;
inline constexpr std::uint8_t kAllDevices = 0x7F;
inline constexpr std::uint8_t kManufacturerId = 0x7D;    // non-commercial
inline constexpr std::uint8_t kFamily[2] = {0x54, 0x03}; // LSB first
inline constexpr std::uint8_t kModel[2] = {0x01, 0x00};  // LSB first
inline constexpr std::uint8_t kVersion[4] = {0x00, 0x01, 0x00, 0x00};
inline constexpr std::uint32_t kMaxDumpSize = (1u << 28) - 1; // four 7-bit groups
inline constexpr std::size_t kDumpReplyOverhead = 10;         // F0 7D dev 02 n3 n2 n1 n0 ... sum F7

// Universal Identity Request: F0 7E <device> 06 01 F7. The synth answers device kAllDevices
// and kDeviceId.
inline QByteArray identityRequest(std::uint8_t device = kAllDevices)
{
    const char bytes[] = {'\xF0', '\x7E', static_cast<char>(device & 0x7F), '\x06', '\x01', '\xF7'};
    return QByteArray(bytes, sizeof bytes);
}

// F0 7E 10 06 02 7D <family lo hi> <model lo hi> <version 4 bytes> F7.
inline QByteArray identityReply()
{
    QByteArray r;
    r.append('\xF0').append('\x7E').append(char(kDeviceId)).append('\x06').append('\x02');
    r.append(char(kManufacturerId));
    r.append(char(kFamily[0])).append(char(kFamily[1]));
    r.append(char(kModel[0])).append(char(kModel[1]));
    for (std::uint8_t v : kVersion)
        r.append(char(v));
    r.append('\xF7');
    return r;
}

// Bulk dump request: F0 7D <device> 01 <n3> <n2> <n1> <n0> F7, n = the payload size as four
// 7-bit groups, most significant first. Empty for a size above kMaxDumpSize.
inline QByteArray dumpRequest(std::uint32_t size, std::uint8_t device = kDeviceId)
{
    if (size > kMaxDumpSize)
        return {};
    QByteArray r;
    r.append('\xF0').append(char(kManufacturerId)).append(char(device & 0x7F)).append('\x01');
    for (int shift = 21; shift >= 0; shift -= 7)
        r.append(char((size >> shift) & 0x7F));
    r.append('\xF7');
    return r;
}

// Byte i of a dump's payload.
inline constexpr std::uint8_t dumpPayloadByte(std::uint32_t i)
{
    return static_cast<std::uint8_t>((i * 37u + (i >> 8)) & 0x7F);
}

// The checksum byte that makes the payload's sum 0 modulo 128.
inline std::uint8_t checksumOf(const std::uint8_t* payload, std::size_t length)
{
    unsigned sum = 0;
    for (std::size_t i = 0; i < length; ++i)
        sum = (sum + payload[i]) & 0x7F;
    return static_cast<std::uint8_t>((128 - sum) & 0x7F);
}

// The checksum of a dump of `size` payload bytes.
inline std::uint8_t dumpChecksum(std::uint32_t size)
{
    unsigned sum = 0;
    for (std::uint32_t i = 0; i < size; ++i)
        sum = (sum + dumpPayloadByte(i)) & 0x7F;
    return static_cast<std::uint8_t>((128 - sum) & 0x7F);
}

// The whole reply to a dump request of `size` bytes:
// F0 7D 10 02 <n3> <n2> <n1> <n0> <payload> <checksum> F7.
inline QByteArray dumpReply(std::uint32_t size)
{
    if (size > kMaxDumpSize)
        return {};
    QByteArray r;
    r.reserve(qsizetype(size + kDumpReplyOverhead));
    r.append('\xF0').append(char(kManufacturerId)).append(char(kDeviceId)).append('\x02');
    for (int shift = 21; shift >= 0; shift -= 7)
        r.append(char((size >> shift) & 0x7F));
    for (std::uint32_t i = 0; i < size; ++i)
        r.append(char(dumpPayloadByte(i)));
    r.append(char(dumpChecksum(size)));
    r.append('\xF7');
    return r;
}

} // namespace tq3::synth
