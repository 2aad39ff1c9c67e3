#pragma once
/// @file
/// What an observer implements to receive MIDI from a transport.

#include "tq3_export.h"

/// @brief What an observer implements to receive MIDI.
///
/// Register it with TMIDITransport::registerMIDIobserver(). read() is called once per message:
/// - on the transport's push thread, one message after another (for TMIDITransport::doEvent(),
///   on the thread that calls it), with the transport's lock held: a read that blocks holds up
///   the input of that transport, and one that waits for a thread which is removing the
///   observer or closing the input never returns;
/// - `data` points at `length` bytes that are valid only during the call; copy what you keep;
/// - a channel message comes as the device's 4-byte word (status, data bytes, zero padding), a
///   System Exclusive message whole from F0 to F7, and, for an observer that asked for them,
///   a System Common or real-time message with its exact 1 to 3 bytes;
/// - `strict` is true for messages from a device; `reserved` is always false; the value
///   returned is ignored.
///
/// The observer must stay valid until TMIDITransport::unregisterMIDIobserver() has returned
/// for it, or until the transport has ended. Nothing in the library deletes it.
class TQ3_EXPORT TMIDIReaderRefConInterface
{
public:
    virtual int read(int length, const void* data, bool strict, bool reserved) = 0;

protected:
    /// Nothing deletes an observer through this interface.
    ~TMIDIReaderRefConInterface() = default;
};
