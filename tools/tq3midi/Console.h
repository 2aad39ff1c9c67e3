#pragma once
// The terminal side of the tool: output streams, Ctrl+C, and the progress bar.

#include <QString>

namespace tq3midi {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitInterrupted = 130; // the shell's value for a command ended by Ctrl+C

// stdout, as UTF-8, flushed so that pipes see it at once. Once the reader has gone (the other
// end of a pipe closed), nothing more is written and outputClosed() is true.
void printOut(const QString& text);
bool outputClosed();
void printErr(const QString& text); // stderr, as UTF-8
// Prints "tq3midi: <message>" on stderr and gives the failure exit status.
int fail(const QString& message);

// Ctrl+C (and SIGTERM) ask the running command to end; a second Ctrl+C ends the tool at once.
// A closed stdout ends it the same way, instead of killing it with SIGPIPE halfway. Call it
// first thing, before any thread starts.
void installInterruptHandler();
bool interrupted();

// A progress bar on stderr, drawn only when stderr is a terminal.
class ProgressBar
{
public:
    ProgressBar();
    ~ProgressBar();
    bool enabled() const { return m_enabled; }
    void show(qint64 done, qint64 total, double seconds);
    // For a message of unknown length that is still arriving: how much of it is in.
    void showCount(qint64 done, double seconds);
    // Takes the bar off the line, so that other output can follow.
    void clear();

private:
    bool m_enabled;
    bool m_visible = false;
};

} // namespace tq3midi
