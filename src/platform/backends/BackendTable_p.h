#pragma once
// The backends this build has, in the order the automatic choice tries them. Each factory
// returns null and says why in *error when its backend cannot start (no sequencer device, no
// server, ...).

#include "platform/backends/Backend_p.h"
#include "platform/backends/Settings_p.h"

#include <QString>
#include <memory>
#include <span>

namespace tq3::backend {

using BackendFactory = std::unique_ptr<IBackend> (*)(const platform::Settings& settings,
                                                     QString* error);

struct BackendEntry
{
    const char* name;
    BackendFactory create;
    // Tried by the automatic choice; a backend that is not is used only when named.
    bool automatic;
};

// Every backend of this build, automatic ones first in probe order.
std::span<const BackendEntry> backendTable();
// The entry of that name, or null.
const BackendEntry* findBackend(const char* name);

std::unique_ptr<IBackend> createVirtualBackend(const platform::Settings& settings, QString* error);
#ifdef TQ3_HAVE_ALSA
std::unique_ptr<IBackend> createAlsaBackend(const platform::Settings& settings, QString* error);
#endif
#ifdef TQ3_HAVE_JACK
std::unique_ptr<IBackend> createJackBackend(const platform::Settings& settings, QString* error);
#endif

} // namespace tq3::backend
