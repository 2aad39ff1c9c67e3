#pragma once
// The virtual backend: in-process port pairs, a loopback cable and a simulated synthesizer.

#include "platform/backends/Backend_p.h"

#include <memory>

namespace tq3::virtualmidi::detail {

class VirtualBackend final : public tq3::backend::IBackend
{
public:
    const char* name() const override { return "virtual"; }
    // Its delivery threads call the sink with no lock held.
    bool callbacksOnInputThreads() const override { return true; }
    void setListener(tq3::backend::IBackendListener* listener) override;
    QStringList inputNames() override { return names(true); }
    QStringList outputNames() override { return names(false); }

    unsigned openInput(int index, tq3::backend::IInputSink* sink,
                       std::unique_ptr<tq3::backend::IInputPort>* port) override;
    unsigned openOutput(int index, std::unique_ptr<tq3::backend::IOutputPort>* port) override;

private:
    static QStringList names(bool inputs);
};

} // namespace tq3::virtualmidi::detail
