#include "Console.h"

#include "Progress.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace tq3midi {

namespace {

std::atomic<bool> g_interrupted{false};
bool g_outputClosed = false;

int terminalWidth()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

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
        for (bool first = true;;) {
            int number = 0;
            if (sigwait(&stopSignals, &number) != 0)
                continue;
            if (!first) // the second Ctrl+C does not wait for the command to wind up
                std::_Exit(128 + number);
            first = false;
            g_interrupted.store(true);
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
    return g_interrupted.load() || g_outputClosed;
}

ProgressBar::ProgressBar() : m_enabled(isatty(STDERR_FILENO) == 1) {}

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

void ProgressBar::clear()
{
    if (!m_visible)
        return;
    printErr(QStringLiteral("\r\x1b[K"));
    m_visible = false;
}

} // namespace tq3midi
