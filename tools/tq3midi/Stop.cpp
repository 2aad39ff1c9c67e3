/*
 * Keeps a stop flag and a finished flag for the whole process under one mutex: requestStop() sets
 * the first, stopRequested() reads it, and finished() sets the second and wakes a waiting close.
 */
#include "Stop.h"

#include <condition_variable>
#include <mutex>

namespace tq3midi {

namespace {

struct StopState
{
    std::mutex mutex;
    std::condition_variable done;
    bool stopped = false;
    bool finished = false;
};

StopState& state()
{
    // Never destroyed: a handler thread may still wait on it while the process exits.
    static StopState* s = new StopState;
    return *s;
}

} // namespace

bool requestStop(StopEvent event, std::chrono::milliseconds closeWait)
{
    StopState& s = state();
    std::unique_lock lock(s.mutex);
    const bool again = s.stopped;
    s.stopped = true;
    if (event == StopEvent::Interrupt)
        return !again;
    // The wait gives up the mutex while it sleeps, so finished() can take it. If finished() came
    // first, this returns at once.
    s.done.wait_for(lock, closeWait, [&s] { return s.finished; });
    return true;
}

bool stopRequested()
{
    StopState& s = state();
    std::lock_guard lock(s.mutex);
    return s.stopped;
}

void finished()
{
    StopState& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.finished = true;
    }
    s.done.notify_all();
}

} // namespace tq3midi
