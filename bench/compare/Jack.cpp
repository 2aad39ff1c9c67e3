// Over JACK, ours against RtMidi on the same server in the same process. Each library's output
// goes into a relay client of the driver's, which passes it on in the same period to that
// library's input: the same road for both. Messages alternate between the two libraries.

#include "compare/Figures.h"
#include "compare/JackSide.h"
#include "compare/Measure.h"
#include "compare/Messages.h"
#include "compare/Ours.h"

#include <QJsonArray>

#include <cmath>
#include <functional>
#include <random>

namespace tq3bench {

#if TQ3_HAVE_JACK && TQ3_BENCH_RTMIDI

namespace {

struct Side
{
    QString name;
    Probe* probe;
    std::function<bool(const unsigned char*, std::size_t)> send;
    std::vector<double> latencies;
    long lost = 0;
};

// One short message, then its round trip; false when it did not come back.
void roundTrip(Side& side, long i)
{
    const long before = side.probe->shorts.load();
    const unsigned char note[] = {0x90, static_cast<unsigned char>(i & 0x7F), 0x40};
    const std::int64_t t0 = nowNs();
    side.probe->sentAt.store(t0, std::memory_order_release);
    side.send(note, 3);
    if (!waitFor([&] { return side.probe->shorts.load() > before; }, 0.5)) {
        ++side.lost;
        return;
    }
    side.latencies.push_back(double(side.probe->lastAt.load() - t0));
}

struct SysexResult
{
    std::vector<double> seconds; // of the messages that arrived whole
    long notWhole = 0;
    long notWholeInTime = 0; // of those, the ones during which no period was late
};

// `period`: seconds per JACK period.
void sysexOnce(Side& side, const std::vector<unsigned char>& message, double period,
               const JackRelay& relay, SysexResult& result)
{
    Probe& p = *side.probe;
    const long late = relay.xruns();
    p.clear();
    p.expect(long(message.size()));
    const std::int64_t t0 = nowNs();
    const bool accepted = side.send(message.data(), message.size());
    // Three periods for each 4 KiB is far more than either library needs; a refused send is
    // given a moment in case part of it went out anyway.
    const double pieces = std::ceil(double(message.size()) / 4096);
    const double patience = accepted ? 0.25 + 3 * pieces * period : 0.05;
    waitFor([&] { return p.whole.load() + p.broken.load() > 0; }, patience);
    if (p.whole.load() == 1 && p.broken.load() == 0) {
        result.seconds.push_back(double(p.lastAt.load() - t0) * 1e-9);
    } else {
        ++result.notWhole;
        // A late period cuts a message that spans it (the input drops what the server cut).
        if (relay.xruns() == late)
            ++result.notWholeInTime;
    }
    // Whatever is left of a failed message must not count for the next one.
    if (!accepted || p.whole.load() != 1)
        sleepSeconds(0.05);
}

QJsonObject latencyJson(const Side& s)
{
    return {{QStringLiteral("median_ns"), median(s.latencies)},
            {QStringLiteral("p99_ns"), quantile(s.latencies, 0.99)},
            {QStringLiteral("samples"), double(s.latencies.size())},
            {QStringLiteral("lost"), double(s.lost)}};
}

} // namespace

QJsonObject jackRound(int round, const Scale& scale)
{
    // Each library's output to its own input; and across, which tells the two halves of our
    // round trip apart.
    JackRelay relay("tq3bench", {"ours", "rt", "o2r", "r2o"}, false);
    if (!relay.ok())
        return {{QStringLiteral("error"), QString::fromStdString(relay.why())}};
    const auto port = [&](const char* name) {
        return QString::fromStdString(relay.portName(name));
    };
    OurPorts ours(port("ours_out"), port("ours_in"));
    OurPorts oursAcross(port("r2o_out"), port("o2r_in"));
    if (!ours.ok() || !oursAcross.ok())
        return {{QStringLiteral("error"), ours.ok() ? oursAcross.why() : ours.why()}};
    RtPorts rt(relay.portName("rt_out"), relay.portName("rt_in"));
    RtPorts rtAcross(relay.portName("o2r_out"), relay.portName("r2o_in"));
    if (!rt.ok() || !rtAcross.ok())
        return {
            {QStringLiteral("error"), QString::fromStdString(rt.ok() ? rtAcross.why() : rt.why())}};

    const auto oursSend = [](OurPorts& p) {
        return [&p](const unsigned char* b, std::size_t n) { return p.send(b, int(n)); };
    };
    const auto rtSend = [](RtPorts& p) {
        return [&p](const unsigned char* b, std::size_t n) { return p.send(b, n); };
    };
    Side sides[4] = {
        {QStringLiteral("ours"), &ours.probe, oursSend(ours), {}, 0},
        {QStringLiteral("rtmidi"), &rt.probe, rtSend(rt), {}, 0},
        {QStringLiteral("ours_to_rtmidi"), &rtAcross.probe, oursSend(oursAcross), {}, 0},
        {QStringLiteral("rtmidi_to_ours"), &oursAcross.probe, rtSend(rtAcross), {}, 0},
    };

    // A random gap, so that sends fall anywhere in the period, alike for all.
    std::mt19937 random(static_cast<unsigned>(round) * 7919u + 1u);
    std::uniform_real_distribution<double> gap(0.002, 0.004);
    const long trips = scale.count(200, 20);
    for (Side& s : sides) // wakes every path once
        roundTrip(s, 0), s.latencies.clear(), s.lost = 0;
    for (long i = 0; i < trips; ++i) {
        for (int k = 0; k < 4; ++k) {
            sleepSeconds(gap(random));
            roundTrip(sides[(k + i + round) % 4], i);
        }
    }
    QJsonObject latency;
    for (const Side& s : sides)
        latency[s.name] = latencyJson(s);

    QJsonArray sysex;
    const double period = double(relay.periodFrames()) / std::max(1.0, double(relay.sampleRate()));
    const std::pair<long, long> sizes[] = {{4096, 16}, {65536, 6}, {1048576, 2}};
    for (const auto& [size, full] : sizes) {
        const std::vector<unsigned char> message = sysexMessage(size);
        const long count = scale.count(full, 1);
        SysexResult results[2];
        for (long i = 0; i < count; ++i) {
            for (int k = 0; k < 2; ++k) {
                const int which = (k + int(i) + round) % 2;
                sysexOnce(sides[which], message, period, relay, results[which]);
            }
        }
        QJsonObject point{{QStringLiteral("size"), double(size)},
                          {QStringLiteral("count"), double(count)}};
        for (int k = 0; k < 2; ++k)
            point[sides[k].name] = QJsonObject{
                {QStringLiteral("median_s"), median(results[k].seconds)},
                {QStringLiteral("whole"), double(results[k].seconds.size())},
                {QStringLiteral("not_whole"), double(results[k].notWhole)},
                {QStringLiteral("not_whole_in_time"), double(results[k].notWholeInTime)}};
        sysex.append(point);
    }

    return {{QStringLiteral("latency"), latency},
            {QStringLiteral("sysex"), sysex},
            {QStringLiteral("rtmidi_errors"), double(rt.errors())},
            {QStringLiteral("rtmidi_last_error"), QString::fromStdString(rt.lastError())},
            {QStringLiteral("relay_dropped"), double(relay.dropped())},
            {QStringLiteral("xruns"), double(relay.xruns())},
            {QStringLiteral("period_frames"), double(relay.periodFrames())},
            {QStringLiteral("sample_rate"), double(relay.sampleRate())},
            {QStringLiteral("midi_buffer_bytes"), double(relay.midiBufferBytes())}};
}

QJsonObject jackOneWay(int round, const Scale& scale)
{
    // Our client with an output only: no road leads from its ports back to itself, as none does
    // for RtMidi, whose input and output are clients of their own.
    JackRelay relay("tq3bench1", {"o2r", "rt"}, false);
    if (!relay.ok())
        return {{QStringLiteral("error"), QString::fromStdString(relay.why())}};
    OurPorts ours(QString(), QString::fromStdString(relay.portName("o2r_in")));
    if (!ours.ok())
        return {{QStringLiteral("error"), ours.why()}};
    RtPorts listener(relay.portName("o2r_out"), std::string());
    RtPorts rt(relay.portName("rt_out"), relay.portName("rt_in"));
    if (!listener.ok() || !rt.ok())
        return {{QStringLiteral("error"),
                 QString::fromStdString(listener.ok() ? rt.why() : listener.why())}};
    Side sides[2] = {
        {QStringLiteral("ours_to_rtmidi"),
         &listener.probe,
         [&](const unsigned char* b, std::size_t n) { return ours.send(b, int(n)); },
         {},
         0},
        {QStringLiteral("rtmidi"),
         &rt.probe,
         [&](const unsigned char* b, std::size_t n) { return rt.send(b, n); },
         {},
         0},
    };
    std::mt19937 random(static_cast<unsigned>(round) * 104729u + 3u);
    std::uniform_real_distribution<double> gap(0.002, 0.004);
    const long trips = scale.count(200, 20);
    for (Side& s : sides)
        roundTrip(s, 0), s.latencies.clear(), s.lost = 0;
    for (long i = 0; i < trips; ++i) {
        for (int k = 0; k < 2; ++k) {
            sleepSeconds(gap(random));
            roundTrip(sides[(k + i + round) % 2], i);
        }
    }
    QJsonObject latency;
    for (const Side& s : sides)
        latency[s.name] = latencyJson(s);
    return {{QStringLiteral("latency"), latency}, {QStringLiteral("xruns"), double(relay.xruns())}};
}

#else

QJsonObject jackRound(int, const Scale&)
{
    return {{QStringLiteral("error"), QStringLiteral("built without libjack or RtMidi")}};
}

QJsonObject jackOneWay(int, const Scale&)
{
    return {{QStringLiteral("error"), QStringLiteral("built without libjack or RtMidi")}};
}

#endif

} // namespace tq3bench
