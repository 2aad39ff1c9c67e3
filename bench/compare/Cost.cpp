// What the library costs the process it runs in: CPU time per second and wake-ups per second,
// idle with the input open, receiving at a steady rate, and sending a dump at DIN pace. Each
// figure runs alone in a child process, so the process's counters are the figure's own.

#include "compare/Figures.h"
#include "compare/Floor.h"
#include "compare/JackSide.h"
#include "compare/Measure.h"
#include "compare/Messages.h"
#include "compare/Ours.h"

#include "VirtualMidi.h"
#include "transport/TMIDITransport.h"

#include <QJsonArray>

#include <pthread.h>

#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

namespace tq3bench {

namespace {

const QString kLoopback = QStringLiteral("Virtual Loopback");

// A device that sends at a steady rate: at 1,000 messages a second and above it wakes once a
// millisecond and sends what is due (as a USB device does per frame), below that once per
// message.
class Pacer
{
public:
    Pacer(double rate, std::function<void(long)> send) : m_rate(rate), m_send(std::move(send))
    {
        m_thread = std::thread([this] { run(); });
    }
    ~Pacer()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

private:
    void run()
    {
        const double tick = m_rate >= 1000 ? 0.001 : 1.0 / m_rate;
        const auto start = Clock::now();
        long emitted = 0;
        std::unique_lock lock(m_mutex);
        for (long k = 1;; ++k) {
            const auto at = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(double(k) * tick));
            if (m_wake.wait_until(lock, at, [this] { return m_stop; }))
                return;
            const auto due = static_cast<long>(double(k) * tick * m_rate + 1e-9);
            lock.unlock();
            m_send(due - emitted);
            emitted = due;
            lock.lock();
        }
    }

    const double m_rate;
    const std::function<void(long)> m_send;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

void injectNotes(int input, long count)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(count) * 3);
    for (long i = 0; i < count; ++i)
        bytes.insert(bytes.end(), {0x90, static_cast<std::uint8_t>(i & 0x7F), 0x40});
    tq3::virtualmidi::inject(input, bytes.data(), bytes.size());
}

// CPU and wake-ups over a window, after things have settled; `received` counts messages.
QJsonObject window(double settle, double seconds, const std::function<long()>& received = {})
{
    sleepSeconds(settle);
    const auto t0 = threads();
    const long r0 = received ? received() : 0;
    const Usage u0 = usage();
    sleepSeconds(seconds);
    const Usage u1 = usage();
    const long r1 = received ? received() : 0;
    const auto t1 = threads();
    const Rate r = rateBetween(u0, u1);
    const double elapsed = double(u1.wallNs - u0.wallNs) * 1e-9;
    return {{QStringLiteral("cpu_ms_per_s"), r.cpuPerSecond * 1e3},
            {QStringLiteral("wakeups_per_s"), r.wakeupsPerSecond},
            {QStringLiteral("received_per_s"), double(r1 - r0) / elapsed},
            {QStringLiteral("cpu_s_per_message"),
             r1 > r0 ? (u1.cpuSeconds - u0.cpuSeconds) / double(r1 - r0) : 0.0},
            {QStringLiteral("threads"), threadRates(t0, t1, elapsed)}};
}

// The window of a figure whose caller waits for the device: the process's counters, and the
// calling thread's own CPU time over the same window (what the wait costs the caller).
QJsonObject waitingCaller(std::thread& caller, const Scale& scale)
{
    clockid_t clock{};
    const bool ownClock = pthread_getcpuclockid(caller.native_handle(), &clock) == 0;
    caller.detach();
    const auto cpuOf = [&](bool* ok) {
        timespec t{};
        *ok = clock_gettime(clock, &t) == 0 && *ok;
        return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
    };
    sleepSeconds(0.5);
    bool ok = ownClock;
    const double c0 = cpuOf(&ok);
    const std::int64_t w0 = nowNs();
    QJsonObject result = window(0, scale.seconds(1.5));
    const double c1 = cpuOf(&ok);
    // A caller that no longer waits (its thread has ended) measures nothing.
    if (ok)
        result[QStringLiteral("caller_cpu_ms_per_s")] = (c1 - c0) * 1e3 / (double(nowNs() - w0) * 1e-9);
    return result;
}

