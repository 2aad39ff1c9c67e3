#pragma once
// An open ALSA input: a port of our client subscribed to the device. The sequencer's input thread
// delivers what arrives on it, or, once pumped, puts it in the input's queue and wakes the thread
// that pumps; closing it unsubscribes and deletes the port.

#include "platform/backends/Backend_p.h"

#include <memory>

namespace tq3::backend {

class AlsaInputQueue;
class AlsaSequencer;

class AlsaInputPort final : public IInputPort
{
public:
    // `own`: the route of one of our own ports (which closing leaves), else null.
    AlsaInputPort(std::shared_ptr<AlsaSequencer> sequencer, int localPort,
                  std::shared_ptr<AlsaInputQueue> queue, const void* own = nullptr);
    ~AlsaInputPort() override;

    bool deliverOnPump(PumpNotify notify, void* context) override;
    bool pump(std::size_t bytes) override;
    int notifyingProcessor() const override;
    // The sequencer's input thread runs real-time where the process may; the pumping thread
    // stays below it, so that it preempts the pumping thread (held on its processor) whenever
    // events arrive, and the kernel's pool is emptied in time.
    bool notifiesFromRealTime() const override { return false; }

private:
    std::shared_ptr<AlsaSequencer> m_sequencer;
    int m_localPort;
    std::shared_ptr<AlsaInputQueue> m_queue;
    const void* m_own;
};

} // namespace tq3::backend
