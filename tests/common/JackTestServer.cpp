#include "JackTestServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace {

// Runs `program` with `arguments`, its output (and its errors, unless `keepErrors`) going to
// `output`. QProcess is not used: it forks, and ThreadSanitizer does not allow a multi-threaded
// process to fork.
pid_t spawn(const QString& program, const QStringList& arguments, const QByteArray& output,
            bool errorsToo = true)
{
    const QByteArray path =
        (program.contains(QLatin1Char('/')) ? program : QStandardPaths::findExecutable(program))
            .toLocal8Bit();
    if (path.isEmpty())
        return -1;
    QList<QByteArray> storage{path};
    for (const QString& argument : arguments)
        storage << argument.toLocal8Bit();
    std::vector<char*> argv;
    for (QByteArray& a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.constData(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    if (errorsToo)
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
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        if (done < 0)
            return 128;
        if (deadline.hasExpired())
            return -1;
        QThread::msleep(2);
    }
}

bool logSays(const QString& log, const char* text)
{
    QFile file(log);
    return file.open(QIODevice::ReadOnly) && file.readAll().contains(text);
}

} // namespace

int runToEnd(const QString& program, const QStringList& arguments, QByteArray* output,
             int milliseconds)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("output"));
    const pid_t pid = spawn(program, arguments, file.toLocal8Bit(), false);
    if (pid < 0)
        return -1;
    int status = reap(pid, milliseconds);
    if (status < 0) {
        kill(pid, SIGKILL);
        reap(pid, 5000);
        return -1;
    }
    QFile result(file);
    if (result.open(QIODevice::ReadOnly))
        *output = result.readAll();
    return status;
}

bool JackTestServer::jackdInstalled()
{
    return !QStandardPaths::findExecutable(QStringLiteral("jackd")).isEmpty();
}

JackTestServer::JackTestServer(const QString& tag) : m_tag(tag) {}

bool JackTestServer::registered(const QString& name)
{
    // The registry keeps each server's entry under "jack-<uid>:<name>:" while it is registered,
    // and clears it as the server unregisters.
    QFile registry(QStringLiteral("/dev/shm/jack-shm-registry"));
    if (!registry.open(QIODevice::ReadOnly))
        return false;
    return registry.readAll().contains(QByteArray(':' + name.toLocal8Bit() + ":\0", name.size() + 3));
}

QStringList JackTestServer::semaphores(const QString& name)
{
    // "jack_sem.<uid>_<server>_<client>"
    const QString prefix = QStringLiteral("jack_sem.%1_%2_").arg(getuid()).arg(name);
    QStringList found;
    const QDir shm(QStringLiteral("/dev/shm"));
    for (const QString& entry : shm.entryList(QDir::Files | QDir::System))
        if (entry.startsWith(prefix))
            found << shm.filePath(entry);
    return found;
}

JackTestServer::~JackTestServer()
{
    stop();
    // A server killed under this name left its entry: one started and stopped under the same
    // name takes it away (JACK reuses the entry of a name it finds dead).
    if (m_entryLeft && !m_name.isEmpty()) {
        QString why;
        if (launch(&why) == 1)
            stop();
    }
    // With no server left under the name, which is ours while we hold its lock, what remains of
    // its clients is what killed ones left.
    if (m_pid < 0 && m_lock >= 0 && !m_name.isEmpty())
        for (const QString& path : semaphores(m_name))
            ::unlink(path.toLocal8Bit().constData());
    release();
}

bool JackTestServer::claim(const QString& name)
{
    const QByteArray path = QDir(QDir::tempPath())
                                .filePath(QStringLiteral("tq3-jack-test-%1.lock").arg(name))
                                .toLocal8Bit();
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    m_lock = fd;
    return true;
}

void JackTestServer::release()
{
    if (m_lock >= 0)
        ::close(m_lock);
    m_lock = -1;
}

void JackTestServer::select() const
{
    if (!m_name.isEmpty())
        qputenv("JACK_DEFAULT_SERVER", m_name.toLocal8Bit());
}

