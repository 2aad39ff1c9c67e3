/*
 * Reads the MIDI devices of each direction for the base accessor and makes, removes and asks about
 * ports of the application's own. Listings come from the tq3midi layer in one call, with the plain
 * WinMM capability queries behind the hooks that the base falls back on. A new port is made in the
 * layer, noted in m_ownPorts with its layer number and UUID, and then looked for in the maps after
 * a refresh. That list ties a UUID back to the layer's number, so removal, connection counts and
 * the destructor all work from it.
 */
#include "ports/WinIMIDIPortAccessor_p.h"

#include "ports/PortEntryText_p.h"
#include "utilities/CreateOLEString.h"
#include "win32api/Extensions_p.h"
#include "win32api/Win32Api_p.h"

#include <climits>
#include <cstddef>
#include <cstring>

namespace {

// The name field holds at most 31 units and a NUL; a driver that leaves no NUL in it must not
// make us read past its end. The caps structures are packed, so the field is copied out
// rather than read in place.
template <typename Caps> QString capsName(const Caps& caps)
{
    constexpr std::size_t units = sizeof caps.szPname / sizeof(WCHAR);
    WCHAR field[units];
    std::memcpy(field, reinterpret_cast<const char*>(&caps) + offsetof(Caps, szPname),
                sizeof field);
    std::size_t length = 0;
    // The bound is tested before the unit is read, so a field with no NUL ends at `units` and
    // gives its full length.
    while (length < units && field[length] != 0)
        ++length;
    return fromOLEString(field, qsizetype(length));
}

} // namespace

QString WinIMIDIPortAccessor::systemPortName(int index, bool direction)
{
    return deviceName(index, direction);
}

QString WinIMIDIPortAccessor::deviceName(int index, bool direction)
{
    QString name;
    // Checked before the cast, since -1 would become the largest UINT_PTR value instead of an
    // invalid index.
    if (index < 0)
        return name;
    const auto device = static_cast<UINT_PTR>(index);
    if (direction) {
        MIDIOUTCAPSW caps{};
        if (midiOutGetDevCapsW(device, &caps, sizeof caps) == MMSYSERR_NOERROR)
            name = capsName(caps);
    } else {
        MIDIINCAPSW caps{};
        if (midiInGetDevCapsW(device, &caps, sizeof caps) == MMSYSERR_NOERROR)
            name = capsName(caps);
    }
    // The marker goes on a real name only; added to an empty one, it would make a failed query
    // look like a named device.
    if (!name.isEmpty())
        name += tq3::ports::directionMarker(direction);
    return name;
}

int WinIMIDIPortAccessor::numberOfSystemPorts(bool direction)
{
    const UINT count = direction ? midiOutGetNumDevs() : midiInGetNumDevs();
    // A count above INT_MAX would turn negative in the conversion, so it is capped.
    return count > UINT(INT_MAX) ? INT_MAX : int(count);
}

QList<UniIMIDIPortAccessor::SystemPort> WinIMIDIPortAccessor::systemPorts(bool direction)
{
    QList<TQ3MIDIDEVICE> devices;
    // When the layer gives no listing, the base builds one from systemPortName() and
    // numberOfSystemPorts().
    if (tq3midiGetDevices(direction ? TRUE : FALSE, &devices) != MMSYSERR_NOERROR)
        return UniIMIDIPortAccessor::systemPorts(direction);
    QList<SystemPort> ports;
    // The index stored is the place in the layer's full list, not in `ports`: if the second of
    // three devices is nameless, the entries carry 0 and 2. Renumbering them would make a port
    // open the wrong device.
    for (qsizetype i = 0; i < devices.size(); ++i) {
        const TQ3MIDIDEVICE& device = devices.at(i);
        if (!device.name.isEmpty())
            ports.append({int(i), device.name + tq3::ports::directionMarker(direction), device.key,
                          device.identity});
    }
    return ports;
}

QString WinIMIDIPortAccessor::ownPortName(int index, bool direction)
{
    QString fullName;
    if (index < 0 ||
        tq3midiGetDevOwnPort(direction ? TRUE : FALSE, UINT(index), nullptr, &fullName) !=
            MMSYSERR_NOERROR)
        return QString();
    return fullName;
}

