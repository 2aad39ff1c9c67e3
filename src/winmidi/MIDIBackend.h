#pragma once
/// @file
/// Which MIDI system serves the ports. On Windows it is WinMM. Elsewhere the library chooses, at
/// the first use, the backend that TQ3_MIDI_BACKEND or selectMIDIBackend() names ("alsa",
/// "jack", "virtual"), else the ALSA sequencer when it can be opened, else a running JACK
/// server, else none: then there are no ports and midiBackendError() says what is missing. The
/// virtual backend (simulated ports, for demonstrations and tests) serves only when named.

#include "tq3_export.h"

#include <QString>

namespace tq3 {

/// The backend in use ("alsa", "jack", "virtual", "winmm"; the name asked for when it cannot
/// start; empty when none could start on its own).
TQ3_EXPORT QString midiBackendName();
/// Why the backend cannot serve, or an empty string when it can.
TQ3_EXPORT QString midiBackendError();
/// Names the backend for the next use (an empty name: as at the first use). Refused
/// (false) while a port is open. A named backend that cannot start is an error, never a silent
/// switch to another.
TQ3_EXPORT bool selectMIDIBackend(const QString& name);

} // namespace tq3
