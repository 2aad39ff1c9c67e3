#pragma once
/// @file
/// The map of one direction's ports, from UUID to entry text.

#include "tq3_export.h"

#include <QMap>
#include <QString>
#include <QUuid>

/// One direction's ports: UUID -> entry text ("<number>;<name><marker>"), in ascending UUID order.
class TQ3_EXPORT TSystemMIDIMap : public QMap<QUuid, QString>
{
public:
    using QMap<QUuid, QString>::QMap;
    TSystemMIDIMap() = default;
    TSystemMIDIMap(const TSystemMIDIMap&) = default;
    TSystemMIDIMap& operator=(const TSystemMIDIMap&) = default;
    ~TSystemMIDIMap() = default;
};
