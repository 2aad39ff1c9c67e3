#pragma once
// A counting semaphore for tests that hand a thread over step by step. std::counting_semaphore
// of MinGW-w64's libstdc++ 12 (which has no futex and waits through a shared proxy) can miss a
// release under load and sleep for good, which hung the Windows tests now and then.

#include <condition_variable>
#include <mutex>

class TestSemaphore
{
public:
    explicit TestSemaphore(int count = 0) : m_count(count) {}

    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_count;
        }
        m_changed.notify_one();
    }
    void acquire()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_count > 0; });
        --m_count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count;
};
