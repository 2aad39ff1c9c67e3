/*
 * Picks the MIDI devices out of the ports it is given and names them. devices() filters by owner,
 * capability and type and then sorts; names() takes such a list and returns one name per entry at
 * the same index, so a position means the same device in both lists.
 */
#include "platform/backends/alsa/AlsaPortList_p.h"

#include <alsa/asoundlib.h>

#include <QHash>

#include <algorithm>

namespace tq3::backend {

bool AlsaPortList::carriesMidi(unsigned type)
{
    constexpr unsigned midi = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_MIDI_GM |
                              SND_SEQ_PORT_TYPE_MIDI_GS | SND_SEQ_PORT_TYPE_MIDI_XG |
                              SND_SEQ_PORT_TYPE_MIDI_MT32 | SND_SEQ_PORT_TYPE_MIDI_GM2 |
                              SND_SEQ_PORT_TYPE_APPLICATION;
    // The type is a set of flags, and one match is enough.
    return (type & midi) != 0;
}

QList<AlsaPort> AlsaPortList::devices(const QList<AlsaPort>& ports, int ownClient, bool output)
{
    const unsigned needed = output ? (SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE)
                                   : (SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
    QList<AlsaPort> result;
    for (const AlsaPort& p : ports) {
        if (p.client == SND_SEQ_CLIENT_SYSTEM || p.client == ownClient)
            continue;
        // Both needed bits must be set: a port that can be written to but not subscribed to is
        // left out.
        if ((p.capability & needed) != needed || (p.capability & SND_SEQ_PORT_CAP_NO_EXPORT))
            continue;
        if (!carriesMidi(p.type))
            continue;
        result.append(p);
    }
    // The sequencer lists in this order already; sorting keeps the numbering stable whatever
    // order the caller gathered the ports in.
    std::sort(result.begin(), result.end(), [](const AlsaPort& a, const AlsaPort& b) {
        // Numbers are compared, not text: 20:1 comes before 128:0.
        return a.client != b.client ? a.client < b.client : a.port < b.port;
    });
    return result;
}

QStringList AlsaPortList::names(const QList<AlsaPort>& devices)
{
    auto portName = [](const AlsaPort& p) {
        return p.portName.isEmpty() ? QStringLiteral("Port %1").arg(p.port) : p.portName;
    };
    auto clientName = [](const AlsaPort& p) {
        return p.clientName.isEmpty() ? QStringLiteral("Client %1").arg(p.client) : p.clientName;
    };
    QHash<QString, int> uses;
    // Counts names after the fallback: two nameless ports numbered 0, of different clients, both
    // count as "Port 0", so each gets its client's name in front.
    for (const AlsaPort& p : devices)
        ++uses[portName(p)];
    QStringList result;
    result.reserve(devices.size());
    for (const AlsaPort& p : devices) {
        const QString port = portName(p);
        result.append(tq3::cutDeviceName(
            uses.value(port) == 1 ? port : clientName(p) + QLatin1Char(':') + port));
    }
    return result;
}

} // namespace tq3::backend
