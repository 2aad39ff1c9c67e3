#pragma once
/// @file
/// The factory of the port accessor.

#include "ports/IMIDIPortAccessor.h"
#include "tq3_export.h"

#include <QString>

/// An initialised accessor over the system's MIDI ports, with identities kept in the settings
/// addressed by `domain` and `product`. End it with Release().
TQ3_EXPORT IMIDIPortAccessor* MIDIPortAccessor(const QString& domain, const QString& product);
