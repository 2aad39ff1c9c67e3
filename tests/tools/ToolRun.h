#pragma once
// Runs the real tq3midi binary as a user would, and collects what it says.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>

#include <signal.h>

struct ToolRun
{
    int exitCode = -1;
    bool finished = false; // false: it crashed or had to be killed
    QByteArray out;
    QByteArray err;
    QString errText() const { return QString::fromUtf8(err); }
    QString outText() const { return QString::fromUtf8(out); }
};

// The test's environment (virtual backend, private settings home), with changes: a value of
// null removes the variable.
inline QProcessEnvironment toolEnvironment(const QList<std::pair<QString, QString>>& changes = {})
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : changes) {
        if (value.isNull())
            environment.remove(name);
        else
            environment.insert(name, value);
    }
    return environment;
}

// The environment with the test library preloaded into the tool, which acts on the virtual
// backend from inside the tool's process (see test_preload.cpp for the variables).
inline QProcessEnvironment withPreload(const QList<std::pair<QString, QString>>& variables)
{
    QProcessEnvironment environment = toolEnvironment(variables);
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(TQ3MIDI_PRELOAD_LIBRARY));
    // The preloaded library comes before the sanitizer runtime, which is harmless here. It is a
    // second copy of the library on purpose, so the library's exported data (the meta-objects of
    // its Qt classes) is there twice: the first copy serves every use, as intended.
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS")) +
                           QStringLiteral(":verify_asan_link_order=0:detect_odr_violation=0"));
    return environment;
}

// With the nth call of a WinMM function failing: "<function>:<nth call>:<MMRESULT>".
inline QProcessEnvironment withFault(const QString& fault)
{
    return withPreload({{QStringLiteral("TQ3_TEST_FAULT"), fault}});
}

// Starts tq3midi; the caller waits for it.
inline void startTool(QProcess& process, const QStringList& arguments,
                      const QProcessEnvironment& environment = toolEnvironment())
{
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(TQ3MIDI_PATH), arguments);
    process.closeWriteChannel();
}

// Signals the tool as a user's Ctrl+C or kill would. A process that has already ended has no id
// (0), and kill(0, ...) would signal the whole process group: ctest and every test beside this
// one. False when there is no running tool to signal.
inline bool signalTool(QProcess& process, int signal)
{
    const qint64 pid = process.processId();
    return process.state() == QProcess::Running && pid > 0 && ::kill(pid_t(pid), signal) == 0;
}

inline ToolRun finishTool(QProcess& process, int timeoutMs = 120000)
{
    ToolRun run;
    run.finished =
        process.waitForFinished(timeoutMs) && process.exitStatus() == QProcess::NormalExit;
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

inline ToolRun runTool(const QStringList& arguments,
                       const QProcessEnvironment& environment = toolEnvironment(),
                       int timeoutMs = 120000)
{
    QProcess process;
    startTool(process, arguments, environment);
    return finishTool(process, timeoutMs);
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Files of a folder, to show that nothing was left beside them.
inline QStringList filesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}
