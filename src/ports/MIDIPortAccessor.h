#pragma once
/// @file
/// The factory of the port accessor.

#include "ports/IMIDIPortAccessor.h"
#include "tq3_export.h"

#include <QString>

/// An initialised accessor over the system's MIDI ports, with identities kept in the settings
/// addressed by `domain` and `product`. End it with Release().
TQ3_EXPORT IMIDIPortAccessor* MIDIPortAccessor(const QString& domain, const QString& product);

// The name this application's MIDI clients show in the MIDI system's client lists and
// patchbays (JACK, the ALSA sequencer). By default the `product` given to MIDIPortAccessor,
// else the application name Qt knows; TQ3_JACK_CLIENT_NAME and TQ3_ALSA_CLIENT_NAME override
// it. A client that is already open keeps its name: set it before the first MIDI call.
TQ3_EXPORT void setMIDIClientName(const QString& name);
