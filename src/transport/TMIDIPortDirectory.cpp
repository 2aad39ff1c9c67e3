// The port directory queries of TMIDITransport: they only read an accessor's maps.

#include "transport/TMIDITransport.h"

#include "ports/IMIDIPortAccessor.h"
#include "ports/PortEntryText_p.h"
#include "transport/TMIDIPortInfo.h"
#include "utilities/CreateOLEString.h"
#include "utilities/GuidConversion.h"
#include "win32api/Win32Api_p.h"

#include <QList>

#include <algorithm>

namespace {

struct SortedEntry
{
    QString key;
    TSystemMIDIMap::const_iterator entry;
};

// Hands the records back to the allocator when the list cannot be completed.
void discard(TMIDIPortInfo* ports, int filled)
{
    for (int i = 0; i < filled; ++i)
        CoTaskMemFree(ports[i].name);
    CoTaskMemFree(ports);
}

int portNumberIn(const TSystemMIDIMap& map, const QUuid& uuid)
{
    const auto it = map.find(uuid);
    return it == map.end() ? 0 : tq3::ports::entryPortNumber(it.value());
}

} // namespace

void TMIDITransport::MIDIPorts(IMIDIPortAccessor* accessor, bool direction, void* list)
{
    auto* out = static_cast<TMIDIPortInfoList*>(list);
    if (!out || out->ports || !accessor)
        return;

    const TSystemMIDIMap& map = accessor->plugs(direction);
    // The records are written from the map, so the map decides how many there are.
    const int count = int(map.count());
    out->count = count;
    if (count == 0) {
        out->ports = nullptr;
        return;
    }
    auto* ports = static_cast<TMIDIPortInfo*>(CoTaskMemAlloc(sizeof(TMIDIPortInfo) * count));
    if (!ports) {
        out->count = 0;
        out->ports = nullptr;
        return;
    }

    // Ordered by entry text as text, the UUID breaking ties: callers have always seen
    // port 10 before port 1.
    QList<SortedEntry> sorted;
    sorted.reserve(count);
    for (auto it = map.begin(); it != map.end(); ++it)
        sorted.append({it.value() + QStringLiteral("<;>") + it.key().toString(), it});
    std::sort(sorted.begin(), sorted.end(),
              [](const SortedEntry& a, const SortedEntry& b) { return a.key < b.key; });

    for (int i = 0; i < count; ++i) {
        const QString& entryText = sorted.at(i).entry.value();
        TMIDIPortInfo& port = ports[i];
        port.portNumber = tq3::ports::entryPortNumber(entryText);
        port.uuid = guidFromUuid(sorted.at(i).entry.key());
        port.name = CreateOLEString(tq3::ports::entryPortName(entryText));
        if (!port.name) {
            // A record without its name would pass for a complete list.
            discard(ports, i);
            out->count = 0;
            out->ports = nullptr;
            return;
        }
    }
    out->ports = ports;
}

QString TMIDITransport::friendlyName(const QUuid& uuid) const
{
    if (const IMIDIPortAccessor* ports = accessor()) {
        for (const bool direction : {true, false}) {
            const TSystemMIDIMap& map = ports->plugs(direction);
            const auto it = map.find(uuid);
            if (it == map.end())
                continue;
            QString name = tq3::ports::entryPortName(it.value());
            name.remove(tq3::ports::kInputMarker);
            name.remove(tq3::ports::kOutputMarker);
            if (!name.isEmpty())
                return name;
            break;
        }
    }
    return uuid.toString();
}

int TMIDITransport::getInpDescriptorPort(const QUuid& uuid) const
{
    const IMIDIPortAccessor* ports = accessor();
    return ports ? portNumberIn(ports->plugs(false), uuid) : 0;
}

int TMIDITransport::getOutDescriptorPort(const QUuid& uuid) const
{
    const IMIDIPortAccessor* ports = accessor();
    return ports ? portNumberIn(ports->plugs(true), uuid) : 0;
}
