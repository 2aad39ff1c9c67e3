#pragma once
// Control of the virtual MIDI backend and diagnostics of the WinMM layer, for tests, the tq3midi
// tool and fuzzing. Code above the platform layer never needs this header: it talks WinMM.
//
// Numbering. Ports come in pairs. Inputs and outputs are numbered as WinMM numbers them: input i
// is the i-th pair that has an input, output i the i-th pair that has an output (0-based, the
// WinMM device id). When every pair has both ends, input k and output k are the same pair.
//
// Threads. Every function may be called from any thread. Bytes reach an input on a thread of the
// backend, never on the caller's.
//
// Clock. Times are nanoseconds of std::chrono::steady_clock (see clockNs()), the clock by which
// the backend paces its outputs.

#include "platform/winmm/winmm.h"
#include "tq3_export.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace tq3::virtualmidi {

// ---------------------------------------------------------------------------------------------
// Ports

enum class PortKind {
    // What goes out on the output comes in on the input of the same pair.
    Loopback,
    // A simulated synthesizer: it answers identity and dump requests sent to its output with
    // System Exclusive replies on its input (see namespace synth below).
    Synth,
};

struct PortPair
{
    QString name; // the device name of both ends; may be empty or longer than WinMM shows
    PortKind kind = PortKind::Loopback;
    bool hasInput = true;
    bool hasOutput = true;

    friend bool operator==(const PortPair&, const PortPair&) = default;
};

// "Virtual Loopback" (pair 0) and "Virtual Synth" (pair 1).
TQ3_EXPORT QList<PortPair> defaultPorts();

// Reads the form of TQ3_VIRTUAL_PORTS: entries separated by ';', each "kind:name" with kind
// loopback, synth, in (an input alone) or out (an output alone), or a bare name for a loopback
// (a bare name must not contain ':'). An empty text means no ports. On a malformed entry it
// returns false and says why in *error.
TQ3_EXPORT bool parsePorts(const QString& text, QList<PortPair>* pairs, QString* error);

// The ports in use. At first use they come from TQ3_VIRTUAL_PORTS when it is set (a malformed
// value leaves no ports, and the backend then cannot start: the WinMM layer reports why), else
// defaultPorts().
TQ3_EXPORT QList<PortPair> ports();

// Replaces the ports; their rates, holds, captures and send records start afresh. Refused
// (false, nothing changed) while any virtual port is open.
TQ3_EXPORT bool setPorts(const QList<PortPair>& pairs);

// Back to the start: ports as at first use, no rates, holds or captures, send records, faults or
// call log, lost-byte counts zero. Refused (false, nothing changed) while any virtual port is open.
TQ3_EXPORT bool reset();

TQ3_EXPORT bool isInputOpen(int input);
TQ3_EXPORT bool isOutputOpen(int output);

// ---------------------------------------------------------------------------------------------
// Input

// Puts bytes on the wire of an input, as a device would send them (any MIDI, any piece sizes).
// They reach the WinMM layer on the backend's thread, in order with everything else that arrives
// on that input. Bytes for an input that is not open go nowhere. False only for a bad index.
TQ3_EXPORT bool inject(int input, const QByteArray& bytes);
TQ3_EXPORT bool inject(int input, const std::uint8_t* bytes, std::size_t length);

// Waits until everything that has reached the input so far (injected, looped back, synth replies
// under way) has been handed to the WinMM layer, which by then has filed it: queued buffers
// filled, callbacks scheduled, lost bytes counted. Returns at once for an input that is not open;
// false only for a bad index. Not from inside an input callback, which may run on the very thread
// that it would wait for.
TQ3_EXPORT bool flushInput(int input);

// Bytes that the WinMM layer dropped on an input because no buffer was queued for them, or
// because the device was not started: since reset(), over every open and close of the device.
TQ3_EXPORT std::uint64_t lostInputBytes(int input);
// The same over all inputs.
TQ3_EXPORT std::uint64_t lostInputBytes();

// ---------------------------------------------------------------------------------------------
// Output

inline constexpr std::uint32_t kUnlimited = 0;
inline constexpr std::uint32_t kDinBytesPerSecond = 3125; // 31,250 baud, 10 bits a byte

// Paces an output at a byte rate (kUnlimited: as fast as possible, the default). A paced output
// hands byte i of a send to its destination at start + (i + 1) / rate, and the send returns when
// the last byte has gone. A synth also sends its replies at its output's rate, as over one cable.
// Unpaced traffic can outrun an application that queues its input buffers again only after
// reading them; what then finds no buffer is lost (and counted), as with WinMM.
TQ3_EXPORT bool setRate(int output, std::uint32_t bytesPerSecond);
TQ3_EXPORT std::uint32_t rate(int output);

