// The comparison run: latency, throughput, cost and growth of the library against the floor this
// machine allows, against memcpy and against RtMidi on the same JACK server, in interleaved
// rounds, printed as one table and written as JSON and Markdown.
//
//   bench_compare [--rounds N] [--scale F] [--only WHAT,...] [--json FILE] [--markdown FILE]
//                 [--log FILE]
//
// --only picks figures: loopback, jack, cost, growth, or a cost figure's name or its start
// (idle, rx-jack, din, ...). --scale below 1 shortens every measurement for a quick look.
//
// Every measurement runs in a child process of this program (bench_compare --child ...): the
// WinMM layer chooses one backend per process, and CPU time and wake-ups are counted per
// process. The parent only starts the children, drives the JACK generator for the cost figures
// and adds up. A JACK server must already run for the JACK figures (scripts/bench starts one).

#include "compare/Figures.h"
#include "compare/JackSide.h"
#include "compare/Report.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tq3bench;

struct Options
{
    int rounds = 5;
    double scale = 1;
    QString json, markdown, log;
    QStringList only;
    QString child;
    int round = 0;
};

bool parse(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--rounds" && more)
            o->rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--scale" && more)
            o->scale = std::atof(argv[++i]);
        else if (a == "--json" && more)
            o->json = QString::fromLocal8Bit(argv[++i]);
        else if (a == "--markdown" && more)
            o->markdown = QString::fromLocal8Bit(argv[++i]);
        else if (a == "--only" && more)
            o->only = QString::fromLocal8Bit(argv[++i]).split(QLatin1Char(','), Qt::SkipEmptyParts);
        else if (a == "--log" && more)
            o->log = QString::fromLocal8Bit(argv[++i]);
        else if (a == "--child" && more)
            o->child = QString::fromLocal8Bit(argv[++i]);
        else if (a == "--round" && more)
            o->round = std::atoi(argv[++i]);
        else
            return false;
    }
    return o->scale > 0;
}

