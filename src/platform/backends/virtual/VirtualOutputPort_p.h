#pragma once
// An open virtual output: the sending end of a pair's cable, paced at the pair's rate.

#include "platform/backends/Backend_p.h"
#include "platform/backends/virtual/VirtualWorld_p.h"

#include <memory>
#include <mutex>

namespace tq3::virtualmidi::detail {

class VirtualOutputPort final : public tq3::backend::IOutputPort
{
public:
    explicit VirtualOutputPort(std::shared_ptr<PairState> pair) : m_pair(std::move(pair)) {}
    ~VirtualOutputPort() override
    {
        std::lock_guard lock(m_pair->mutex);
        m_pair->outputOpen = false;
    }

    unsigned send(const std::uint8_t* bytes, std::size_t length) override;
    // At once when the cable is unpaced and not held.
    bool trySend(const std::uint8_t* bytes, std::size_t length, unsigned* result) override;
    bool lost() const override { return m_pair->removed.load(); }
    // The pair's rate; an unpaced port as good as instantly.
    double bytesPerSecond() const override
    {
        const std::uint32_t rate = m_pair->rate.load();
        return rate == kUnlimited ? 1e8 : rate;
    }
    void cancel() override
    {
        std::lock_guard lock(m_pair->mutex);
        if (m_pair->sending)
            m_pair->cancel = true;
        m_pair->held = false; // a reset lets a held output go
        m_pair->changed.notify_all();
    }

private:
    // With the pair's lock held. `unpaced`: the caller found the cable unpaced and not held, so
    // nothing is waited for.
    unsigned sendLocked(std::unique_lock<std::mutex>& lock, const std::uint8_t* bytes,
                        std::size_t length, bool unpaced);
    unsigned sendGuarded(std::unique_lock<std::mutex>& lock, const std::uint8_t* bytes,
                         std::size_t length, bool unpaced);
    // Bytes reach the far end of the cable at `time` (with the pair's lock held).
    void arrive(const std::uint8_t* bytes, std::size_t length, std::int64_t time);

    std::shared_ptr<PairState> m_pair;
};

} // namespace tq3::virtualmidi::detail
