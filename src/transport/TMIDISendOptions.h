#pragma once
/// @file
/// How one asynchronous send is paced.

#include <QtGlobal>

/// How one asynchronous send (TMIDITransport::sendAsync()) is paced, for synthesizers that
/// need time between messages or take System Exclusive slower than the cable brings it.
struct TMIDISendOptions
{
    /// A pause after each System Exclusive message of the send but its last, in milliseconds
    /// (0: none), for a device to take the message in.
    int pauseMs = 0;
    /// At most this many bytes a second (0: as fast as the output takes them).
    qint64 bytesPerSecond = 0;
};
