#pragma once
/// @file
/// What an application implements to hear how its asynchronous sends go.

#include "tq3_export.h"

#include <QString>
#include <QtGlobal>

/// How far one send (TMIDITransport::sendAsync()) has gone: bytes and whole messages handed to
/// the device, of the send's total.
struct TMIDISendProgress
{
    qint64 bytesSent = 0;
    qint64 bytesTotal = 0;
    int messagesSent = 0;
    int messagesTotal = 0;
};

/// Why a send ended before all of it went out.
enum class TMIDISendError {
    /// cancelSend(), or the output was closed or reopened, or the transport released.
    Cancelled,
    /// No output was open when its turn came.
    NoOutput,
    /// The output's device went away.
    DeviceLost,
    /// The device refused the bytes or stopped taking them.
    DeviceFailed,
};

/// What an application implements to hear how its asynchronous sends go. Registered with
/// TMIDITransport::registerSendObserver; every observer hears of every send of the transport.
///
/// @par Threads
/// Called on a thread of the transport's own (never the caller's of sendAsync, never a
/// device's), one call at a time, in registration order. For each send: any number of
/// sendProgress() calls with figures that never go back, then exactly one of sent() or
/// sendFailed(). Sends end in the order they were queued. An observer may queue and cancel
/// sends and close the output; it returns quickly (a Qt application hands the call to its GUI
/// thread, as TMIDINotifier does) and must not release the last reference of the transport.
class TQ3_EXPORT IMIDISendObserver
{
public:
    /// More of send `send` has been handed to the device. Reported at most about 50 times a
    /// second per send; the last report of a send that went out whole has every byte.
    virtual void sendProgress(quint64 send, const TMIDISendProgress& progress) = 0;
    /// Every byte of `send` has been handed to the device, which holds at most a fraction of a
    /// second of it still to put on the wire.
    virtual void sent(quint64 send) = 0;
    /// `send` ended before all of it went out, for `error`; `reason` says it in words. A System
    /// Exclusive message that had begun was ended with F7, so the device is not left inside it.
    virtual void sendFailed(quint64 send, TMIDISendError error, const QString& reason) = 0;

protected:
    /// Nothing deletes an observer through this interface.
    ~IMIDISendObserver() = default;
};
