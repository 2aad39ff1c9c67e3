#include "platform/backends/virtual/VirtualBackend_p.h"

#include "platform/backends/BackendTable_p.h"
#include "platform/backends/Results_p.h"
#include "platform/backends/virtual/VirtualInputPort_p.h"
#include "platform/backends/virtual/VirtualOutputPort_p.h"

#include <system_error>

using namespace tq3::win;

namespace tq3::virtualmidi::detail {

void VirtualBackend::setListener(tq3::backend::IBackendListener* listener)
{
    world().listener.store(listener);
}

unsigned VirtualBackend::openInput(int index, tq3::backend::IInputSink* sink,
                                   std::unique_ptr<tq3::backend::IInputPort>* port)
{
    World& w = world();
    std::lock_guard worldLock(w.mutex);
    const std::shared_ptr<PairState> pair = w.inputPair(index);
    if (!pair)
        return MMSYSERR_BADDEVICEID;
    std::lock_guard lock(pair->mutex);
    if (pair->input)
        return MMSYSERR_ALLOCATED;
    auto core = std::make_shared<InputCore>(sink, pair.get());
    // Made before the input starts: out of memory afterwards, a started input that no port
    // owns would keep the pair taken and its thread running for good.
    auto made = std::make_unique<VirtualInputPort>(pair, core);
    try {
        core->start();
    } catch (const std::system_error&) {
        return MMSYSERR_NOMEM;
    }
    pair->input = core;
    made->takeOver();
    *port = std::move(made);
    return MMSYSERR_NOERROR;
}

unsigned VirtualBackend::openOutput(int index, std::unique_ptr<tq3::backend::IOutputPort>* port)
{
    World& w = world();
    std::lock_guard worldLock(w.mutex);
    const std::shared_ptr<PairState> pair = w.outputPair(index);
    if (!pair)
        return MMSYSERR_BADDEVICEID;
    std::lock_guard lock(pair->mutex);
    if (pair->outputOpen)
        return MMSYSERR_ALLOCATED;
    // Made first: out of memory, the pair must not stay taken by a port that is not there.
    auto made = std::make_unique<VirtualOutputPort>(pair);
    pair->outputOpen = true;
    *port = std::move(made);
    return MMSYSERR_NOERROR;
}

QStringList VirtualBackend::names(bool inputs)
{
    World& w = world();
    std::lock_guard lock(w.mutex);
    QStringList list;
    for (const auto& p : w.pairs)
        if (inputs ? p->config.hasInput : p->config.hasOutput)
            list << p->config.name;
    return list;
}

} // namespace tq3::virtualmidi::detail

namespace tq3::backend {

std::unique_ptr<IBackend> createVirtualBackend(const platform::Settings&, QString* error)
{
    auto& w = tq3::virtualmidi::detail::world();
    {
        std::lock_guard lock(w.mutex);
        if (!w.configError.isEmpty()) {
            if (error)
                *error = w.configError;
            return nullptr;
        }
    }
    return std::make_unique<tq3::virtualmidi::detail::VirtualBackend>();
}

} // namespace tq3::backend
