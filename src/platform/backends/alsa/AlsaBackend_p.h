#pragma once
// The ALSA sequencer under the backend interface: the devices are other clients' MIDI ports,
// numbered and named by AlsaPortList, opened through the process's one sequencer client.

#include "platform/backends/Backend_p.h"
#include "platform/backends/alsa/AlsaPortList_p.h"

#include <memory>
#include <mutex>

namespace tq3::backend {

class AlsaSequencer;

class AlsaBackend final : public IBackend
{
public:
    explicit AlsaBackend(std::shared_ptr<AlsaSequencer> sequencer);
    ~AlsaBackend() override;

    const char* name() const override { return "alsa"; }
    // Each call lists the devices afresh; an open asks for the index of the latest listing
    // (listing first if there was none), so it opens the device that the caller saw there.
    QStringList inputNames() override { return list(false); }
    QStringList outputNames() override { return list(true); }
    unsigned openInput(int index, IInputSink* sink, std::unique_ptr<IInputPort>* port) override;
    unsigned openOutput(int index, std::unique_ptr<IOutputPort>* port) override;
    void setListener(IBackendListener* listener) override;

    const std::shared_ptr<AlsaSequencer>& sequencer() const { return m_sequencer; }

private:
    QStringList list(bool output);
    bool device(bool output, int index, AlsaPort* port, QString* name);

    std::shared_ptr<AlsaSequencer> m_sequencer;
    std::mutex m_mutex;
    bool m_listed[2] = {false, false};
    QList<AlsaPort> m_devices[2];
    QStringList m_names[2];
};

} // namespace tq3::backend
