#pragma once
// An open virtual input: it owns its pair's input from open to close.

#include "platform/backends/Backend_p.h"
#include "platform/backends/virtual/VirtualWorld_p.h"

#include <memory>

namespace tq3::virtualmidi::detail {

class VirtualInputPort final : public tq3::backend::IInputPort
{
public:
    VirtualInputPort(std::shared_ptr<PairState> pair, std::shared_ptr<InputCore> core)
        : m_pair(std::move(pair)), m_core(std::move(core))
    {
    }
    ~VirtualInputPort() override;

    // From now on the pair's input is this port's to end.
    void takeOver() { m_live = true; }
    bool lost() const override { return m_pair->removed.load(); }

private:
    std::shared_ptr<PairState> m_pair;
    std::shared_ptr<InputCore> m_core;
    bool m_live = false;
};

} // namespace tq3::virtualmidi::detail
