#pragma once
// The stop flag of a run, and the wait of a thread that must not return before the run has
// wound up: the console's close event, after whose handler the system ends the process.

#include <chrono>

namespace tq3midi {

enum class StopEvent {
    Interrupt, // Ctrl+C, Ctrl+Break, SIGTERM: the command winds up, the tool goes on until then
    Close,     // the console window closes: the process ends when the handler returns
};

// Long enough to commit a received file and close the devices, short of the five seconds after
// which the system ends a process that holds up the close of its console.
inline constexpr std::chrono::milliseconds kCloseWait{4000};

// Sets the stop flag, from any thread. For an interrupt it returns at once: false for the second
// one, which is to end the tool without waiting for the command. For a close it returns once
// finished() has been called, or after `closeWait`.
bool requestStop(StopEvent event, std::chrono::milliseconds closeWait = kCloseWait);
bool stopRequested();
// The command has wound up (its file committed, its devices closed).
void finished();

} // namespace tq3midi
