/*
 * Supplies the clocks, statistics and process counters that the driver measures with. A caller
 * takes a usage() or threads() snapshot before and after an interval and passes both to
 * rateBetween() or threadRates(), which turn the differences into per-second figures. The
 * summaries take their values by copy, so sorting leaves the caller's order alone. Thread figures
 * come from Linux's /proc, and JSON helpers carry lists of numbers in and out.
 */
#include "compare/Measure.h"

#include <QDir>
#include <QFile>
#include <QJsonValue>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <thread>

namespace tq3bench {

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

void sleepSeconds(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void keep(const void* p)
{
    // The empty assembly takes the pointer as input and claims to touch memory, so the compiler
    // must assume that the data behind it is read.
    asm volatile("" : : "r"(p) : "memory");
}

double median(std::vector<double> values)
{
    return quantile(std::move(values), 0.5);
}

double quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // For four values and q = 0.5 the rank is 2, the second smallest, so a median of an even count
    // is the lower middle value and not an average. The clamp turns the rank 0 of q = 0 into 1.
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double logSlope(const std::vector<double>& x, const std::vector<double>& y)
{
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int n = 0;
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        // Zero and negative values have no logarithm and are left out as pairs. A NaN passes this
        // test and makes the whole slope NaN.
        if (x[i] <= 0 || y[i] <= 0)
            continue;
        const double lx = std::log(x[i]), ly = std::log(y[i]);
        sx += lx;
        sy += ly;
        sxx += lx * lx;
        sxy += lx * ly;
        ++n;
    }
    const double d = n * sxx - sx * sx;
    // Fewer than two usable points, or a zero denominator from equal x values, give 0. For x = 1,
    // 10 and y = 2, 20 the slope is 1.
    return n < 2 || d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

Usage usage()
{
    Usage u;
    timespec cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    u.cpuSeconds = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9;
    rusage all{}, own{};
    getrusage(RUSAGE_SELF, &all);
    getrusage(RUSAGE_THREAD, &own);
    u.voluntary = all.ru_nvcsw;
    u.involuntary = all.ru_nivcsw;
    u.ownVoluntary = own.ru_nvcsw;
    u.wallNs = nowNs();
    return u;
}

Rate rateBetween(const Usage& from, const Usage& to)
{
    const double seconds = static_cast<double>(to.wallNs - from.wallNs) * 1e-9;
    if (seconds <= 0)
        return {};
    // Both snapshots must come from the same thread, as ownVoluntary belongs to the caller. With
    // totals 100 and 160 and own counts 10 and 30, the others made 130 - 90 = 40 wake-ups.
    const long others = (to.voluntary - to.ownVoluntary) - (from.voluntary - from.ownVoluntary);
    return {(to.cpuSeconds - from.cpuSeconds) / seconds, static_cast<double>(others) / seconds};
}

namespace {

// A thread can end between the directory listing and the read; the empty result then parses to
// zero counters.
QByteArray slurp(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

std::vector<ThreadSample> threads()
{
    std::vector<ThreadSample> list;
    const QDir dir(QStringLiteral("/proc/self/task"));
    for (const QString& entry : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString base = dir.filePath(entry);
        ThreadSample t;
        t.tid = entry.toInt();
        t.name = slurp(base + QStringLiteral("/comm")).trimmed().toStdString();
        for (const QByteArray& line : slurp(base + QStringLiteral("/status")).split('\n')) {
            // Matching from the start of the line keeps out the nonvoluntary_ctxt_switches line;
            // 24 is the length of the prefix.
            if (line.startsWith("voluntary_ctxt_switches:"))
                t.voluntary = line.mid(24).trimmed().toLong();
        }
        // The first field is the time on a CPU, in nanoseconds.
        t.cpuSeconds =
            slurp(base + QStringLiteral("/schedstat")).split(' ').value(0).toDouble() * 1e-9;
        list.push_back(t);
    }
    return list;
}

// Samples are matched by thread id. A thread that started in between counts from zero, and one
// that ended before the second sample does not appear. `seconds` must be above zero.
QJsonArray threadRates(const std::vector<ThreadSample>& from, const std::vector<ThreadSample>& to,
                       double seconds)
{
    std::map<int, const ThreadSample*> before;
    for (const ThreadSample& t : from)
        before[t.tid] = &t;
    QJsonArray out;
    for (const ThreadSample& t : to) {
        const auto it = before.find(t.tid);
        const long wakeups = t.voluntary - (it != before.end() ? it->second->voluntary : 0);
        const double cpu = t.cpuSeconds - (it != before.end() ? it->second->cpuSeconds : 0);
        if (wakeups == 0 && cpu <= 0)
            continue;
        out.append(QJsonObject{{QStringLiteral("thread"), QString::fromStdString(t.name)},
                               {QStringLiteral("wakeups_per_s"), double(wakeups) / seconds},
                               {QStringLiteral("cpu_ms_per_s"), cpu * 1e3 / seconds}});
    }
    return out;
}

QJsonArray toJson(const std::vector<double>& values)
{
    QJsonArray a;
    for (double v : values)
        a.append(v);
    return a;
}

std::vector<double> fromJson(const QJsonArray& values)
{
    std::vector<double> v;
    for (const QJsonValue& x : values)
        v.push_back(x.toDouble());
    return v;
}

} // namespace tq3bench