QJsonObject failed(const QString& why)
{
    return {{QStringLiteral("error"), why}};
}

// Per-message cost from 1 to 100,000 messages a second.
template <class Start>
QJsonObject sweep(const Scale& scale, Start&& start, const std::function<long()>& received)
{
    QJsonArray points;
    for (double rate : {1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0}) {
        auto pacer = start(rate);
        const double seconds = scale.seconds(rate < 10 ? 2.0 : rate < 100 ? 1.0 : 0.4);
        QJsonObject w = window(0.25, seconds, received);
        w.remove(QStringLiteral("threads"));
        w[QStringLiteral("rate")] = rate;
        points.append(w);
    }
    return {{QStringLiteral("points"), points}};
}

QJsonObject oursFigure(const QString& what, const Scale& scale)
{
    const int input = tq3::virtualmidi::portIndex(kLoopback, false);
    const int output = tq3::virtualmidi::portIndex(kLoopback, true);
    if (what == QLatin1String("idle-virtual") || what == QLatin1String("idle2-virtual")) {
        // idle2: an output open as well.
        OurPorts ports(kLoopback, what.startsWith(QLatin1String("idle2")) ? kLoopback : QString());
        return ports.ok() ? window(0.25, scale.seconds(1.5)) : failed(ports.why());
    }
    if (what == QLatin1String("rx-virtual")) {
        OurPorts ports(kLoopback, QString());
        if (!ports.ok())
            return failed(ports.why());
        Pacer pacer(1000, [&](long n) { injectNotes(input, n); });
        return window(0.25, scale.seconds(1.5), [&] { return ports.probe.shorts.load(); });
    }
    if (what == QLatin1String("sweep-virtual")) {
        OurPorts ports(kLoopback, QString());
        if (!ports.ok())
            return failed(ports.why());
        return sweep(
            scale,
            [&](double rate) {
                return std::make_unique<Pacer>(rate, [&](long n) { injectNotes(input, n); });
            },
            [&] { return ports.probe.shorts.load(); });
    }
    if (what == QLatin1String("din-virtual")) {
        // The output only: a 256 KiB dump goes out at 3,125 bytes a second, so once it has
        // filled every output buffer the call waits for a free one for most of its 84 seconds.
        // The window lies inside that wait; the child ends without waiting for the rest.
        auto* ports = new OurPorts(QString(), kLoopback);
        if (!ports->ok())
            return failed(ports->why());
        tq3::virtualmidi::setRate(output, tq3::virtualmidi::kDinBytesPerSecond);
        static const std::vector<unsigned char> dump = sysexMessage(262144);
        std::thread caller([ports] { ports->send(dump.data(), int(dump.size())); });
        return waitingCaller(caller, scale);
    }
    if (what == QLatin1String("din-async-virtual")) {
        // The same dump handed to the library's sender: the calling thread queues it and then
        // only waits, as a GUI thread would sit in its event loop. Its CPU time counts from
        // before the call.
        auto* ports = new OurPorts(QString(), kLoopback);
        if (!ports->ok())
            return failed(ports->why());
        tq3::virtualmidi::setRate(output, tq3::virtualmidi::kDinBytesPerSecond);
        static const std::vector<unsigned char> dump = sysexMessage(65536);
        std::mutex mutex;
        std::condition_variable wake;
        bool done = false, called = false, queued = false;
        clockid_t clock{};
        bool ownClock = false;
        std::thread caller([&] {
            const QByteArray bytes(reinterpret_cast<const char*>(dump.data()), qsizetype(dump.size()));
            std::unique_lock lock(mutex);
            ownClock = pthread_getcpuclockid(pthread_self(), &clock) == 0;
            queued = ports->midi().sendAsync(bytes) != 0;
            called = true;
            wake.notify_all();
            wake.wait(lock, [&] { return done; });
        });
        const auto cpuOf = [&] {
            timespec t{};
            clock_gettime(clock, &t);
            return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
        };
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return called; });
        }
        const double c0 = 0; // the thread's clock starts with it: the call is counted
        const std::int64_t w0 = nowNs();
        QJsonObject result = window(0.5, scale.seconds(1.5));
        if (ownClock)
            result[QStringLiteral("caller_cpu_ms_per_s")] =
                (cpuOf() - c0) * 1e3 / (double(nowNs() - w0) * 1e-9);
        result[QStringLiteral("queued")] = queued;
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        wake.notify_all();
        caller.join();
        return result; // the child ends without waiting for the rest of the dump
    }
    return failed(QStringLiteral("unknown figure ") + what);
}

