#include "JackTestServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStandardPaths>
#include <QThread>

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
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("JACK_DEFAULT_SERVER"), name_);
    probe.setProcessEnvironment(environment);
    probe.setStandardOutputFile(QProcess::nullDevice());
    probe.setStandardErrorFile(QProcess::nullDevice());
    probe.start(QStringLiteral("jack_lsp"), {});
    return probe.waitForFinished(5000) && probe.exitStatus() == QProcess::NormalExit &&
           probe.exitCode() == 0;
}

bool JackTestServer::start(QString* why)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("JACK_NO_AUDIO_RESERVATION"), QStringLiteral("1"));
    process_.setProcessEnvironment(environment);
    const QString log = logDir_.filePath(QStringLiteral("jackd.log"));
    process_.setStandardOutputFile(log, QIODevice::Append);
    process_.setStandardErrorFile(log, QIODevice::Append);
    process_.start(QStringLiteral("jackd"),
                   {QStringLiteral("-n"), name_, QStringLiteral("-R"), QStringLiteral("-d"),
                    QStringLiteral("dummy"), QStringLiteral("-r"), QStringLiteral("48000"),
                    QStringLiteral("-p"), QStringLiteral("64")});
    if (!process_.waitForStarted(5000)) {
        *why = QStringLiteral("jackd did not start: %1").arg(process_.errorString());
        return false;
    }
    // jack_lsp answers as soon as the server is up.
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        if (process_.state() != QProcess::Running)
            break;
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
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.terminate();
    if (!process_.waitForFinished(10000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}
