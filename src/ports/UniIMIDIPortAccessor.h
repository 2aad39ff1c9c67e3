#pragma once
/// @file
/// The platform-neutral port accessor with identities kept in the settings.

#include "ports/IMIDIPortAccessor.h"
#include "ports/TSystemMIDIMap.h"
#include "tq3_export.h"

#include <QHash>
#include <QList>
#include <QMultiMap>
#include <QString>
#include <QUuid>

/// The platform-neutral accessor: gives every port that the platform reports the UUID that the
/// settings remember for it (by its device's identity, its system key, else its entry text), or
/// a new one, which is stored at once. A port whose entry text is new but whose name is stored
/// under another number alone keeps that identity. A platform class supplies the hooks.
///
/// The settings are the store of `domain` and `product` shared by all users. Where that store
/// cannot be written, the user's own store of the same name takes the new identities, and
/// lookups try the user's store before the shared one.
class TQ3_EXPORT UniIMIDIPortAccessor : public IMIDIPortAccessor
{
public:
    UniIMIDIPortAccessor(const QString& domain, const QString& product);
    UniIMIDIPortAccessor(const UniIMIDIPortAccessor& other);
    UniIMIDIPortAccessor& operator=(const UniIMIDIPortAccessor& other);
    ~UniIMIDIPortAccessor() override;

    /// Enumerates both directions and fills the maps. Identities that the settings lack (new
    /// ones, or known ones under a key not stored yet) are stored right away, in one write,
    /// under the lock that two processes share and after reading the settings again, so that a
    /// process starting beside this one finds and takes them. Nothing new, nothing written.
    /// A second call adds the ports once more without emptying the maps.
    void init();
    bool refresh() override;

    void Release() override;
    /// The first port, inputs first, whose name field (marker included) equals `name`; the
    /// direction argument takes no part in the lookup.
    QUuid portIdentity(const QString& name, bool direction) const override;
    /// The whole entry text, or "<unknown port name>".
    QString portName(const QUuid& id) const override;
    int numberOfPlugs(bool direction) const override;
    const TSystemMIDIMap& plugs(bool direction) const override;
    bool listedDevice(const QUuid& id, bool direction, QString* name, QString* key,
                      QString* identity) const override;

    /// One port of a listing: device `index`, its port name with the direction marker, the
    /// system's unique name for it and its device's own identity (both empty where unknown).
    struct SystemPort
    {
        int index = 0;
        QString name;
        QString key;
        QString identity;
    };

    /// The identity of a port of the application's own (createPort()), known to other programs
    /// as `fullName` ("client:port"): the same in every run, with nothing stored.
    static QUuid ownPortIdentity(const QString& fullName, bool direction);

protected:
    QString systemPortName(int index, bool direction) override = 0;
    int numberOfSystemPorts(bool direction) override = 0;
    /// One consistent listing of a direction, nameless devices left out (they say nothing about
    /// which device they are). Unless the platform class lists at once: the two hooks, read
    /// again while the count changes under them.
    virtual QList<SystemPort> systemPorts(bool direction);

    /// The full name of the device at `index` when it is a port of the application's own; an
    /// empty string for any other device. The platform class supplies it where it has such
    /// ports.
    virtual QString ownPortName(int index, bool direction)
    {
        (void)index, (void)direction;
        return QString();
    }

private:
    TSystemMIDIMap portMaps[2];
    QString domain;
    QString product;
    /// Every pair of identity and entry text that this run has seen, also of ports that a refresh
    /// no longer finds: Release stores the ones that the settings lack.
    QMultiMap<QUuid, QString> seenPairs[2];
    /// The same for the keys (device identities and system names) that identities are kept by.
    QMultiMap<QUuid, QString> m_seenKeys[2];
    /// What each listed port is, for an open to check.
    QHash<QUuid, SystemPort> m_listed[2];
};
