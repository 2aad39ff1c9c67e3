#include "Console.h"

#include "Progress.h"
#include "Stop.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace tq3midi {

namespace {

std::atomic<bool> g_outputClosed{false}; // the reader has gone
std::atomic<bool> g_outputEnded{false};  // closed, failed or given up: the command ends

using Clock = std::chrono::steady_clock;

// What printOut hands to the writer thread. Never destroyed: the thread may still be inside a
// write that a stuck reader holds when the process ends.
struct Output
{
    static constexpr qsizetype kBuffer = 1 << 20;
    static constexpr qsizetype kPiece = 64 * 1024;
    std::mutex mutex;
    std::condition_variable work; // to the writer
    std::condition_variable done; // from it
    QByteArray pending;
    qsizetype inFlight = 0;      // taken by the writer, not yet written
    Clock::time_point writingSince; // of the write under way
    int error = 0;               // errno of a failed write other than EPIPE
    bool gaveUp = false;         // the reader took nothing for the stall limit
    qint64 unwritten = 0;        // bytes dropped for a failed or given-up output
    std::chrono::milliseconds stallLimit{0};
    bool started = false;

    bool stalled(Clock::time_point now, std::chrono::milliseconds limit) const
    {
        return inFlight > 0 && limit.count() > 0 && now - writingSince >= limit;
    }
};

Output& output()
{
    static Output* out = new Output;
    return *out;
}

// Writes straight to the descriptor, never through stdio: nothing is left in a stdio buffer
// that the process's exit would then try to write into a reader that takes nothing.
long writeOut(const char* data, qsizetype size)
{
#ifdef _WIN32
    return _write(1, data, unsigned(size));
#else
    return long(::write(STDOUT_FILENO, data, size_t(size)));
#endif
}

void writeLoop()
{
    Output& o = output();
    std::unique_lock lock(o.mutex);
    for (;;) {
        o.work.wait(lock, [&] { return !o.pending.isEmpty(); });
        QByteArray chunk = o.pending.left(Output::kPiece);
        o.pending.remove(0, chunk.size());
        o.inFlight = chunk.size();
        o.writingSince = Clock::now();
        lock.unlock();
        qsizetype at = 0;
        int error = 0;
        while (at < chunk.size()) {
            const long n = writeOut(chunk.constData() + at, chunk.size() - at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                break;
            }
            at += n;
            std::lock_guard progress(o.mutex);
            o.inFlight = chunk.size() - at;
            o.writingSince = Clock::now();
        }
        lock.lock();
        o.inFlight = 0;
        if (error) {
            if (error == EPIPE) {
                g_outputClosed = true;
            } else {
                o.error = error;
                o.unwritten += chunk.size() - at + o.pending.size();
            }
            o.pending.clear();
            g_outputEnded = true;
        }
        o.done.notify_all();
    }
}

#ifdef _WIN32
int terminalWidth()
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
    return 80;
}

bool stderrIsTerminal()
{
    return _isatty(_fileno(stderr)) != 0;
}

// Runs on a thread that the system starts for the event.
BOOL WINAPI onConsoleEvent(DWORD event)
{
    if (event == CTRL_CLOSE_EVENT) {
        // The process ends as soon as this returns: the command gets a few seconds to commit
        // what it received and close its devices first.
        requestStop(StopEvent::Close);
        return TRUE;
    }
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    if (!requestStop(StopEvent::Interrupt)) // the second Ctrl+C does not wait for the command
        std::_Exit(kExitInterrupted);
    return TRUE;
}
#else
int terminalWidth()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

bool stderrIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}
#endif

} // namespace

