#pragma once
// What the environment says about the MIDI backends, read in one place. The WinMM layer reads it
// when it chooses a backend (at the first call, and whenever it is asked to choose again) and
// hands it to the backend's factory; nothing below reads the environment itself.

#include <QByteArray>
#include <QString>

namespace tq3::platform {

struct Settings
{
    // TQ3_MIDI_BACKEND: the backend to use; empty for the automatic choice.
    QByteArray midiBackend;
    // TQ3_VIRTUAL_PORTS: the virtual backend's ports, when set (even to an empty text).
    bool virtualPortsSet = false;
    QString virtualPorts;
    // TQ3_ALSA_CLIENT_NAME: the sequencer client's name; empty for the default.
    QString alsaClientName;
    // TQ3_ALSA_INPUT_POOL: how many events (cells of 28 bytes) the sequencer keeps for us while
    // the input thread is busy, 1 to 2000; 0 (unset or not such a number) for the most.
    int alsaInputPool = 0;
    // TQ3_JACK_CLIENT_NAME: the JACK client's name; empty for the default.
    QByteArray jackClientName;
    // JACK_DEFAULT_SERVER, which libjack reads itself: only to name the server in messages.
    QString jackServerName;
    // Not from the environment: the application's name for the clients of the MIDI system (the
    // JACK and ALSA client lists): the one set through setClientName(), else the application
    // name Qt knows; empty when there is neither. The two variables above override it.
    QString clientName;

    static Settings fromEnvironment();
};

// The application's name for its MIDI clients. `explicitly`: the application set it; otherwise
// it is a default (the product name given to the port accessor), which an explicit name
// replaces and which never replaces one. Clients opened before keep the name they have.
void setClientName(const QString& name, bool explicitly);

} // namespace tq3::platform
