// Over the virtual loopback pair: what an application sees from outputData to its observer,
// against the floor (one ring-and-event hand-off) and against memcpy, in the same process and
// in interleaved order.

#include "compare/Figures.h"
#include "compare/Floor.h"
#include "compare/Measure.h"
#include "compare/Messages.h"
#include "compare/Ours.h"

#include "VirtualMidi.h"

#include <QJsonArray>

#include <cstring>
#include <functional>

namespace tq3bench {

long Scale::count(long full, long least) const
{
    return std::max(least, static_cast<long>(static_cast<double>(full) * factor));
}

double Scale::seconds(double full) const
{
    return full * std::max(factor, 0.25);
}

namespace {

const QString kLoopback = QStringLiteral("Virtual Loopback");
// Enough samples a round for a 99th percentile of 200 values above it.
constexpr long kLatencySamples = 20000;
constexpr double kLatencyGap = 0.00025;

QJsonObject latencyJson(std::vector<std::int64_t>& samples, long got, long sent)
{
    std::vector<double> v(samples.begin(),
                          samples.begin() + std::min<long>(got, long(samples.size())));
    return {{QStringLiteral("median_ns"), median(v)},
            {QStringLiteral("p99_ns"), quantile(v, 0.99)},
            {QStringLiteral("samples"), double(v.size())},
            {QStringLiteral("lost"), double(sent - got)}};
}

// Sends `count` messages at a steady rate, each one alone: the next goes only once the one
// before has arrived, so every message enters a path whose threads have gone back to sleep.
// `send(i)` sends one, `arrived()` counts arrivals (from any start: only its growth counts).
template <class Send, class Arrived>
long paced(long count, double gapSeconds, Send&& send, Arrived&& arrived)
{
    const auto gap =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gapSeconds));
    const long base = arrived();
    auto next = Clock::now() + gap;
    long sent = 0;
    for (long i = 0; i < count; ++i) {
        std::this_thread::sleep_until(next);
        next += gap;
        if (!waitFor([&] { return arrived() - base >= sent; }, 1.0))
            break;
        send(i);
        ++sent;
    }
    waitFor([&] { return arrived() - base >= sent; }, 1.0);
    return sent;
}

QJsonObject latencyOurs(long count, double gap)
{
    OurPorts ports(kLoopback, kLoopback);
    if (!ports.ok())
        return {{QStringLiteral("error"), ports.why()}};
    std::vector<std::int64_t> samples(static_cast<std::size_t>(count));
    const auto send = [&](long i) {
        unsigned char m[3];
        note(i, m);
        ports.probe.sentNow(i);
        ports.send(m, 3);
    };
    const auto arrived = [&] { return ports.probe.shorts.load(std::memory_order_acquire); };
    paced(20, gap, send, arrived); // wakes every thread of the path once before timing
    ports.probe.clear();
    ports.probe.recordInto(samples.data(), count);
    const long sent = paced(count, gap, send, arrived);
    return latencyJson(samples, arrived(), sent);
}

// `stages` hand-offs in a row; 1 is the floor.
QJsonObject latencyFloor(long count, double gap, int stages)
{
    std::vector<std::unique_ptr<HandOff>> chain; // the last stage first
    for (int i = 0; i < stages; ++i)
        chain.push_back(std::make_unique<HandOff>(chain.empty() ? nullptr : chain.back().get()));
    HandOff& first = *chain.back();
    HandOff& last = *chain.front();
    const auto post = [&](long) { first.post(nowNs()); };
    const auto arrived = [&] { return last.received(); };
    paced(20, gap, post, arrived);
    // Samples are kept by the running count, the warm-up's first.
    const long before = arrived();
    std::vector<std::int64_t> all(static_cast<std::size_t>(count + before));
    last.recordInto(all.data(), count + before);
    const long sent = paced(count, gap, post, arrived);
    std::vector<std::int64_t> samples(all.begin() + before, all.end());
    return latencyJson(samples, arrived() - before, sent);
}

