/*
 * Keeps one snapshot of ports and names per direction, index 0 for inputs and 1 for outputs, and
 * resolves device numbers against it. Listing replaces the snapshot under the mutex; opening
 * copies one entry out, then calls the sequencer with the mutex released.
 */
#include "platform/backends/alsa/TAlsaBackend_p.h"

#include "platform/backends/Backends_p.h"
#include "platform/backends/alsa/TAlsaSequencer_p.h"
#include "platform/winmm/winmm.h"

namespace tq3::backend {

std::unique_ptr<IBackend> createAlsaBackend(QString* error)
{
    std::shared_ptr<TAlsaSequencer> sequencer = TAlsaSequencer::instance(error);
    if (!sequencer)
        return nullptr;
    return std::make_unique<TAlsaBackend>(std::move(sequencer));
}

TAlsaBackend::TAlsaBackend(std::shared_ptr<TAlsaSequencer> sequencer)
    : sequencer_(std::move(sequencer))
{
}

TAlsaBackend::~TAlsaBackend() = default;

QStringList TAlsaBackend::list(bool output)
{
    QList<TAlsaPort> devices =
        TAlsaPortList::devices(sequencer_->ports(), sequencer_->clientId(), output);
    QStringList names = TAlsaPortList::names(devices);
    std::lock_guard lock(mutex_);
    // Set even when no device was found, so an empty listing also counts and device() does not
    // list again.
    listed_[output] = true;
    devices_[output] = std::move(devices);
    names_[output] = names;
    return names;
}

bool TAlsaBackend::device(bool output, int index, TAlsaPort* port, QString* name)
{
    bool listed;
    {
        // This lock must end before list() runs: list() takes the same non-recursive mutex and
        // would deadlock.
        std::lock_guard lock(mutex_);
        listed = listed_[output];
    }
    if (!listed)
        list(output);
    std::lock_guard lock(mutex_);
    // With two devices listed, 0 and 1 pass; -1 and 2 fail, which the open calls report as
    // MMSYSERR_BADDEVICEID.
    if (index < 0 || index >= devices_[output].size())
        return false;
    *port = devices_[output].at(index);
    *name = names_[output].at(index);
    return true;
}

unsigned TAlsaBackend::openInput(int index, IInputSink* sink, std::unique_ptr<IInputPort>* port)
{
    TAlsaPort source;
    QString name;
    if (!device(false, index, &source, &name))
        return MMSYSERR_BADDEVICEID;
    return sequencer_->openInput(source, name, sink, port);
}

unsigned TAlsaBackend::openOutput(int index, std::unique_ptr<IOutputPort>* port)
{
    TAlsaPort dest;
    QString name;
    if (!device(true, index, &dest, &name))
        return MMSYSERR_BADDEVICEID;
    return sequencer_->openOutput(dest, name, port);
}

} // namespace tq3::backend