void printOut(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    Output& o = output();
    std::unique_lock lock(o.mutex);
    if (!o.started) {
        o.started = true;
        std::thread(writeLoop).detach();
    }
    while (!g_outputEnded && o.pending.size() + o.inFlight + bytes.size() > Output::kBuffer &&
           (!o.pending.isEmpty() || o.inFlight > 0)) {
        // One line more or less at the end does not matter; a gap in the middle would.
        if (stopRequested() || o.stalled(Clock::now(), o.stallLimit)) {
            o.gaveUp = true;
            g_outputEnded = true;
            break;
        }
        o.done.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (g_outputEnded) {
        if (!g_outputClosed)
            o.unwritten += bytes.size();
        return;
    }
    o.pending += bytes;
    o.work.notify_one();
}

bool outputClosed()
{
    return g_outputClosed;
}

bool outputFailed()
{
    Output& o = output();
    std::lock_guard lock(o.mutex);
    return o.error != 0 || o.gaveUp;
}

void setOutputStallLimit(int milliseconds)
{
    Output& o = output();
    std::lock_guard lock(o.mutex);
    o.stallLimit = std::chrono::milliseconds(milliseconds);
}

int finishOutput(int status)
{
    Output& o = output();
    std::unique_lock lock(o.mutex);
    const auto limit = std::max(o.stallLimit, std::chrono::milliseconds(2000));
    while (!g_outputEnded && (!o.pending.isEmpty() || o.inFlight > 0)) {
        if (o.stalled(Clock::now(), limit)) {
            o.gaveUp = true;
            break;
        }
        o.done.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (o.gaveUp)
        o.unwritten += o.pending.size() + o.inFlight;
    QString why;
    if (o.error)
        why = QString::fromLocal8Bit(std::strerror(o.error));
    else if (o.gaveUp && o.unwritten > 0)
        why = QStringLiteral("the reader took nothing for %1 s")
                  .arg(double(limit.count()) / 1000.0);
    if (why.isEmpty())
        return status;
    lock.unlock();
    const int failed = fail(QStringLiteral("cannot write to standard output: %1 (%2 not written)")
                                .arg(why)
                                .arg(o.unwritten == 1 ? QStringLiteral("1 byte")
                                                      : QStringLiteral("%1 bytes").arg(o.unwritten)));
    return status != 0 ? status : failed;
}

void printErr(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

int fail(const QString& message)
{
    printErr(QStringLiteral("tq3midi: %1\n").arg(message));
    return kExitFailure;
}

#ifdef _WIN32
void installInterruptHandler()
{
    // The console shows what we write as UTF-8; a pipe gets the bytes as they are.
    SetConsoleOutputCP(CP_UTF8);
    // The progress bar redraws its line with the terminal's escape sequences.
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(err, &mode))
        SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool interrupted()
{
    // A pipe whose reader has gone shows only when a write to it fails (printOut notes it).
    return stopRequested() || g_outputEnded;
}
#else
void installInterruptHandler()
{
    // A standard stream that came closed would be the next file the process opens (a settings
    // file, a device), and our output would go into it. Each is held by the read end of a pipe
    // instead: writing to it fails (EBADF), reading from it finds the end.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int ends[2];
        if (pipe(ends) != 0)
            break;
        if (ends[0] != fd) {
            dup2(ends[0], fd);
            ::close(ends[0]);
        }
        ::close(ends[1]);
    }
    // Every thread, the library's too, inherits the blocked signals, and one thread of ours
    // takes them: a handler could otherwise run on any thread, whenever that one next woke.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A closed terminal or a dropped ssh session: what arrived whole is kept, as for SIGTERM.
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::thread([stopSignals] {
        for (;;) {
            int number = 0;
            if (sigwait(&stopSignals, &number) != 0)
                continue;
            if (!requestStop(StopEvent::Interrupt)) // the second Ctrl+C does not wait
                std::_Exit(128 + number);
        }
    }).detach();
    std::signal(SIGPIPE, SIG_IGN); // a failed write says so instead
}

bool interrupted()
{
    // A pipe whose reader has gone reports an error on our end before we write to it.
    pollfd out{STDOUT_FILENO, 0, 0};
    if (!g_outputClosed && poll(&out, 1, 0) == 1 && (out.revents & POLLERR)) {
        g_outputClosed = true;
        g_outputEnded = true;
    }
    return stopRequested() || g_outputEnded;
}
#endif

ProgressBar::ProgressBar() : m_enabled(stderrIsTerminal()) {}

ProgressBar::~ProgressBar()
{
    clear();
}

void ProgressBar::show(qint64 done, qint64 total, double seconds)
{
    if (!m_enabled)
        return;
    const int width = terminalWidth() - 1;
    printErr(QStringLiteral("\r") + progressLine(done, total, seconds, width) +
             QStringLiteral("\x1b[K"));
    m_visible = true;
}

void ProgressBar::showCount(qint64 done, double seconds)
{
    if (!m_enabled)
        return;
    printErr(QStringLiteral("\r") + receivingLine(done, seconds, terminalWidth() - 1) +
             QStringLiteral("\x1b[K"));
    m_visible = true;
}

void ProgressBar::clear()
{
    if (!m_visible)
        return;
    printErr(QStringLiteral("\r\x1b[K"));
    m_visible = false;
}

} // namespace tq3midi