// A sender keeps at most `window` messages in flight, so that the figure is what the path takes
// rather than how fast memory can fill it: the loopback is a cable without a speed limit, and
// input that finds no buffer queued is lost, as with WinMM (measured apart, below).
// How long a path must have been quiet before what has not arrived counts as lost.
constexpr double kQuiet = 0.3;

// How many messages were written off, and the quiet time spent waiting before each.
struct Windowed
{
    bool all = true;
    long writeOffs = 0;
};

template <class Send> Windowed windowed(long count, long window, Gate& gate, Send&& send)
{
    // Messages that never arrive are written off once the path has gone quiet, so that the rest
    // still go.
    Windowed w;
    long writtenOff = 0;
    for (long i = 0; i < count; ++i) {
        if (i - writtenOff - gate.count() >= window &&
            !gate.await(i - writtenOff - window / 2, kQuiet)) {
            writtenOff = i - gate.count();
            ++w.writeOffs;
        }
        send(i);
    }
    w.all = gate.await(count - writtenOff, kQuiet) && writtenOff == 0;
    return w;
}

constexpr long kShortWindow = 4096;

QJsonObject shortsOurs(long count)
{
    OurPorts ports(kLoopback, kLoopback);
    if (!ports.ok())
        return {{QStringLiteral("error"), ports.why()}};
    const std::int64_t t0 = nowNs();
    const bool all = windowed(count, kShortWindow, ports.probe.gate, [&](long i) {
        unsigned char m[3];
        note(i, m);
        ports.send(m, 3);
    }).all;
    const double seconds = double(ports.probe.lastAt.load() - t0) * 1e-9;
    const long got = ports.probe.shorts.load();
    return {{QStringLiteral("per_s"), all && seconds > 0 ? double(got) / seconds : 0},
            {QStringLiteral("lost"), double(count - got)}};
}

QJsonObject shortsFloor(long count)
{
    HandOff floor;
    const std::int64_t t0 = nowNs();
    const bool all = windowed(count, kShortWindow, floor.gate, [&](long i) {
                         while (!floor.post(i))
                             std::this_thread::yield();
                     }).all;
    const double seconds = double(floor.lastAt.load() - t0) * 1e-9;
    return {{QStringLiteral("per_s"), all ? double(count) / seconds : 0},
            {QStringLiteral("lost"), double(count - floor.received())}};
}

QJsonObject shortsBatch(long count)
{
    BatchQueue floor;
    const std::int64_t t0 = nowNs();
    const bool all =
        windowed(count, kShortWindow, floor.gate, [&](long i) { floor.post(i); }).all;
    const double seconds = double(floor.lastAt.load() - t0) * 1e-9;
    return {{QStringLiteral("per_s"), all ? double(count) / seconds : 0},
            {QStringLiteral("lost"), double(count - floor.received())}};
}

// One size of the System Exclusive sweep: `count` messages, how fast they arrive whole and what
// CPU time of the process each costs.
struct Burst
{
    double bytesPerSecond = 0;
    double cpuPerMessage = 0;
    long whole = 0;
    long notWhole = 0;
};

QJsonObject toJson(const Burst& b)
{
    return {{QStringLiteral("bytes_per_s"), b.bytesPerSecond},
            {QStringLiteral("cpu_s_per_message"), b.cpuPerMessage},
            {QStringLiteral("whole"), double(b.whole)},
            {QStringLiteral("not_whole"), double(b.notWhole)}};
}

// Half the transport's 64 input buffers in flight: a message takes at least one.
long sysexWindow(long size)
{
    return std::clamp<long>(32 * 4096 / size, 1, 32);
}

