#pragma once
/// @file
/// What an application implements to hear that ports come and go.

#include "tq3_export.h"

#include <QUuid>

/// What an application implements to hear that MIDI ports come and go. Registered with
/// TMIDITransport::registerPortObserver; called on a thread of the transport (never a device's
/// or a real-time one), one call at a time, in registration order.
class TQ3_EXPORT IMIDIPortObserver
{
public:
    /// The system's ports changed: a device came or went. The accessor shows the new list once
    /// the application has called its refresh().
    virtual void portsChanged() = 0;
    /// The device of a port that this transport has open went away (direction false: the input,
    /// true: the output). An input delivers nothing more and sends fail; closing is still safe.
    /// `port` is the identity the port had when it was opened: once the device is back and the
    /// accessor refreshed, that identity finds it again.
    virtual void portLost(bool direction, const QUuid& port) = 0;

protected:
    /// Nothing deletes an observer through this interface.
    ~IMIDIPortObserver() = default;
};