QJsonObject floorFigure(const QString& what, const Scale& scale)
{
    if (what == QLatin1String("idle-floor")) {
        HandOff h;
        return window(0.25, scale.seconds(1.5));
    }
    if (what == QLatin1String("rx-floor")) {
        HandOff h;
        Pacer pacer(1000, [&](long n) {
            for (long i = 0; i < n; ++i)
                h.post(nowNs());
        });
        return window(0.25, scale.seconds(1.5), [&] { return h.received(); });
    }
    if (what == QLatin1String("din-floor")) {
        // A caller that waits for the device and is woken by nothing meanwhile.
        static std::mutex mutex;
        static std::condition_variable never;
        std::thread caller([] {
            std::unique_lock lock(mutex);
            never.wait(lock, [] { return false; });
        });
        return waitingCaller(caller, scale);
    }
    if (what == QLatin1String("sweep-floor")) {
        HandOff h;
        return sweep(
            scale,
            [&](double rate) {
                return std::make_unique<Pacer>(rate, [&](long n) {
                    for (long i = 0; i < n; ++i)
                        h.post(nowNs());
                });
            },
            [&] { return h.received(); });
    }
    return failed(QStringLiteral("unknown figure ") + what);
}

QJsonObject overJack(const QString& what, const Scale& scale)
{
#if TQ3_HAVE_JACK && TQ3_BENCH_RTMIDI
    const QString source = qEnvironmentVariable("TQ3_BENCH_SOURCE");
    if (source.isEmpty())
        return failed(QStringLiteral("no source port given"));
    const double seconds = scale.seconds(1.5);
    // idle2: an output open as well, to a port of the driver's that takes what comes.
    const QString sink = what.startsWith(QLatin1String("idle2"))
                             ? qEnvironmentVariable("TQ3_BENCH_SINK")
                             : QString();
    if (what.endsWith(QLatin1String("-ours"))) {
        OurPorts ports(source, sink);
        if (!ports.ok())
            return failed(ports.why());
        return window(0.25, seconds, [&] { return ports.probe.shorts.load(); });
    }
    RtPorts rt(source.toStdString(), sink.toStdString());
    if (!rt.ok())
        return failed(QString::fromStdString(rt.why()));
    return window(0.25, seconds, [&] { return rt.probe.shorts.load(); });
#else
    (void)what;
    (void)scale;
    return failed(QStringLiteral("built without libjack or RtMidi"));
#endif
}

} // namespace

QJsonObject costFigure(const QString& what, const Scale& scale)
{
    if (what.startsWith(QLatin1String("fresh-")))
        return freshSysex(what.mid(6).toLong(), scale);
    if (what.contains(QLatin1String("-jack-")))
        return overJack(what, scale);
    if (what.endsWith(QLatin1String("-floor")))
        return floorFigure(what, scale);
    return oursFigure(what, scale);
}

} // namespace tq3bench
