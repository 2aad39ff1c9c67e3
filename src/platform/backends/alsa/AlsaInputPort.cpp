#include "platform/backends/alsa/AlsaInputPort_p.h"

#include "platform/backends/alsa/AlsaSequencer_p.h"

using namespace tq3::win;

namespace tq3::backend {

AlsaInputPort::AlsaInputPort(std::shared_ptr<AlsaSequencer> sequencer, int localPort,
                             const void* own)
    : m_sequencer(std::move(sequencer)), m_localPort(localPort), m_own(own)
{
}

AlsaInputPort::~AlsaInputPort()
{
    m_sequencer->closeInput(m_localPort, m_own);
}

} // namespace tq3::backend
