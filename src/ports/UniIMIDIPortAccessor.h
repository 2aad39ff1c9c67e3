#pragma once
/// @file
/// The platform-neutral port accessor with identities kept in the settings.

#include "ports/IMIDIPortAccessor.h"
#include "ports/TSystemMIDIMap.h"
#include "tq3_export.h"

#include <QMultiMap>
#include <QString>
#include <QUuid>

/// The platform-neutral accessor: gives every port that the platform hooks report the UUID that
/// the settings remember for its entry text, or a new one, and appends the new ones to the
/// settings on Release. A port whose entry text is new but whose name is stored under another
/// number alone keeps that identity. A platform class supplies the two hooks.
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

    /// Enumerates both directions and fills the maps; reads the settings, never writes them.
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

protected:
    QString systemPortName(int index, bool direction) override = 0;
    int numberOfSystemPorts(bool direction) override = 0;

private:
    TSystemMIDIMap portMaps[2];
    QString domain;
    QString product;
    /// Every pair of identity and entry text that this run has seen, also of ports that a refresh
    /// no longer finds: Release stores the ones that the settings lack.
    QMultiMap<QUuid, QString> seenPairs[2];
};
