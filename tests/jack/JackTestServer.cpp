/*
 * Runs a jackd child process on the dummy driver and sees to its end. Starting it means spawning
 * the command, then polling by turns whether the child has exited and whether jack_lsp gets an
 * answer. The process id is the state that ties the calls together: -1 means there is no child to
 * signal or wait for. Children are collected through reap(), so that they do not stay behind as
 * zombies.
 */
#include "JackTestServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

extern char** environ;

namespace {

// Runs `program` with `arguments`, its output going to `output`. QProcess is not used: it forks,
// and ThreadSanitizer does not allow a multi-threaded process to fork.
pid_t spawn(const QString& program, const QStringList& arguments, const QByteArray& output)
{
    const QByteArray path = QStandardPaths::findExecutable(program).toLocal8Bit();
    if (path.isEmpty())
        return -1;
    QList<QByteArray> storage{path};
    for (const QString& argument : arguments)
        storage << argument.toLocal8Bit();
    // argv only points into storage, which therefore has to be complete before this and outlive
    // the posix_spawn() call.
    std::vector<char*> argv;
    for (QByteArray& a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.constData(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // The actions run in the order they were added, so standard error joins the output file opened
    // just before.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, path.constData(), &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits up to `milliseconds` for the child to end; its exit status, or -1 while it runs.
int reap(pid_t pid, int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        // A child ended by a signal gives 128, so any result from 0 up means that it is gone.
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        if (done < 0)
            return 128;
        // Tested after waitpid(), so a wait of 0 ms still looks at the child once.
        if (deadline.hasExpired())
            return -1;
        QThread::msleep(2);
    }
}

} // namespace

bool JackTestServer::jackdInstalled()
{
    return !QStandardPaths::findExecutable(QStringLiteral("jackd")).isEmpty();
}

JackTestServer::JackTestServer(const QString& tag)
    : name_(QStringLiteral("tq3-%1-%2").arg(tag).arg(QCoreApplication::applicationPid()))
{
}

JackTestServer::~JackTestServer()
{
    stop();
}

void JackTestServer::select() const
{
    qputenv("JACK_DEFAULT_SERVER", name_.toLocal8Bit());
}

bool JackTestServer::answers() const
{
    // jack_lsp finds the server through JACK_DEFAULT_SERVER, which select() has set.
    const pid_t probe = spawn(QStringLiteral("jack_lsp"), {QStringLiteral("-s"), name_},
                              QByteArrayLiteral("/dev/null"));
    if (probe < 0)
        return false;
    int status = reap(probe, 5000);
    if (status < 0) {
        // A probe that hangs is killed and collected; its status of 128 then counts as no answer.
        kill(probe, SIGKILL);
        status = reap(probe, 5000);
    }
    return status == 0;
}

bool JackTestServer::start(QString* why)
{
    // Set before the spawn, because the child gets a copy of this process's environment.
    qputenv("JACK_NO_AUDIO_RESERVATION", "1");
    const QString log = logDir_.filePath(QStringLiteral("jackd.log"));
    QStringList command = {
        QStringLiteral("jackd"), QStringLiteral("-n"),    name_,
        QStringLiteral("-R"),    QStringLiteral("-d"),    QStringLiteral("dummy"),
        QStringLiteral("-r"),    QStringLiteral("48000"), QStringLiteral("-p"),
        QStringLiteral("64")};
    // A test that dies (a crash, a sanitizer's halt) takes its server with it.
    if (!QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        command = QStringList{QStringLiteral("setpriv"), QStringLiteral("--pdeathsig"),
                              QStringLiteral("TERM")} +
                  command;
    // setpriv replaces itself with jackd, so the id is the server's own with or without it.
    pid_ = spawn(command.first(), command.mid(1), log.toLocal8Bit());
    if (pid_ < 0) {
        *why = QStringLiteral("jackd could not be started");
        return false;
    }
    // jack_lsp answers as soon as the server is up.
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        if (reap(pid_, 0) >= 0) {
            // The child has been collected and the system may give its id to another process, so
            // stop() must not signal it.
            pid_ = -1;
            break;
        }
        if (answers())
            return true;
        QThread::msleep(10);
    }
    QFile file(log);
    file.open(QIODevice::ReadOnly);
    *why = QStringLiteral("the JACK server %1 did not come up: %2")
               .arg(name_, QString::fromLocal8Bit(file.readAll()));
    stop();
    return false;
}

void JackTestServer::stop()
{
    if (pid_ < 0)
        return;
    kill(pid_, SIGTERM);
    // The server gets ten seconds to shut down in order before it is killed.
    if (reap(pid_, 10000) < 0) {
        kill(pid_, SIGKILL);
        reap(pid_, 5000);
    }
    pid_ = -1;
}
