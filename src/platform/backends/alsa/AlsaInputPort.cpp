/*
 * Ties one open input to two shared objects: the sequencer, told which input by its local port
 * number, switches delivery over and closes it, while the queue holds what waits to be pumped.
 */
#include "platform/backends/alsa/AlsaInputPort_p.h"

#include "platform/backends/alsa/AlsaInputQueue_p.h"
#include "platform/backends/alsa/AlsaSequencer_p.h"

using namespace tq3::win;

namespace tq3::backend {

AlsaInputPort::AlsaInputPort(std::shared_ptr<AlsaSequencer> sequencer, int localPort,
                             std::shared_ptr<AlsaInputQueue> queue, const void* own)
    : m_sequencer(std::move(sequencer)), m_localPort(localPort), m_queue(std::move(queue)),
      m_own(own)
{
}

AlsaInputPort::~AlsaInputPort()
{
    m_sequencer->closeInput(m_localPort, m_own);
}

bool AlsaInputPort::deliverOnPump(PumpNotify notify, void* context)
{
    return m_sequencer->deliverOnPump(m_localPort, m_own, notify, context);
}

bool AlsaInputPort::pump(std::size_t bytes)
{
    // Bypasses the sequencer: the queue calls the sink on the thread that pumps.
    return m_queue->pump(bytes);
}

int AlsaInputPort::notifyingProcessor() const
{
    return m_sequencer->inputProcessor();
}

} // namespace tq3::backend
