#pragma once
// A wake-up that JACK's real-time thread may give: posting a POSIX semaphore neither blocks nor
// allocates nor takes a lock. Waiters always re-check their condition, so extra posts are
// harmless and a wait may end early.

#include <semaphore.h>

#include <cerrno>
#include <ctime>

namespace tq3::backend {

class JackSignal
{
public:
    JackSignal() { sem_init(&m_semaphore, 0, 0); }
    ~JackSignal() { sem_destroy(&m_semaphore); }
    JackSignal(const JackSignal&) = delete;
    JackSignal& operator=(const JackSignal&) = delete;

    void post() { sem_post(&m_semaphore); }

    // Waits for a post.
    void wait()
    {
        while (sem_wait(&m_semaphore) != 0 && errno == EINTR) {
        }
    }

    // Waits for a post or until `milliseconds` have passed.
    void wait(int milliseconds)
    {
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
        until.tv_sec += milliseconds / 1000 + until.tv_nsec / 1000000000L;
        until.tv_nsec %= 1000000000L;
        while (sem_clockwait(&m_semaphore, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
        }
    }

private:
    sem_t m_semaphore;
};

} // namespace tq3::backend
