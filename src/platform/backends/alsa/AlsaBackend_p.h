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
    QStringList inputNames() override;
    QStringList outputNames() override;
    // Keyed on client and port name; a USB card's ports carry the card's identity from sysfs.
    QList<DeviceInfo> devices(bool output) override;
    unsigned openInput(int index, IInputSink* sink, std::unique_ptr<IInputPort>* port) override;
    unsigned openOutput(int index, std::unique_ptr<IOutputPort>* port) override;
    void setListener(IBackendListener* listener) override;
    // Ports of our client that others subscribe to, listed after the devices as "client:port".
    unsigned createPort(const QString& name, bool output, int* id, QString* fullName) override;
    unsigned removePort(int id) override;
    int ownPortAt(bool output, int index, QString* fullName) override;
    unsigned portConnections(int id, unsigned* count) override;

    const std::shared_ptr<AlsaSequencer>& sequencer() const { return m_sequencer; }

private:
    QList<DeviceInfo> list(bool output);
    bool device(bool output, int index, AlsaPort* port, QString* name);

    std::shared_ptr<AlsaSequencer> m_sequencer;
    std::mutex m_mutex;
    bool m_listed[2] = {false, false};
    QList<AlsaPort> m_devices[2];
    QStringList m_names[2];
};

} // namespace tq3::backend
