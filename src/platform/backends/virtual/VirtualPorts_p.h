#pragma once
// The virtual backend's ports as its control functions describe them (see VirtualMidi.h).

#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace tq3::virtualmidi {

enum class PortKind {
    // What goes out on the output comes in on the input of the same pair.
    Loopback,
    // A simulated synthesizer: it answers identity and dump requests sent to its output with
    // System Exclusive replies on its input (see namespace synth below).
    Synth,
    // A port of the application's own (IBackend::createPort), one end only: what a test
    // injects into its input is what another program sent; what goes out on its output goes
    // nowhere but to the capture, from which a test reads what another program would receive.
    Application,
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
QList<PortPair> defaultPorts();

// Reads the form of TQ3_VIRTUAL_PORTS: entries separated by ';', each "kind:name" with kind
// loopback, synth, in (an input alone) or out (an output alone), or a bare name for a loopback
// (a bare name must not contain ':'). An empty text means no ports. On a malformed entry it
// returns false and says why in *error.
bool parsePorts(const QString& text, QList<PortPair>* pairs, QString* error);

inline constexpr std::uint32_t kUnlimited = 0;
inline constexpr std::uint32_t kDinBytesPerSecond = 3125; // 31,250 baud, 10 bits a byte

// One send of the WinMM layer to an output, timed by the backend's clock.
struct SendRecord
{
    std::size_t length = 0;   // bytes handed to the send
    std::size_t sent = 0;     // bytes that went out (less than length if cancelled)
    std::int64_t startNs = 0; // when the first byte began to go out (after any hold)
    std::int64_t endNs = 0;   // when the send returned
    bool cancelled = false;   // cut short by midiOutReset
};
} // namespace tq3::virtualmidi
