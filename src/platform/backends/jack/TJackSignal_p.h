#pragma once
// A wake-up that JACK's real-time thread may give: posting a POSIX semaphore neither blocks nor
// allocates nor takes a lock. Waiters always re-check their condition, so extra posts are
// harmless and a wait may end early.

#include <semaphore.h>

#include <cerrno>
#include <ctime>

namespace tq3::backend {

class TJackSignal
{
public:
    TJackSignal() { sem_init(&semaphore_, 0, 0); }
    ~TJackSignal() { sem_destroy(&semaphore_); }
    TJackSignal(const TJackSignal&) = delete;
    TJackSignal& operator=(const TJackSignal&) = delete;

    void post() { sem_post(&semaphore_); }

    // Waits for a post.
    void wait()
    {
        while (sem_wait(&semaphore_) != 0 && errno == EINTR) {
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
        while (sem_clockwait(&semaphore_, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
        }
    }

private:
    sem_t semaphore_;
};

} // namespace tq3::backend
