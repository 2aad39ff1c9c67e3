#pragma once
// Control of the virtual MIDI backend and of the WinMM layer's faults and call log, for tests,
// benchmarks and fuzzing. Never installed: an application talks WinMM.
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

#include "platform/backends/virtual/VirtualPorts_p.h"
#include "platform/winmm/CallTrace_p.h"
#include "synth/SynthProtocol.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace tq3::virtualmidi {

// ---------------------------------------------------------------------------------------------
// Ports

// The ports in use. At first use they come from TQ3_VIRTUAL_PORTS when it is set (a malformed
// value leaves no ports, and the backend then cannot start: the WinMM layer reports why), else
// defaultPorts().
QList<PortPair> ports();

// Replaces the ports; their rates, holds, captures and send records start afresh. Refused
// (false, nothing changed) while any virtual port is open.
bool setPorts(const QList<PortPair>& pairs);

// Devices that come and go while the application runs; both may be called while ports are open.
// addPorts puts a pair before the pair at `position` (at the end when it is out of range), so the
// pairs after it get higher numbers. removePorts takes away every pair called `name`, as if its
// device were unplugged: an open input of it delivers nothing more and its sink hears failed(),
// sends on an open output fail with MIDIERR_NODEVICE, and closing them stays safe. False when no
// pair has that name. Both tell the WinMM layer that the devices changed.
TQ3_EXPORT bool addPorts(const PortPair& pair, int position = -1);
TQ3_EXPORT bool removePorts(const QString& name);

// Gives every pair called `name` a device identity of its own (as a serial number: the device is
// known by it whatever its name or place), empty for none, as pairs start. False when no pair
// has that name.
TQ3_EXPORT bool setDeviceIdentity(const QString& name, const QString& identity);

// Back to the start: ports as at first use, no rates, holds or captures, send records, faults or
// call log, lost-byte counts zero. Refused (false, nothing changed) while any virtual port is open.
bool reset();

// The WinMM number, in one direction, of the pair called `name`; -1 when none has that end.
int portIndex(const QString& name, bool output);
bool isInputOpen(int input);
bool isOutputOpen(int output);

// The application's own ports (made with tq3midiCreatePort, listed after the pairs), through
// which a test plays the other program: inject() into the input index of one of ours is what
// that program sends us; with setCapture() on the output index of one of ours, captured() is
// what it receives. The index of the port called `fullName` ("client:port"), -1 when none.
int ownInput(const QString& fullName);
int ownOutput(const QString& fullName);

// ---------------------------------------------------------------------------------------------
// Input

// Puts bytes on the wire of an input, as a device would send them (any MIDI, any piece sizes).
// They reach the WinMM layer on the backend's thread, in order with everything else that arrives
// on that input. Bytes for an input that is not open go nowhere. False only for a bad index.
bool inject(int input, const QByteArray& bytes);
bool inject(int input, const std::uint8_t* bytes, std::size_t length);
// As inject, with the time the backend gives them as their arrival (microseconds on the clock
// of TMIDITransport::clockMicroseconds()) in place of the time of the call.
bool injectAt(int input, const QByteArray& bytes, std::int64_t time);
bool injectAt(int input, const std::uint8_t* bytes, std::size_t length, std::int64_t time);

// Waits until everything that has reached the input so far (injected, looped back, synth replies
// under way) has been handed to the WinMM layer, which by then has filed it: queued buffers
// filled, callbacks scheduled, lost bytes counted. Returns at once for an input that is not open;
// false only for a bad index. Not from inside an input callback, which may run on the very thread
// that it would wait for.
bool flushInput(int input);

// Bytes that the WinMM layer dropped on an input because no buffer was queued for them, or
// because the device was not started: since reset(), over every open and close of the device.
std::uint64_t lostInputBytes(int input);
// The same over all inputs.
std::uint64_t lostInputBytes();

// ---------------------------------------------------------------------------------------------
// Output

// Paces an output at a byte rate (kUnlimited: as fast as possible, the default). A paced output
// hands byte i of a send to its destination at start + (i + 1) / rate, and the send returns when
// the last byte has gone. A synth also sends its replies at its output's rate, as over one cable.
// Unpaced traffic can outrun an application that queues its input buffers again only after
// reading them; what then finds no buffer is lost (and counted), as with WinMM.
bool setRate(int output, std::uint32_t bytesPerSecond);
std::uint32_t rate(int output);

// While an output is held, nothing goes out on it: a send waits (a long message stays queued,
// midiOutShortMsg blocks). releaseOutput lets it go on. A midiOutReset of the output also ends the
// hold, so that the reset's own clean-up can go out.
bool holdOutput(int output);
bool releaseOutput(int output);

// Makes the next `count` sends of an output fail with `result` once they are under way (after a
// hold), nothing of them going out: a device that breaks down while the port stays. 0 stops it.
bool failSends(int output, unsigned result, int count);

// Keeps a copy of the bytes that go out on an output (off by default; turning it on clears
// what was kept). Only bytes that actually went out are kept: not those of a cancelled send.
bool setCapture(int output, bool on);
QByteArray captured(int output);
// Returns what was kept and clears it.
QByteArray takeCaptured(int output);

// The most recent sends of an output (up to 1024), oldest first.
QList<SendRecord> sendRecords(int output);
void clearSendRecords(int output);

// Now, on the clock of SendRecord.
std::int64_t clockNs();

// ---------------------------------------------------------------------------------------------
// The WinMM layer's fault injection and call log (platform/winmm/CallTrace_p.h).

using tq3::winmm::callCount;
using tq3::winmm::callLog;
using tq3::winmm::CallRecord;
using tq3::winmm::clearCallLog;
using tq3::winmm::clearFaults;
using tq3::winmm::describe;
using tq3::winmm::failNth;
using tq3::winmm::Function;
using tq3::winmm::functionByName;
using tq3::winmm::functionName;
using tq3::winmm::inputStartTime;
using tq3::winmm::watchCalls;
using tq3::winmm::kFunctionCount;
using tq3::winmm::setCallLogLimit;
using tq3::winmm::setMessageTimeSupported;

namespace synth = tq3::synth;

} // namespace tq3::virtualmidi
