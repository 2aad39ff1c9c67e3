#pragma once
// Factories of the backends that this build has. Each returns null and says why in *error
// when its backend cannot start (no sequencer device, no server, ...).

#include "platform/backends/MidiBackend.h"

#include <QString>
#include <memory>

namespace tq3::backend {

std::unique_ptr<IBackend> createVirtualBackend(QString* error);
#ifdef TQ3_HAVE_ALSA
std::unique_ptr<IBackend> createAlsaBackend(QString* error);
#endif
#ifdef TQ3_HAVE_JACK
std::unique_ptr<IBackend> createJackBackend(QString* error);
#endif

} // namespace tq3::backend
