#include "platform/backends/virtual/VirtualInputPort_p.h"

#include <mutex>

using namespace tq3::win;

namespace tq3::virtualmidi::detail {

VirtualInputPort::~VirtualInputPort()
{
    if (!m_live)
        return; // never had the pair's input
    {
        std::lock_guard lock(m_pair->mutex);
        m_pair->input.reset(); // nothing more is pushed
    }
    m_core->stop();
}

} // namespace tq3::virtualmidi::detail
