/*
 * Gathers the backend settings into one snapshot, from environment variables and a process-wide
 * client name. setClientName() stores that name under a lock and fromEnvironment() copies it under
 * the same lock, so a later change reaches only snapshots taken afterwards.
 */
#include "platform/backends/Settings_p.h"

#include <QCoreApplication>
#include <QtGlobal>

#include <mutex>

namespace tq3::platform {

namespace {
struct ClientName
{
    std::mutex mutex;
    QString name;
    bool explicitly = false;
};
ClientName& clientNameStore()
{
    // Built on first use, so it is ready even for a call made during static initialisation.
    static ClientName store;
    return store;
}
} // namespace

void setClientName(const QString& name, bool explicitly)
{
    ClientName& store = clientNameStore();
    std::lock_guard lock(store.mutex);
    if (store.explicitly && !explicitly)
        return;
    store.name = name;
    // An explicit empty name clears the flag, so a later default is accepted again.
    store.explicitly = explicitly && !name.isEmpty();
}

Settings Settings::fromEnvironment()
{
    Settings s;
    s.midiBackend = qgetenv("TQ3_MIDI_BACKEND");
    s.virtualPortsSet = qEnvironmentVariableIsSet("TQ3_VIRTUAL_PORTS");
    s.virtualPorts = qEnvironmentVariable("TQ3_VIRTUAL_PORTS");
    s.alsaClientName = qEnvironmentVariable("TQ3_ALSA_CLIENT_NAME");
    bool number = false;
    const int pool = qEnvironmentVariableIntValue("TQ3_ALSA_INPUT_POOL", &number);
    // 1 and 2000 are kept; 0, 2001 and text that is no number all become 0.
    s.alsaInputPool = number && pool >= 1 && pool <= 2000 ? pool : 0;
    s.jackClientName = qgetenv("TQ3_JACK_CLIENT_NAME");
    s.jackServerName = qEnvironmentVariable("JACK_DEFAULT_SERVER");
    {
        ClientName& store = clientNameStore();
        std::lock_guard lock(store.mutex);
        s.clientName = store.name;
    }
    // Qt's own falls back to the program's file name.
    if (s.clientName.isEmpty())
        s.clientName = QCoreApplication::applicationName();
    return s;
}

} // namespace tq3::platform
