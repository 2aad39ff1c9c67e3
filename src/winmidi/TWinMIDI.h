#pragma once
/// @file
/// The transport on the WinMM MIDI API, and its factory.

#include "tq3_export.h"
#include "transport/TMIDITransport.h"
#include "win32api/Win32Types.h"

class IMIDIPortAccessor;
struct TWinMIDIDeviceState;

/// @brief The transport on the WinMM MIDI API (the system's on Windows, the library's own over
/// ALSA, JACK or the virtual backend elsewhere).
///
/// Input: WinMM's callback copies each message into a ring that the push thread drains; what
/// does not fit is counted in lostInputRecords() and lostInputBytes(), never delivered in part.
/// Output: short messages go out at once; long ones through 8 buffers, in pieces of 4,096 bytes
/// unless the application chooses otherwise (setOutputPieces()).
/// See TMIDITransport for the threads and lifetimes.
class TQ3_EXPORT TWinMIDI : public TMIDITransport
{
public:
    explicit TWinMIDI(IMIDIPortAccessor* accessor);

    int numberOfInputs() const override;
    int numberOfOutputs() const override;
    QUuid getInpPortDescriptor(int port) const override;
    QUuid getOutPortDescriptor(int port) const override;
    void* openInput(int port) override;
    /// 0 once closed, -1 when no input was open; 1 when the device would not close: the
    /// transport has let go of it, and leaves it the buffers it holds.
    int closeInput() override;
    void* openOutput(int port) override;
    /// As closeInput(). Resets the device (which on Windows turns every note and the sustain
    /// off) only when what was queued did not go out.
    int closeOutput() override;
    bool outputData(int length, const void* data) override;

    /// Diagnostics: input records that did not fit the ring or came back cut short (and System
    /// Exclusive messages dropped over the size limit), and the bytes of input that reached
    /// the transport but were not delivered; with them, where the platform tells, the messages
    /// and bytes that the device lost before they reached us.
    unsigned long lostInputRecords() const override;
    unsigned long lostInputBytes() const override;
    /// Bytes the open input device dropped since it was opened because no buffer was queued for
    /// them (0 with no input open).
    unsigned long long deviceLostInputBytes() const;
    /// Input buffers handed to the device since this transport was made. Each filled buffer is
    /// queued again before its bytes are parsed, so the growth over a transfer is the number of
    /// buffers that it filled.
    unsigned long inputBuffersQueued() const;
    /// Bytes of a long message that the open input device holds in a buffer it has not handed
    /// back yet, where the MIDI system tells (the library's own layer on Linux does; Windows'
    /// WinMM does not, and this is 0 there). With incomingBytes(), how much of a System
    /// Exclusive message has arrived so far. From any thread.
    qsizetype bufferedInputBytes() const;
    /// About how many bytes a second the open output takes, as the MIDI system tells (0 with no
    /// output open): how long queued output needs to go out.
    double outputBytesPerSecond() const;
    /// The bytes of long messages that the output has been handed and has not sent yet (0 with
    /// no output open): with outputBytesPerSecond(), how long they still need. From any thread.
    qint64 queuedOutputBytes() const;
    /// Why the latest loss that the device reported happened, in words ("the JACK server
    /// skipped periods"); empty when it reported none, or cannot tell.
    QString lostInputReason() const;

    /// How System Exclusive and other long messages go out: in pieces of at most `pieceBytes`
    /// bytes (1 to 65,536, the largest buffer WinMM takes), each in a buffer of its own, with
    /// `pauseMilliseconds` (0 to 1,000) after each piece has gone out before the next is queued.
    /// `pieceBytes` 0 is the default: pieces of 4,096 bytes, or each message in one buffer (up
    /// to 64 KiB) where the WinMM in use
    /// takes every buffer as a message of its own (Wine's). Kept across opens of the output.
    /// False, with nothing changed, for a value out of range. From any thread.
    bool setOutputPieces(int pieceBytes, int pauseMilliseconds = 0);
    /// The piece size in use (0: each message in one buffer) and the pause between pieces.
    int outputPieceBytes() const;
    int outputPiecePause() const;

protected:
    ~TWinMIDI() override;
    /// Drains the input as drainInput() does; `length` and `data` are not used, and long
    /// messages reach the parser with `strict` and `reserved` as given.
    int read(int length, const void* data, bool strict, bool reserved) override;
    /// Passes on everything the input callback has queued since the last drain.
    void drainInput() override;
    void pollPorts() override;
    // The library's sender holds the output (the device mutex) for a System Exclusive message
    // and sends it a piece at a time.
    bool holdOutput() override;
    PieceResult outputPiece(int length, const void* data, const std::atomic<bool>& stop) override;
    void releaseOutput() override;

private:
    friend struct TWinMIDITestAccess;

    static void MidiInProc(tq3::win::HMIDIIN handle, tq3::win::UINT msg,
                           tq3::win::DWORD_PTR instance, tq3::win::DWORD_PTR param1,
                           tq3::win::DWORD_PTR param2);
    static void MidiOutProc(tq3::win::HMIDIOUT handle, tq3::win::UINT msg,
                            tq3::win::DWORD_PTR instance, tq3::win::DWORD_PTR param1,
                            tq3::win::DWORD_PTR param2);
    void inputCallback(tq3::win::HMIDIIN handle, tq3::win::UINT msg, tq3::win::DWORD_PTR param1,
                       tq3::win::DWORD_PTR param2);
    /// The layer's notice that devices changed.
    static void DevicesProc(tq3::win::DWORD_PTR instance);
    void drain(bool strict, bool reserved);
    void drainRecords(bool strict, bool reserved);
    // Where WinMM has no notice of devices that leave, a thread of the transport looks now and
    // then whether the open devices are still listed.
    void startPresencePoll();
    void pollPresence();
    // A send that WinMM refused because the device has gone tells the port observers.
    void tellIfOutputLost(tq3::win::UINT result);

    // Apart from the base's fields that the push thread writes (see there).
    alignas(64) TWinMIDIDeviceState* m_state;
};

/// Creates a TWinMIDI for `accessor` (which may be null) with one reference, owned by the caller.
TQ3_EXPORT TMIDITransport& MIDITransportInstance(IMIDIPortAccessor* accessor);
