#pragma once
// A JACK server of the test's own (dummy driver, 48 kHz, 64 frames a period unless
// TQ3_JACK_TEST_PERIOD says otherwise), so that tests running in parallel never see each other's
// ports or stop each other's server. Its name is the first free one of a few fixed names for
// the test: JACK has room for eight servers, and the slot of a server that was killed before it
// could unregister is only freed when a server of the same name starts, so names unique to each
// run would use the slots up. A name belongs to the process that holds its lock file (the lock
// ends with the process, however it ends), so that a test never takes the server of another test
// that runs at the same time for its own.

#include <QByteArray>
#include <QString>
#include <QtTest/qtestcase.h>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

// Runs a program to its end and returns its exit code, with its standard output in *output; -1
// when it could not start or did not end in time. (QProcess forks, and ThreadSanitizer does not
// let a multi-threaded process fork.)
int runToEnd(const QString& program, const QStringList& arguments, QByteArray* output,
             int milliseconds);

// Without jackd a JACK test cannot run: it skips, saying why; in CI (CI=true), which installs
// jackd, it fails instead, so that a missing server never passes for a test that ran.
#define TQ3_REQUIRE_JACKD(what)                                                                    \
    do {                                                                                           \
        if (!JackTestServer::jackdInstalled()) {                                                   \
            if (qEnvironmentVariable("CI") == QLatin1String("true"))                               \
                QFAIL("jackd is not installed: " what);                                            \
            QSKIP("jackd is not installed: " what);                                                \
        }                                                                                          \
    } while (false)

class JackTestServer
{
public:
    static bool jackdInstalled();
    // Whether JACK's shared registry (which has room for a few servers) holds an entry for a
    // server of this name.
    static bool registered(const QString& name);
    // The semaphores that JACK keeps in /dev/shm for the clients of a server of this name. A
    // client dies with its server, or with its process, before it can remove its own.
    static QStringList semaphores(const QString& name);

    // `tag` names the test: its servers are "tq3-<tag>-0", "-1", ...
    explicit JackTestServer(const QString& tag);
    ~JackTestServer();

    // Empty until the first start().
    QString name() const { return m_name; }
    // Points this process's JACK clients at the server (start() does so too); nothing before the
    // first start(), when the server has no name yet.
    void select() const;
    // Starts the server (again under the same name, after stop()), waits until it answers and
    // points this process's JACK clients (ours, the test's peers, RtMidi) at it through
    // JACK_DEFAULT_SERVER; false with the reason otherwise.
    bool start(QString* why);
    // Stops it as an administrator would (SIGTERM): the server tells its clients it shuts down.
    void stop();
    // Sends the server `signal` as a user or the system would: SIGSTOP freezes it, SIGCONT
    // lets it go on, SIGKILL ends it without a word to its clients (and leaves its entry in
    // JACK's registry, which the next start under its name, or the destructor, takes away).
    void signal(int signal);
    bool answers() const;

private:
    // 1: up; 0: a server of that name runs already; -1: failed.
    int launch(QString* why);
    bool claim(const QString& name);
    void release();

    QString m_tag;
    QString m_name;
    QTemporaryDir m_logDir;
    pid_t m_pid = -1;
    int m_lock = -1;
    bool m_entryLeft = false; // a server of ours ended without unregistering
};
