#include "ports/WinIMIDIPortAccessor_p.h"

#include "win32api/Extensions_p.h"
#include "ports/PortEntryText_p.h"
#include "utilities/CreateOLEString.h"
#include "win32api/Win32Api_p.h"

#include <climits>
#include <cstddef>
#include <cstring>

namespace {

// The name field holds at most 31 units and a NUL; a driver that leaves no NUL in it must not
// make us read past its end. The caps structures are packed, so the field is copied out
// rather than read in place.
template <typename Caps> QString deviceName(const Caps& caps)
{
    constexpr std::size_t units = sizeof caps.szPname / sizeof(WCHAR);
    WCHAR field[units];
    std::memcpy(field, reinterpret_cast<const char*>(&caps) + offsetof(Caps, szPname),
                sizeof field);
    std::size_t length = 0;
    while (length < units && field[length] != 0)
        ++length;
    return fromOLEString(field, qsizetype(length));
}

} // namespace

QString WinIMIDIPortAccessor::systemPortName(int index, bool direction)
{
    QString name;
    if (index < 0)
        return name;
    const auto device = static_cast<UINT_PTR>(index);
    if (direction) {
        MIDIOUTCAPSW caps{};
        if (midiOutGetDevCapsW(device, &caps, sizeof caps) == MMSYSERR_NOERROR)
            name = deviceName(caps);
    } else {
        MIDIINCAPSW caps{};
        if (midiInGetDevCapsW(device, &caps, sizeof caps) == MMSYSERR_NOERROR)
            name = deviceName(caps);
    }
    if (!name.isEmpty())
        name += tq3::ports::directionMarker(direction);
    return name;
}

int WinIMIDIPortAccessor::numberOfSystemPorts(bool direction)
{
    const UINT count = direction ? midiOutGetNumDevs() : midiInGetNumDevs();
    return count > UINT(INT_MAX) ? INT_MAX : int(count);
}

QList<UniIMIDIPortAccessor::SystemPort> WinIMIDIPortAccessor::systemPorts(bool direction)
{
    QList<TQ3MIDIDEVICE> devices;
    if (tq3midiGetDevices(direction ? TRUE : FALSE, &devices) != MMSYSERR_NOERROR)
        return UniIMIDIPortAccessor::systemPorts(direction);
    QList<SystemPort> ports;
    for (qsizetype i = 0; i < devices.size(); ++i) {
        const TQ3MIDIDEVICE& device = devices.at(i);
        if (!device.name.isEmpty())
            ports.append({int(i), device.name + tq3::ports::directionMarker(direction), device.key,
                          device.identity});
    }
    return ports;
}
