#pragma once
// An open ALSA input: a port of our client subscribed to the device. The sequencer's input thread
// delivers what arrives on it; closing it unsubscribes and deletes the port.

#include "platform/backends/Backend_p.h"

#include <memory>

namespace tq3::backend {

class AlsaSequencer;

class AlsaInputPort final : public IInputPort
{
public:
    // `own`: the route of one of our own ports (which closing leaves), else null.
    AlsaInputPort(std::shared_ptr<AlsaSequencer> sequencer, int localPort,
                  const void* own = nullptr);
    ~AlsaInputPort() override;

private:
    std::shared_ptr<AlsaSequencer> m_sequencer;
    int m_localPort;
    const void* m_own;
};

} // namespace tq3::backend