// While an output is held, nothing goes out on it: a send waits (a long message stays queued,
// midiOutShortMsg blocks). releaseOutput lets it go on. A midiOutReset of the output also ends the
// hold, so that the reset's own clean-up can go out.
TQ3_EXPORT bool holdOutput(int output);
TQ3_EXPORT bool releaseOutput(int output);

// Keeps a copy of the bytes that go out on an output (off by default; turning it on clears
// what was kept). Only bytes that actually went out are kept: not those of a cancelled send.
TQ3_EXPORT bool setCapture(int output, bool on);
TQ3_EXPORT QByteArray captured(int output);
// Returns what was kept and clears it.
TQ3_EXPORT QByteArray takeCaptured(int output);

// One send of the WinMM layer to an output, timed by the backend's clock.
struct SendRecord
{
    std::size_t length = 0;   // bytes handed to the send
    std::size_t sent = 0;     // bytes that went out (less than length if cancelled)
    std::int64_t startNs = 0; // when the first byte began to go out (after any hold)
    std::int64_t endNs = 0;   // when the send returned
    bool cancelled = false;   // cut short by midiOutReset
};
// The most recent sends of an output (up to 1024), oldest first.
TQ3_EXPORT QList<SendRecord> sendRecords(int output);
TQ3_EXPORT void clearSendRecords(int output);

// Now, on the clock of SendRecord.
TQ3_EXPORT std::int64_t clockNs();

// ---------------------------------------------------------------------------------------------
// WinMM layer: fault injection and call log. These apply to the WinMM functions whatever backend
// serves them.

enum class Function {
    midiInGetNumDevs,
    midiOutGetNumDevs,
    midiInGetDevCapsW,
    midiOutGetDevCapsW,
    midiInOpen,
    midiInPrepareHeader,
    midiInAddBuffer,
    midiInStart,
    midiInStop,
    midiInReset,
    midiInUnprepareHeader,
    midiInClose,
    midiOutOpen,
    midiOutShortMsg,
    midiOutPrepareHeader,
    midiOutLongMsg,
    midiOutUnprepareHeader,
    midiOutReset,
    midiOutClose,
};
inline constexpr int kFunctionCount = 19;

// "midiInOpen" for Function::midiInOpen, and back (false for an unknown name).
TQ3_EXPORT const char* functionName(Function function);
TQ3_EXPORT bool functionByName(const char* name, Function* function);

// Makes the nth call of `function` from now on (1 = the next one) fail with `code` without doing
// anything else: no flag changes, no device opened or closed, an open's handle set to null.
// For midiInGetNumDevs and midiOutGetNumDevs the failing call returns 0 devices. Several calls
// of one function may be armed; arming the same call again replaces its code; nth < 1 arms
// nothing. The name form returns false for an unknown function name.
TQ3_EXPORT void failNth(Function function, int nth, MMRESULT code);
TQ3_EXPORT bool failNth(const char* function, int nth, MMRESULT code);
TQ3_EXPORT void clearFaults();
// Calls of `function` since the last reset().
TQ3_EXPORT int callCount(Function function);

// One WinMM call as the layer saw it.
struct CallRecord
{
    Function function = Function::midiInGetNumDevs;
    std::uintptr_t handle = 0; // the handle passed; for an open, the handle made (0 on failure)
    std::uintptr_t device = 0; // open and caps calls: the device id passed
    const MIDIHDR* header = nullptr; // header calls: the header passed
    DWORD value = 0;                 // midiOutShortMsg: the message; open: the flags
    UINT size = 0;                   // header and caps calls: the size passed
    UINT result = 0;                 // the MMRESULT; for the GetNumDevs calls, the count returned
    bool injected = false;           // the result came from failNth
};

// The calls since the last clearCallLog() or reset(), oldest first; only the most recent
// `limit` records are kept (65,536 unless set; 0 turns the log off).
TQ3_EXPORT QList<CallRecord> callLog();
TQ3_EXPORT void clearCallLog();
TQ3_EXPORT void setCallLogLimit(int limit);
// One line, e.g. "midiInAddBuffer(handle=0x10010, header=0x55d0c8, size=64) = 0".
TQ3_EXPORT QString describe(const CallRecord& record);

// ---------------------------------------------------------------------------------------------
// The simulated synthesizer's protocol, shared by the synth, the tests and the tool.

namespace synth {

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

} // namespace synth

} // namespace tq3::virtualmidi
