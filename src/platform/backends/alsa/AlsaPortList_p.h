#pragma once
// Which ports of the ALSA sequencer are MIDI devices, in which order, and under which names.
// Pure functions over what the sequencer reports, so that they can be checked without a kernel.

#include "midi/MidiMessage.h"
#include "platform/backends/Backend_p.h"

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
    int card = -1;           // the sound card of a kernel client, else -1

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
    // The same names, whole, each with its key "client name:port name" and, for a port of a USB
    // card, the identity that cardIdentity() reads under `sysfsRoot` followed by "/" and the
    // port's number (a card numbers its ports the same wherever it is plugged in).
    static QList<DeviceInfo> describe(const QList<AlsaPort>& devices, const QString& sysfsRoot);
    // The identity of a USB sound card from sysfs under `root` (normally "/sys"): its vendor,
    // product and serial number where it has a serial, else its vendor, product and the USB
    // socket it is plugged into. Empty for a card that is not on USB or cannot be read.
    static QString cardIdentity(const QString& root, int card);

    // Whether a port of this type speaks MIDI (a MIDI device, or an application's MIDI port),
    // as opposed to, say, a sample or wavetable port.
    static bool carriesMidi(unsigned type);
};

} // namespace tq3::backend
