#pragma once
// Counts arrivals on a receiving thread and lets a sending thread wait for a count without
// spinning (a spinning sender would take a core from the threads it waits for, and its time
// would count as theirs). The receiver takes the lock only when the count reaches what the
// sender waits for.

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>

namespace tq3bench {

class Gate
{
public:
    // Receiver side, once per arrival (or once for `n` of them).
    void arrived(long n = 1)
    {
        n = m_count.fetch_add(n) + n;
        if (n >= m_wakeAt.load()) {
            std::lock_guard lock(m_mutex);
            m_wake.notify_all();
        }
    }

    long count() const { return m_count.load(); }
    void reset() { m_count.store(0); }

    // Waits until `target` have arrived; false once nothing has arrived for `stall` seconds.
    bool await(long target, double stall)
    {
        using Clock = std::chrono::steady_clock;
        const auto patience =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(stall));
        long last = count();
        auto progress = Clock::now();
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wakeAt.store(target);
            const long n = count();
            if (n >= target) {
                m_wakeAt.store(LONG_MAX);
                return true;
            }
            const auto now = Clock::now();
            if (n != last) {
                last = n;
                progress = now;
            } else if (now - progress > patience) {
                m_wakeAt.store(LONG_MAX);
                return false;
            }
            m_wake.wait_for(lock, std::chrono::milliseconds(20));
        }
    }

private:
    std::atomic<long> m_count{0};
    std::atomic<long> m_wakeAt{LONG_MAX};
    std::mutex m_mutex;
    std::condition_variable m_wake;
};

} // namespace tq3bench
