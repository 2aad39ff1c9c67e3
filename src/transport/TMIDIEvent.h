#pragma once
/// @file
/// The byte array of one MIDI message.

#include "tq3_export.h"

#include <QByteArray>

/// The bytes of one MIDI message, or of a System Exclusive message while it is being assembled.
class TQ3_EXPORT TMIDIEvent : public QByteArray
{
public:
    using QByteArray::QByteArray;
    TMIDIEvent() = default;
    explicit TMIDIEvent(const QByteArray& bytes) : QByteArray(bytes) {}
};
