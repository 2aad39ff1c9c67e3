#pragma once
// A JACK server of the test's own (dummy driver, 48 kHz, 64 frames a period) under a name that
// no other process uses. JACK_DEFAULT_SERVER points this process's JACK clients at it, so tests
// that run in parallel never see each other's ports or stop each other's server.

#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>

class JackTestServer
{
public:
    static bool jackdInstalled();

    // `tag` goes into the server name, which also gets this process's id.
    explicit JackTestServer(const QString& tag);
    ~JackTestServer();

    QString name() const { return name_; }
    // Makes JACK clients of this process (ours, the test's peers, RtMidi) use this server.
    void select() const;
    // Starts the server and waits until it answers; false with the reason otherwise.
    bool start(QString* why);
    // Stops it as an administrator would (SIGTERM): the server tells its clients it shuts down.
    void stop();
    bool answers() const;

private:
    QString name_;
    QTemporaryDir logDir_;
    pid_t pid_ = -1;
};
