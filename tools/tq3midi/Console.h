#pragma once
// The terminal side of the tool: output streams, Ctrl+C, and the progress bar.

#include <QString>

namespace tq3midi {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitInterrupted = 130; // the shell's value for a command ended by Ctrl+C

// stdout, as UTF-8, written at once by a thread of its own, so that a reader that stops taking
// it (a pipe nobody reads) never holds up the tool's signals and time-outs: what it has not
// taken waits in a bounded buffer, and while that is full printOut waits, until a signal or
// the stall limit. Once the reader has gone (the other end of a pipe closed), nothing more is
// written and outputClosed() is true; a write that fails otherwise (a full disk, a closed
// stdout) ends the command too, and finishOutput() makes it a failure.
void printOut(const QString& text);
bool outputClosed();
// A write to stdout failed, or its reader took nothing for the stall limit.
bool outputFailed();
// How long printOut waits for a reader that takes nothing before it gives the output up
// (0: until a signal).
void setOutputStallLimit(int milliseconds);
// At the end: waits for the output to go out while the reader takes it (giving up once it has
// taken nothing for the stall limit, or 2 s at the least), and turns a failed write into a
// one-line message and the failure status; else returns `status`.
int finishOutput(int status);
void printErr(const QString& text); // stderr, as UTF-8
// Prints "tq3midi: <message>" on stderr and gives the failure exit status.
int fail(const QString& message);

// Ctrl+C (and SIGTERM, and SIGHUP: a closed terminal) ask the running command to end; a second Ctrl+C ends the tool at once.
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
