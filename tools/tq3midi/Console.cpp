#include "Console.h"

#include "Progress.h"
#include "Stop.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace tq3midi {

namespace {

bool g_outputClosed = false;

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
    if (g_outputClosed)
        return;
    const QByteArray bytes = text.toUtf8();
    if (std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) != size_t(bytes.size()) ||
        std::fflush(stdout) != 0)
        g_outputClosed = true;
}

bool outputClosed()
{
    return g_outputClosed;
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
    return stopRequested() || g_outputClosed;
}
#else
void installInterruptHandler()
{
    // Every thread, the library's too, inherits the blocked signals, and one thread of ours
    // takes them: a handler could otherwise run on any thread, whenever that one next woke.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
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
    if (!g_outputClosed && poll(&out, 1, 0) == 1 && (out.revents & POLLERR))
        g_outputClosed = true;
    return stopRequested() || g_outputClosed;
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
