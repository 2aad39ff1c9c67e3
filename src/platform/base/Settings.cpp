/*
 * Copies the backend settings out of the environment into one value, which later environment
 * changes do not reach.
 */
#include "platform/base/Settings_p.h"

#include <QtGlobal>

namespace tq3::platform {

Settings Settings::fromEnvironment()
{
    Settings s;
    s.midiBackend = qgetenv("TQ3_MIDI_BACKEND");
    // Kept beside the text so that set but empty differs from not set.
    s.virtualPortsSet = qEnvironmentVariableIsSet("TQ3_VIRTUAL_PORTS");
    s.virtualPorts = qEnvironmentVariable("TQ3_VIRTUAL_PORTS");
    s.alsaClientName = qEnvironmentVariable("TQ3_ALSA_CLIENT_NAME");
    s.jackClientName = qgetenv("TQ3_JACK_CLIENT_NAME");
    s.jackServerName = qEnvironmentVariable("JACK_DEFAULT_SERVER");
    return s;
}

} // namespace tq3::platform