bool JackTestServer::answers() const
{
    // By name: JACK_DEFAULT_SERVER may still point at another server.
    const pid_t probe = spawn(QStringLiteral("jack_lsp"), {QStringLiteral("-s"), m_name},
                              QByteArrayLiteral("/dev/null"));
    if (probe < 0)
        return false;
    int status = reap(probe, 5000);
    if (status < 0) {
        kill(probe, SIGKILL);
        status = reap(probe, 5000);
    }
    return status == 0;
}

bool JackTestServer::start(QString* why)
{
    if (!m_name.isEmpty())
        return launch(why) == 1;
    *why = QStringLiteral("every name for the JACK servers of this test is in use");
    for (int slot = 0; slot < 4; ++slot) {
        const QString name = QStringLiteral("tq3-%1-%2").arg(m_tag).arg(slot);
        if (!claim(name))
            continue; // another test process has it
        m_name = name;
        const int result = launch(why);
        if (result == 1)
            return true;
        m_name.clear();
        release();
        if (result < 0)
            return false;
        // 0: a server that no test owns runs by that name (one left over): the next name.
    }
    return false;
}

int JackTestServer::launch(QString* why)
{
    qputenv("JACK_NO_AUDIO_RESERVATION", "1");
    const QString log = m_logDir.filePath(QStringLiteral("jackd-%1.log").arg(m_name));
    QFile::remove(log);
    const int period = qEnvironmentVariableIsSet("TQ3_JACK_TEST_PERIOD")
                           ? qEnvironmentVariableIntValue("TQ3_JACK_TEST_PERIOD")
                           : 64;
    QStringList command = {
        QStringLiteral("jackd"), QStringLiteral("-n"),    m_name,
        QStringLiteral("-R"),    QStringLiteral("-t"),    QStringLiteral("5000"),
        QStringLiteral("-d"),    QStringLiteral("dummy"), QStringLiteral("-r"),
        QStringLiteral("48000"), QStringLiteral("-p"),    QString::number(period)};
    // -t: on a loaded machine a client's handshake can take longer than the default half second,
    // and the server would refuse the client. A test that dies (a crash, a sanitizer's halt)
    // takes its server with it.
    if (!QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        command = QStringList{QStringLiteral("setpriv"), QStringLiteral("--pdeathsig"),
                              QStringLiteral("TERM")} +
                  command;
    m_pid = spawn(command.first(), command.mid(1), log.toLocal8Bit());
    if (m_pid < 0) {
        *why = QStringLiteral("jackd could not be started");
        return -1;
    }
    // jack_lsp answers as soon as the server is up.
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        if (reap(m_pid, 0) >= 0) {
            m_pid = -1;
            break;
        }
        if (answers()) {
            // A server answers by that name: ours, unless one left over from a test that died
            // has it, and ours is ending with "already active".
            if (logSays(log, "JACK server starting") && reap(m_pid, 0) < 0) {
                m_entryLeft = false; // it took over the entry of a killed one
                select();
                return 1;
            }
        }
        QThread::msleep(10);
    }
    QFile file(log);
    file.open(QIODevice::ReadOnly);
    const QString output = QString::fromLocal8Bit(file.readAll());
    stop();
    if (output.contains(QLatin1String("already active")))
        return 0;
    *why = QStringLiteral("the JACK server %1 did not come up: %2").arg(m_name, output);
    return -1;
}

void JackTestServer::signal(int signal)
{
    if (m_pid < 0)
        return;
    kill(m_pid, signal);
    if (signal == SIGKILL) {
        reap(m_pid, 10000);
        m_pid = -1;
        m_entryLeft = true;
    }
}

void JackTestServer::stop()
{
    if (m_pid < 0)
        return;
    // A frozen server must go on to hear SIGTERM, or it would end killed.
    kill(m_pid, SIGCONT);
    kill(m_pid, SIGTERM);
    if (reap(m_pid, 10000) < 0) {
        kill(m_pid, SIGKILL);
        reap(m_pid, 5000);
        m_entryLeft = true;
    }
    m_pid = -1;
}