// Sends `count` messages of `size` bytes and measures them. The rate is goodput: the bytes of
// the messages that arrived whole over the time spent sending all of them, the lost ones
// included (each from its send to the last thing that came of it; the quiet wait before one is
// written off is left out). A message of more than half the input buffers goes alone (a window
// of one).
template <class Send>
Burst burst(long count, long size, bool paced, Gate& gate, const std::atomic<long>& whole,
            const std::atomic<std::int64_t>& lastAt, Send&& send)
{
    const long window = sysexWindow(size);
    std::int64_t lastSend = 0;
    const auto timedSend = [&](long i) {
        send(i);
        lastSend = nowNs();
    };
    double sending = 0;
    const Usage u0 = usage();
    if (!paced || window > 1) {
        long writeOffs = 0;
        if (!paced) {
            for (long i = 0; i < count; ++i)
                timedSend(i);
            gate.await(count, kQuiet);
        } else {
            writeOffs = windowed(count, window, gate, timedSend).writeOffs;
        }
        sending = double(std::max(lastAt.load(), lastSend) - u0.wallNs) * 1e-9 -
                  double(writeOffs) * kQuiet;
    } else {
        for (long i = 0; i < count; ++i) {
            const long arrived = gate.count();
            const std::int64_t t0 = nowNs();
            timedSend(i);
            gate.await(arrived + 1, kQuiet);
            sending += double(std::max(lastSend, lastAt.load()) - t0) * 1e-9;
        }
    }
    const Usage u1 = usage();
    Burst b;
    b.whole = whole.load();
    b.notWhole = count - b.whole;
    if (sending > 0)
        b.bytesPerSecond = double(b.whole) * double(size) / sending;
    b.cpuPerMessage = (u1.cpuSeconds - u0.cpuSeconds) / double(count);
    return b;
}

Burst sysexOurs(OurPorts& ports, const std::vector<unsigned char>& message, long count,
                bool paced = true)
{
    ports.probe.clear();
    ports.probe.expect(long(message.size()));
    return burst(count, long(message.size()), paced, ports.probe.gate, ports.probe.whole,
                 ports.probe.lastAt,
                 [&](long) { ports.send(message.data(), int(message.size())); });
}

Burst sysexFloor(const std::vector<unsigned char>& message, long count, bool paced = true)
{
    SysexHandOff floor(long(message.size()));
    floor.expect(long(message.size()));
    return burst(count, long(message.size()), paced, floor.gate, floor.whole, floor.lastAt,
                 [&](long) { floor.post(message.data(), long(message.size())); });
}

// memcpy of the same bytes, repeated until the clock can tell. The copy goes half a page away
// from the source: some processors copy at a small fraction of their speed when the
// destination lies just above the source modulo a page, as two heap blocks in a row do.
Burst sysexMemcpy(const std::vector<unsigned char>& message)
{
    constexpr std::uintptr_t kPage = 4096;
    std::vector<unsigned char> space(message.size() + 2 * kPage);
    const auto from = reinterpret_cast<std::uintptr_t>(message.data());
    auto at = reinterpret_cast<std::uintptr_t>(space.data());
    at += (from + kPage / 2 - at) % kPage;
    auto* to = reinterpret_cast<unsigned char*>(at);
    long copies = 0;
    const Usage u0 = usage();
    std::int64_t elapsed = 0;
    do {
        for (int i = 0; i < 16; ++i, ++copies) {
            std::memcpy(to, message.data(), message.size());
            keep(to);
        }
        elapsed = nowNs() - u0.wallNs;
    } while (elapsed < 2000000);
    const Usage u1 = usage();
    Burst b;
    b.whole = copies;
    b.bytesPerSecond = double(copies) * double(message.size()) / (double(elapsed) * 1e-9);
    b.cpuPerMessage = (u1.cpuSeconds - u0.cpuSeconds) / double(copies);
    return b;
}

// Runs the two sides in the order of the round: the reference first in odd rounds.
void interleave(int round, const std::function<void()>& ours, const std::function<void()>& ref)
{
    if (round % 2) {
        ref();
        ours();
    } else {
        ours();
        ref();
    }
}

} // namespace

QJsonObject freshSysex(long size, const Scale& scale)
{
    OurPorts ports(kLoopback, kLoopback);
    if (!ports.ok())
        return {{QStringLiteral("error"), ports.why()}};
    const std::vector<unsigned char> message = sysexMessage(size);
    const long count = scale.count(8, 2);
    const Burst b = sysexOurs(ports, message, count);
    return {{QStringLiteral("size"), double(size)},
            {QStringLiteral("count"), double(count)},
            {QStringLiteral("cpu_ns_per_byte"), b.cpuPerMessage / double(size) * 1e9},
            {QStringLiteral("bytes_per_s"), b.bytesPerSecond},
            {QStringLiteral("not_whole"), double(b.notWhole)}};
}

