/*
 * Holds the build's backend factories in one static array, handed out whole or searched by name,
 * and supplies the default device listing made from a backend's name lists.
 */
#include "platform/backends/BackendTable_p.h"

#include <cstring>

namespace tq3::backend {

namespace {

// The last row depends on no build flag, so the array is never empty.
constexpr BackendEntry kBackends[] = {
#ifdef TQ3_HAVE_ALSA
    {"alsa", &createAlsaBackend, true},
#endif
#ifdef TQ3_HAVE_JACK
    {"jack", &createJackBackend, true},
#endif
    // Simulated ports: an application must never offer them to its users unasked.
    {"virtual", &createVirtualBackend, false},
};

} // namespace

std::span<const BackendEntry> backendTable()
{
    return kBackends;
}

const BackendEntry* findBackend(const char* name)
{
    // The match is exact and case-sensitive, and `name` must not be null.
    for (const BackendEntry& entry : kBackends)
        if (std::strcmp(entry.name, name) == 0)
            return &entry;
    return nullptr;
}

} // namespace tq3::backend

namespace tq3::backend {

QList<DeviceInfo> IBackend::devices(bool output)
{
    QList<DeviceInfo> list;
    // Equal names get equal keys here.
    for (const QString& name : output ? outputNames() : inputNames())
        list.append(DeviceInfo{name, name, QString()});
    return list;
}

} // namespace tq3::backend
