#pragma once
// Which ports of the ALSA sequencer are MIDI devices, in which order, and under which names.
// Pure functions over what the sequencer reports, so that they can be checked without a kernel.

#include "midi/MidiMessage.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace tq3::backend {

// One port of a sequencer client, as the sequencer describes it.
struct AlsaPort
{
    int client = 0;
    int port = 0;
    QString clientName;
    QString portName;
    unsigned capability = 0; // SND_SEQ_PORT_CAP_*
    unsigned type = 0;       // SND_SEQ_PORT_TYPE_*

    friend bool operator==(const AlsaPort&, const AlsaPort&) = default;
};

class AlsaPortList
{
public:
    // The ports that are devices in one direction (false: input, the ports we can read from by
    // subscription; true: output, the ports we can write to by subscription), that carry MIDI,
    // that belong neither to the system client (timer, announce) nor to `ownClient`, in client
    // and port order.
    static QList<AlsaPort> devices(const QList<AlsaPort>& ports, int ownClient, bool output);

    // One name per device, in the same order: the port name where no other device in the list
    // has that port name, else "client name:port name"; at most tq3::kDeviceNameUnits units. A
    // client or port without a name is called by its number, so that no device is nameless.
    static QStringList names(const QList<AlsaPort>& devices);

    // Whether a port of this type speaks MIDI (a MIDI device, or an application's MIDI port),
    // as opposed to, say, a sample or wavetable port.
    static bool carriesMidi(unsigned type);
};

} // namespace tq3::backend