QJsonObject shortsRound(int round, const Scale& scale, bool oursOnly)
{
    // A few tenths of a second each, so that one scheduling hiccup does not decide the rate.
    const long shorts = scale.count(400000, 1000);
    QJsonObject throughput;
    interleave(
        round, [&] { throughput[QStringLiteral("ours")] = shortsOurs(shorts); },
        [&] {
            if (oursOnly)
                return;
            throughput[QStringLiteral("floor")] = shortsFloor(shorts);
            throughput[QStringLiteral("batch")] = shortsBatch(shorts);
        });
    return throughput;
}

QJsonObject virtualRound(int round, const Scale& scale)
{
    QJsonObject out;
    const long latencyCount = scale.count(kLatencySamples, 200);
    const double gap = kLatencyGap;
    QJsonObject latency;
    interleave(
        round, [&] { latency[QStringLiteral("ours")] = latencyOurs(latencyCount, gap); },
        [&] {
            latency[QStringLiteral("floor")] = latencyFloor(latencyCount, gap, 1);
            latency[QStringLiteral("floor2")] = latencyFloor(latencyCount, gap, 2);
        });
    out[QStringLiteral("latency")] = latency;

    out[QStringLiteral("shorts")] = shortsRound(round, scale);

    // From one data byte to 4 MiB, every factor of four; 4 KiB, 64 KiB and 1 MiB are also the
    // throughput figures.
    QJsonArray sweep;
    OurPorts ports(kLoopback, kLoopback);
    if (!ports.ok())
        out[QStringLiteral("error")] = ports.why();
    for (long size : kSweepSizes) {
        const std::vector<unsigned char> message = sysexMessage(size);
        const long count = scale.count(std::clamp<long>((16L << 20) / size, 8, 4000), 4);
        QJsonObject point{{QStringLiteral("size"), double(size)},
                          {QStringLiteral("count"), double(count)}};
        interleave(
            round,
            [&] {
                if (ports.ok())
                    point[QStringLiteral("ours")] = toJson(sysexOurs(ports, message, count));
            },
            [&] {
                point[QStringLiteral("floor")] = toJson(sysexFloor(message, count));
                point[QStringLiteral("memcpy")] = toJson(sysexMemcpy(message));
            });
        sweep.append(point);
    }
    // A sender that does not wait: 256-byte messages back to back, as fast as memory goes.
    {
        const std::vector<unsigned char> message = sysexMessage(256);
        const long count = scale.count(2000, 100);
        QJsonObject burst{{QStringLiteral("size"), 256.0},
                          {QStringLiteral("count"), double(count)}};
        interleave(
            round,
            [&] {
                if (ports.ok())
                    burst[QStringLiteral("ours")] = toJson(sysexOurs(ports, message, count, false));
            },
            [&] { burst[QStringLiteral("floor")] = toJson(sysexFloor(message, count, false)); });
        out[QStringLiteral("unpaced")] = burst;
    }
    // The same 1 MiB messages over a cable of 20 MB/s: still far beyond any MIDI device (DIN
    // carries 3,125 bytes a second), but no longer faster than the input path drains.
    if (ports.ok()) {
        const std::vector<unsigned char> message = sysexMessage(1048576);
        const long count = scale.count(8, 2);
        const int output = tq3::virtualmidi::portIndex(kLoopback, true);
        tq3::virtualmidi::setRate(output, 20000000);
        out[QStringLiteral("cable")] =
            QJsonObject{{QStringLiteral("size"), 1048576.0},
                        {QStringLiteral("count"), double(count)},
                        {QStringLiteral("ours"), toJson(sysexOurs(ports, message, count))}};
        tq3::virtualmidi::setRate(output, tq3::virtualmidi::kUnlimited);
    }
    out[QStringLiteral("sysex")] = sweep;
    return out;
}

} // namespace tq3bench
