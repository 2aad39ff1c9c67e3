/*
 * Filters the sequencer's ports down to the MIDI devices of one direction, sorts them, and turns
 * that list into names and sysfs identities. The list from the filter is what the naming functions
 * expect: they compare port names across the whole list they are given, so a device's name can
 * change when another device comes or goes. No state is kept between calls, and only the
 * identities touch the file system.
 */
#include "platform/backends/alsa/AlsaPortList_p.h"

#include <alsa/asoundlib.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>

namespace tq3::backend {

bool AlsaPortList::carriesMidi(unsigned type)
{
    // One matching bit is enough, so a port that also has other type bits set still passes.
    constexpr unsigned midi = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_MIDI_GM |
                              SND_SEQ_PORT_TYPE_MIDI_GS | SND_SEQ_PORT_TYPE_MIDI_XG |
                              SND_SEQ_PORT_TYPE_MIDI_MT32 | SND_SEQ_PORT_TYPE_MIDI_GM2 |
                              SND_SEQ_PORT_TYPE_APPLICATION;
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
        // Both capability bits must be set: a port with READ but not SUBS_READ is no input device,
        // as it cannot be subscribed to.
        if ((p.capability & needed) != needed || (p.capability & SND_SEQ_PORT_CAP_NO_EXPORT))
            continue;
        if (!carriesMidi(p.type))
            continue;
        result.append(p);
    }
    // The sequencer lists in this order already; sorting keeps the numbering stable whatever
    // order the caller gathered the ports in.
    std::sort(result.begin(), result.end(), [](const AlsaPort& a, const AlsaPort& b) {
        return a.client != b.client ? a.client < b.client : a.port < b.port;
    });
    return result;
}

namespace {

QStringList wholeNames(const QList<AlsaPort>& devices)
{
    auto portName = [](const AlsaPort& p) {
        return p.portName.isEmpty() ? QStringLiteral("Port %1").arg(p.port) : p.portName;
    };
    auto clientName = [](const AlsaPort& p) {
        return p.clientName.isEmpty() ? QStringLiteral("Client %1").arg(p.client) : p.clientName;
    };
    // Counted over the whole list before any name is built, so that the first of two equal ports
    // gets its prefix as well.
    QHash<QString, int> uses;
    for (const AlsaPort& p : devices)
        ++uses[portName(p)];
    QStringList result;
    result.reserve(devices.size());
    for (const AlsaPort& p : devices) {
        const QString port = portName(p);
        // Two ports "MIDI 1" of clients "A" and "B" become "A:MIDI 1" and "B:MIDI 1"; a lone
        // "Synth" stays "Synth".
        result.append(uses.value(port) == 1 ? port : clientName(p) + QLatin1Char(':') + port);
    }
    return result;
}

// One line of a sysfs attribute; sysfs files are small, and a fake tree's must not be large.
QString attribute(const QString& dir, const char* name)
{
    QFile file(dir + QLatin1Char('/') + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.read(256)).trimmed();
}

} // namespace

QStringList AlsaPortList::names(const QList<AlsaPort>& devices)
{
    QStringList result = wholeNames(devices);
    // Cut only after the prefixes are in place, so the limit covers the client name too.
    for (QString& name : result)
        name = tq3::cutDeviceName(name);
    return result;
}

QList<DeviceInfo> AlsaPortList::describe(const QList<AlsaPort>& devices, const QString& sysfsRoot)
{
    const QStringList names = wholeNames(devices);
    QHash<int, QString> cards;
    QList<DeviceInfo> result;
    result.reserve(devices.size());
    for (qsizetype i = 0; i < devices.size(); ++i) {
        const AlsaPort& p = devices.at(i);
        QString identity;
        if (p.card >= 0) {
            // Each card is read from sysfs once per call; an empty identity is kept too, so a card
            // that is not on USB is not read again for its next port.
            if (!cards.contains(p.card))
                cards.insert(p.card, cardIdentity(sysfsRoot, p.card));
            if (const QString card = cards.value(p.card); !card.isEmpty())
                identity = card + QLatin1Char('/') + QString::number(p.port);
        }
        result.append({names.at(i), p.clientName + QLatin1Char(':') + p.portName, identity});
    }
    return result;
}

QString AlsaPortList::cardIdentity(const QString& root, int card)
{
    // class/sound/cardN/device leads to the card's USB interface; the USB device is its parent.
    const QString link = QStringLiteral("%1/class/sound/card%2/device").arg(root).arg(card);
    // The link must be resolved first: the parent of the unresolved path would be the card's class
    // folder, not the USB device.
    const QString interfaceDir = QFileInfo(link).canonicalFilePath();
    if (interfaceDir.isEmpty())
        return QString();
    const QFileInfo usbDevice(QFileInfo(interfaceDir).absolutePath());
    const QString dir = usbDevice.absoluteFilePath();
    const QString vendor = attribute(dir, "idVendor");
    const QString product = attribute(dir, "idProduct");
    // A card on another bus normally ends here, since the parent folder has no such attributes.
    if (vendor.isEmpty() || product.isEmpty())
        return QString();
    if (const QString serial = attribute(dir, "serial"); !serial.isEmpty())
        return QStringLiteral("usb:%1:%2:serial=%3").arg(vendor, product, serial);
    // The folder is named by bus and socket path ("1-2.3").
    return QStringLiteral("usb:%1:%2:at=%3").arg(vendor, product, usbDevice.fileName());
}

} // namespace tq3::backend
