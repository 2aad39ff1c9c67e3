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
///
/// A port's UUID is keyed on the device's own identity where the system offers one (an ALSA
/// card's USB serial or socket, a JACK port's alias), then on the system's full, unique name
/// for the port (the JACK port name, the ALSA client and port names), and only where the system
/// has neither on its number and name (the entry text, as WinMM shows it).
class TQ3_EXPORT IMIDIPortAccessor
{
public:
    /// Appends the identities that the settings still lack (those that could not be stored when
    /// they were made), then deletes the accessor.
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
    /// are stored as they are made. References from plugs() stay valid and show the
    /// new list. True when the list changed; an accessor that cannot read again returns false.
    virtual bool refresh() { return false; }

    /// The device listed under `id` in a direction, as the system knows it: its whole name (no
    /// marker), the system's unique name for it (`key`, empty where it has none) and the
    /// device's own identity (empty where it offers none). An open by number checks these, so
    /// that it never reaches a device that took the listed one's place. False when no port of
    /// that direction carries `id`, or the accessor does not know.
    virtual bool listedDevice(const QUuid& id, bool direction, QString* name, QString* key,
                              QString* identity) const
    {
        (void)id, (void)direction, (void)name, (void)key, (void)identity;
        return false;
    }

    /// Makes a port of this application's own that other programs see and connect to (a DAW's
    /// track, a sequencer, a patchbay): with `direction` false an input, to which they send what
    /// this application receives; with true an output, whose messages reach every program
    /// connected to it. Other programs see it under the application's MIDI client name (see
    /// setMIDIClientName()) with `name` as its port name; here it is listed with the other ports
    /// of its direction and opened as they are (getInpDescriptorPort / getOutDescriptorPort, then
    /// openInput / openOutput). Its identity is the same in every run for the same client name,
    /// port name and direction. It lasts until removePort(), Release() or the end of the process.
    ///
    /// Returns the port's identity, or the null UUID with the reason in *error (when given):
    /// among others where the MIDI system has no such ports (Windows' WinMM). Called like
    /// refresh(), which it includes: from the application's threads, one call of the accessor at
    /// a time, never while a transport of it looks ports up.
    virtual QUuid createPort(const QString& name, bool direction, QString* error = nullptr)
    {
        (void)name, (void)direction;
        if (error)
            *error = QStringLiteral("this port accessor cannot make ports of its own");
        return QUuid();
    }
    /// Takes away a port that createPort() made (an open transport's device of it is lost, as an
    /// unplugged one is; closing it stays safe). False when no such port of this accessor's is
    /// there. Called as createPort().
    virtual bool removePort(const QUuid& id)
    {
        (void)id;
        return false;
    }
    /// How many ports of other programs are connected to a port that createPort() made (for an
    /// output: how many receive what is sent on it); -1 when it is not one of this accessor's
    /// or the MIDI system does not tell. Called as createPort().
    virtual int portConnections(const QUuid& id) const
    {
        (void)id;
        return -1;
    }
};