WinIMIDIPortAccessor::~WinIMIDIPortAccessor()
{
    // Calls the layer directly, because removePort() would change m_ownPorts during this loop and
    // refresh after every port.
    for (const OwnPort& port : m_ownPorts)
        tq3midiRemovePort(port.layerId);
}

QUuid WinIMIDIPortAccessor::createPort(const QString& name, bool direction, QString* error)
{
    // Every failure returns a null UUID, with the reason stored if the caller gave a place for it;
    // success leaves `*error` untouched.
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return QUuid();
    };
    const QString kind = direction ? QStringLiteral("output") : QStringLiteral("input");
    if (name.isEmpty())
        return fail(QStringLiteral("a port of our own needs a name"));
    UINT layerId = 0;
    QString fullName;
    const MMRESULT made =
        tq3midiCreatePort(name, direction ? TRUE : FALSE, &layerId, &fullName);
    switch (made) {
    case MMSYSERR_NOERROR:
        break;
    case MMSYSERR_INVALPARAM:
        // Both texts go in with one arg() call, so a "%2" inside the port's name is not taken for
        // a placeholder.
        return fail(QStringLiteral("the MIDI system does not take \"%1\" as the name of an %2 "
                                   "port (too long, or with a character it does not allow)")
                        .arg(name, kind));
    case MMSYSERR_NOTSUPPORTED:
        if (QLatin1String(tq3midiBackendName()) == QLatin1String("winmm"))
            return fail(QStringLiteral("Windows' MIDI system (WinMM) has no ports that other "
                                       "applications connect to"));
        return fail(QStringLiteral("the MIDI backend \"%1\" has no ports that other "
                                   "applications connect to")
                        .arg(QString::fromUtf8(tq3midiBackendName())));
    case MMSYSERR_NODRIVER: {
        const QString why = QString::fromUtf8(tq3midiBackendError());
        return fail(why.isEmpty() ? QStringLiteral("no MIDI system to make the port in") : why);
    }
    case MMSYSERR_ALLOCATED:
        return fail(QStringLiteral("this application has an %1 port called \"%2\" already")
                        .arg(kind, name));
    case MMSYSERR_NOMEM:
        return fail(QStringLiteral("out of memory for the %1 port \"%2\"").arg(kind, name));
    case MMSYSERR_NOTENABLED:
        return fail(QStringLiteral("the MIDI system does not let us make the %1 port \"%2\"")
                        .arg(kind, name));
    default:
        return fail(QStringLiteral("the MIDI system would not make the %1 port \"%2\" (error %3)")
                        .arg(kind, name)
                        .arg(made));
    }
    // The UUID comes from the full name that the layer reported, not from the `name` asked for.
    const QUuid id = ownPortIdentity(fullName, direction);
    // Noted before the refresh, so that removePort() below can find the port if the listing lacks
    // it.
    m_ownPorts.append(OwnPort{layerId, id});
    refresh();
    if (!plugs(direction).contains(id)) {
        // Made but not listed (the MIDI system went away meanwhile): of no use to anyone.
        removePort(id);
        return fail(QStringLiteral("the %1 port \"%2\" was made but is not listed").arg(kind, name));
    }
    return id;
}

bool WinIMIDIPortAccessor::removePort(const QUuid& id)
{
    for (qsizetype k = 0; k < m_ownPorts.size(); ++k) {
        if (m_ownPorts.at(k).id != id)
            continue;
        // Copied out first, as removeAt() destroys the entry. The entry goes even if the layer
        // then refuses, so a second call with this UUID returns false.
        const unsigned layerId = m_ownPorts.at(k).layerId;
        m_ownPorts.removeAt(k);
        const bool removed = tq3midiRemovePort(layerId) == MMSYSERR_NOERROR;
        refresh();
        return removed;
    }
    return false;
}

// Gives -1 for a UUID that is not in m_ownPorts, a failed query or a count too large for int; 0
// means a port with no connections.
int WinIMIDIPortAccessor::portConnections(const QUuid& id) const
{
    for (const OwnPort& port : m_ownPorts) {
        UINT count = 0;
        if (port.id == id)
            return tq3midiGetPortConnections(port.layerId, &count) == MMSYSERR_NOERROR &&
                           count <= UINT(INT_MAX)
                       ? int(count)
                       : -1;
    }
    return -1;
}
