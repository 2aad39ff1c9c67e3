#pragma once
/// @file
/// The system's MIDI ports with their stable identities.

#include "ports/TSystemMIDIMap.h"
#include "tq3_export.h"

#include <QString>
#include <QUuid>

/// @brief The ports of the system in both directions (false = input, true = output), each with
/// the UUID that stays the same from one run to the next.
///
/// Made by MIDIPortAccessor(). Transports borrow it: release it, once, with Release() after
/// every transport that uses it has ended. Its calls are made from the application's threads
/// one at a time (it takes no lock of its own); the maps change only in refresh().
class TQ3_EXPORT IMIDIPortAccessor
{
public:
    /// Appends the identities that the settings lack, then deletes the accessor.
    virtual void Release() = 0;
    virtual QUuid portIdentity(const QString& name, bool direction) const = 0;
    virtual QString portName(const QUuid& id) const = 0;
    virtual int numberOfPlugs(bool direction) const = 0;
    virtual const TSystemMIDIMap& plugs(bool direction) const = 0;
    virtual ~IMIDIPortAccessor() = default;

protected:
    /// Platform hooks.
    virtual QString systemPortName(int index, bool direction) = 0;
    virtual int numberOfSystemPorts(bool direction) = 0;

public:
    /// Reads the system's ports again, for an application that has heard that they changed.
    /// Ports keep the identities they had in this run; new ones get theirs as at the start, and
    /// every identity seen is stored at Release. References from plugs() stay valid and show the
    /// new list. True when the list changed; an accessor that cannot read again returns false.
    virtual bool refresh() { return false; }
};
