#pragma once
// The ALSA sequencer under the backend interface: the devices are other clients' MIDI ports,
// numbered and named by TAlsaPortList, opened through the process's one sequencer client.

#include "platform/backends/MidiBackend.h"
#include "platform/backends/alsa/TAlsaPortList_p.h"

#include <memory>
#include <mutex>

namespace tq3::backend {

class TAlsaSequencer;

class TAlsaBackend final : public IBackend
{
public:
    explicit TAlsaBackend(std::shared_ptr<TAlsaSequencer> sequencer);
    ~TAlsaBackend() override;

    const char* name() const override { return "alsa"; }
    // Each call lists the devices afresh; an open asks for the index of the latest listing
    // (listing first if there was none), so it opens the device that the caller saw there.
    QStringList inputNames() override { return list(false); }
    QStringList outputNames() override { return list(true); }
    unsigned openInput(int index, IInputSink* sink, std::unique_ptr<IInputPort>* port) override;
    unsigned openOutput(int index, std::unique_ptr<IOutputPort>* port) override;

    const std::shared_ptr<TAlsaSequencer>& sequencer() const { return sequencer_; }

private:
    QStringList list(bool output);
    bool device(bool output, int index, TAlsaPort* port, QString* name);

    std::shared_ptr<TAlsaSequencer> sequencer_;
    std::mutex mutex_;
    bool listed_[2] = {false, false};
    QList<TAlsaPort> devices_[2];
    QStringList names_[2];
};

} // namespace tq3::backend