int runChild(const Options& o)
{
    const Scale scale{o.scale};
    QJsonObject result;
    if (o.child == QLatin1String("virtual"))
        result = virtualRound(o.round, scale);
    else if (o.child == QLatin1String("shorts") || o.child == QLatin1String("shorts-ours"))
        result = shortsRound(o.round, scale, o.child == QLatin1String("shorts-ours"));
    else if (o.child == QLatin1String("jack"))
        result = jackRound(o.round, scale);
    else if (o.child == QLatin1String("jack-oneway"))
        result = jackOneWay(o.round, scale);
    else
        result = costFigure(o.child, scale);
    const QByteArray text = QJsonDocument(result).toJson(QJsonDocument::Compact);
    std::fwrite(text.constData(), 1, std::size_t(text.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    // Ports, threads and a dump under way are left to the exit: nothing of them is measured.
    _exit(0);
}

// Starts this program as a child with `env` added, and returns what it printed.
class Children
{
public:
    Children(std::string self, int logFd, double scale)
        : m_self(std::move(self)), m_log(logFd), m_scale(scale)
    {
    }

    QJsonObject run(const QString& figure, int round, const std::map<std::string, std::string>& env,
                    double timeoutSeconds = 300)
    {
        int out[2];
        if (pipe(out) != 0)
            return failed("pipe failed");
        const std::string name = figure.toStdString();
        const std::string roundText = std::to_string(round);
        const std::string scaleText = std::to_string(m_scale);
        const pid_t pid = fork();
        if (pid < 0)
            return failed("fork failed");
        if (pid == 0) {
            dup2(out[1], 1);
            if (m_log >= 0)
                dup2(m_log, 2);
            close(out[0]);
            close(out[1]);
            for (const auto& [k, v] : env)
                setenv(k.c_str(), v.c_str(), 1);
            execl(m_self.c_str(), m_self.c_str(), "--child", name.c_str(), "--round",
                  roundText.c_str(), "--scale", scaleText.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        QByteArray text;
        const auto giveUp = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
        bool timedOut = false;
        for (;;) {
            pollfd p{out[0], POLLIN, 0};
            const int left =
                int(std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now())
                        .count());
            if (left <= 0) {
                timedOut = true;
                break;
            }
            if (poll(&p, 1, left) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, n);
        }
        close(out[0]);
        if (timedOut)
            kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        if (timedOut)
            return failed("timed out");
        const QJsonDocument doc = QJsonDocument::fromJson(text.trimmed());
        if (!doc.isObject())
            return failed("no result (exit status " + std::to_string(status) + ")");
        return doc.object();
    }

private:
    static QJsonObject failed(const std::string& why)
    {
        return {{QStringLiteral("error"), QString::fromStdString(why)}};
    }

    std::string m_self;
    int m_log;
    double m_scale;
};

QJsonObject machine()
{
    QString cpu;
    QFile info(QStringLiteral("/proc/cpuinfo"));
    if (info.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : info.readAll().split('\n')) {
            if (line.startsWith("model name")) {
                cpu = QString::fromUtf8(line.mid(line.indexOf(':') + 1).trimmed());
                break;
            }
        }
    }
    utsname u{};
    uname(&u);
    return {{QStringLiteral("cpu"), cpu},
            {QStringLiteral("cores"), int(std::thread::hardware_concurrency())},
            {QStringLiteral("kernel"), QString::fromUtf8(u.release)},
            {QStringLiteral("date"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}};
}

// The one-minute load average, as the kernel gives it.
QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(f.readAll().split(' ').value(0));
}

void say(const char* format, const QString& what)
{
    std::fprintf(stderr, format, qPrintable(what));
    std::fflush(stderr);
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: %s [--rounds N] [--scale F] [--json FILE] [--markdown FILE] "
                     "[--log FILE]\n",
                     argv[0]);
        return 2;
    }
    if (!o.child.isEmpty())
        return runChild(o);

    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return 1;
    const int logFd = o.log.isEmpty() ? -1
                                      : open(o.log.toLocal8Bit().constData(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0644);
    Children children(self, logFd, o.scale);

    // The children's port identities go to settings of their own, never the user's.
    QTemporaryDir settings;
    std::map<std::string, std::string> common{
        {"XDG_CONFIG_HOME", (settings.path() + QStringLiteral("/home")).toStdString()},
        {"XDG_CONFIG_DIRS", (settings.path() + QStringLiteral("/etc")).toStdString()},
        {"TQ3_JACK_CLIENT_NAME", "tq3bench-ours"}};
    auto virtualEnv = common;
    virtualEnv["TQ3_MIDI_BACKEND"] = "virtual";
    auto jackEnv = common;
    jackEnv["TQ3_MIDI_BACKEND"] = "jack";

    QJsonObject host = machine();
#if TQ3_HAVE_JACK
    // The source of the JACK cost figures, outside the measured process.
    JackRelay generator("tq3bench-gen", {"sink"}, true);
    const bool withJack = generator.ok();
    if (withJack) {
        jackEnv["TQ3_BENCH_SOURCE"] = generator.portName("gen_out");
        jackEnv["TQ3_BENCH_SINK"] = generator.portName("sink_in");
        const double frames = generator.periodFrames(), rate = generator.sampleRate();
        host[QStringLiteral("jack")] =
            QStringLiteral("%1 Hz, %2 frames a period (%3 ms), MIDI buffer %4 bytes")
                .arg(rate)
                .arg(frames)
                .arg(frames / rate * 1e3, 0, 'f', 2)
                .arg(double(generator.midiBufferBytes()));
    } else {
        say("no JACK server answers: the JACK figures are left out (%s)\n",
            QString::fromStdString(generator.why()));
    }
    const auto setSource = [&](double rate) { generator.setRate(rate); };
#else
    const bool withJack = false;
    const auto setSource = [](double) {};
    say("%s", QStringLiteral("built without libjack: the JACK figures are left out\n"));
#endif

    Raw raw;
    const auto wanted = [&](const QString& name) {
        if (o.only.isEmpty())
            return true;
        for (const QString& w : o.only) {
            const bool growth = name.startsWith(QLatin1String("sweep")) ||
                                name.startsWith(QLatin1String("fresh"));
            if (name.startsWith(w) || (w == QLatin1String("cost") && !growth &&
                                       name != QLatin1String("loopback") &&
                                       name != QLatin1String("jack")) ||
                (w == QLatin1String("growth") && (growth || name == QLatin1String("loopback"))))
                return true;
        }
        return false;
    };
    const auto cost = [&](const QString& name, int round) {
        const bool jack = name.contains(QLatin1String("-jack-"));
        if ((jack && !withJack) || !wanted(name))
            return;
        QJsonArray list = raw.cost.value(name).toArray();
        list.append(children.run(name, round, jack ? jackEnv : virtualEnv));
        raw.cost[name] = list;
    };
    // Each pair runs ours and its reference one after the other, the order turning each round.
    const QList<QStringList> pairs = {
        {QStringLiteral("idle-virtual"), QStringLiteral("idle-floor")},
        {QStringLiteral("idle2-virtual")},
        {QStringLiteral("rx-virtual"), QStringLiteral("rx-floor")},
        {QStringLiteral("din-virtual"), QStringLiteral("din-floor")},
        {QStringLiteral("din-async-virtual")},
        {QStringLiteral("idle-jack-ours"), QStringLiteral("idle-jack-rtmidi")},
        {QStringLiteral("idle2-jack-ours"), QStringLiteral("idle2-jack-rtmidi")},
        {QStringLiteral("rx-jack-ours"), QStringLiteral("rx-jack-rtmidi")},
        {QStringLiteral("sweep-virtual"), QStringLiteral("sweep-floor")},
        {QStringLiteral("fresh-1048576"), QStringLiteral("fresh-4194304")},
    };
    const auto started = Clock::now();
    const QString loadAtStart = loadAverage();
    for (int r = 0; r < o.rounds; ++r) {
        say("round %s", QString::number(r + 1) + QLatin1Char('/') + QString::number(o.rounds));
        if (wanted(QStringLiteral("loopback"))) {
            say("%s", QStringLiteral(", virtual loopback"));
            raw.virtualRounds.append(children.run(QStringLiteral("virtual"), r, virtualEnv));
        }
        if (withJack && wanted(QStringLiteral("jack"))) {
            say("%s", QStringLiteral(", JACK"));
            raw.jackRounds.append(children.run(QStringLiteral("jack"), r, jackEnv));
            raw.jackOneWayRounds.append(children.run(QStringLiteral("jack-oneway"), r, jackEnv));
        }
        for (QStringList pair : pairs) {
            if (r % 2)
                std::reverse(pair.begin(), pair.end());
            const bool receiving = pair.first().startsWith(QLatin1String("rx-jack"));
            if (receiving)
                setSource(1000);
            for (const QString& name : pair) {
                if (wanted(name))
                    say("%s", QStringLiteral(", ") + name);
                cost(name, r);
            }
            if (receiving)
                setSource(0);
        }
        say("%s",
            QStringLiteral(" (%1 s)\n")
                .arg(std::chrono::duration<double>(Clock::now() - started).count(), 0, 'f', 0));
    }

#if TQ3_HAVE_JACK
    if (withJack)
        host[QStringLiteral("jack_xruns")] = double(generator.xruns());
#endif
    // What load the run added (scripts/bench says, for its loaded run), and what the machine
    // carried: other work on a shared machine shows only here.
    const QString added = qEnvironmentVariable("TQ3_BENCH_LOAD", QStringLiteral("none added"));
    host[QStringLiteral("load")] =
        QStringLiteral("%1; load average %2 at the start, %3 at the end")
            .arg(added, loadAtStart, loadAverage());
    const QJsonObject result = report(raw, host, o.rounds);
    QJsonObject full = result;
    full[QStringLiteral("raw")] = QJsonObject{{QStringLiteral("virtual"), raw.virtualRounds},
                                              {QStringLiteral("jack"), raw.jackRounds},
                                              {QStringLiteral("jack_oneway"), raw.jackOneWayRounds},
                                              {QStringLiteral("cost"), raw.cost}};
    if (!o.json.isEmpty()) {
        QFile f(o.json);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(QJsonDocument(full).toJson(QJsonDocument::Indented));
    }
    if (!o.markdown.isEmpty()) {
        QFile f(o.markdown);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(renderMarkdown(result).toUtf8());
    }
    const QByteArray text = renderText(result).toUtf8();
    std::fwrite(text.constData(), 1, std::size_t(text.size()), stdout);
    return 0;
}
