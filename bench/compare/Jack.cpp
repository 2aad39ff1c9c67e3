// Over JACK, ours against RtMidi on the same server in the same process. Each library's output
// goes into a relay client of the driver's, which passes it on in the same period to that
// library's input: the same road for both. Messages alternate between the two libraries.

#include "compare/Figures.h"
#include "compare/JackSide.h"
#include "compare/Measure.h"
#include "compare/Messages.h"
#include "compare/Ours.h"

#include <QJsonArray>

#include <algorithm>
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
    std::vector<std::int64_t> samples;
    long sent = 0;
};

// Round trips, many under way at once: the sides take turns message by message, a random gap
// of 0.1 to 0.3 ms apart (so that sends fall anywhere in the period, alike for all), and each
// message's number tells its send time. Waits for what is under way at the end.
void roundTrips(std::vector<Side*> sides, long count, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> gap(0.0001, 0.0003);
    for (Side* s : sides) {
        s->probe->clear();
        s->samples.assign(static_cast<std::size_t>(count), 0);
        s->probe->recordInto(s->samples.data(), count);
        s->sent = 0;
    }
    for (long i = 0; i < count; ++i) {
        for (std::size_t k = 0; k < sides.size(); ++k) {
            Side& s = *sides[(k + std::size_t(i)) % sides.size()];
            sleepSeconds(gap(random));
            unsigned char m[3];
            note(i, m);
            s.probe->sentNow(i);
            s.send(m, 3);
            ++s.sent;
        }
    }
    for (Side* s : sides)
        s->probe->gate.await(s->sent, 0.5);
    for (Side* s : sides)
        s->probe->recordInto(nullptr, 0);
}

struct SysexResult
{
    std::vector<double> seconds; // of the messages that arrived whole
    double sending = 0;          // every message, from its send to the last that came of it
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
    const std::int64_t sent = nowNs();
    // Three periods for each 4 KiB is far more than either library needs; a refused send is
    // given a moment in case part of it went out anyway.
    const double pieces = std::ceil(double(message.size()) / 4096);
    const double patience = accepted ? 0.25 + 3 * pieces * period : 0.05;
    waitFor([&] { return p.whole.load() + p.broken.load() > 0; }, patience);
    result.sending += double(std::max(sent, p.lastAt.load()) - t0) * 1e-9;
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
    const long got = std::min<long>(s.probe->shorts.load(), long(s.samples.size()));
    const std::vector<double> v(s.samples.begin(), s.samples.begin() + got);
    return {{QStringLiteral("median_ns"), median(v)},
            {QStringLiteral("p99_ns"), quantile(v, 0.99)},
            {QStringLiteral("samples"), double(v.size())},
            {QStringLiteral("lost"), double(s.sent - got)}};
}

// RtMidi's output as its users send a large dump: in calls of 4 KiB, each at most what one
// JACK event can carry; `gap` seconds between calls (0: back to back).
std::function<bool(const unsigned char*, std::size_t)> inCalls(RtPorts& p, double gap)
{
    return [&p, gap](const unsigned char* b, std::size_t n) {
        bool ok = true;
        for (std::size_t at = 0; at < n; at += 4096) {
            if (at > 0 && gap > 0)
                sleepSeconds(gap);
            ok = p.send(b + at, std::min<std::size_t>(4096, n - at)) && ok;
        }
        return ok;
    };
}

constexpr long kLatencySamples = 20000;

// The gap between RtMidi's 4 KiB calls that gets a 1 MiB dump through whole fastest: too short
// and the server's MIDI buffer overflows (the dump arrives broken), too long and the gaps are
// what the figure measures. Each gap is tried up to twice (once more if the first broke); a
// gap counts with the better of its whole tries. 0 when none got through whole.
double bestGap(RtPorts& rt, double period, const JackRelay& relay, QJsonArray* tried)
{
    const std::vector<unsigned char> dump = sysexMessage(1048576);
    const double gaps[] = {0.0001, 0.0002, 0.00035, 0.0005, 0.0007, 0.001, 0.0014, 0.002};
    double best = 0, bestSeconds = 0;
    for (double gap : gaps) {
        Side side{QStringLiteral("search"), &rt.probe, inCalls(rt, gap), {}, 0};
        SysexResult r;
        for (int i = 0; i < 2 && r.seconds.size() < 1; ++i)
            sysexOnce(side, dump, period, relay, r);
        const double seconds = r.seconds.empty() ? 0 : *std::min_element(r.seconds.begin(),
                                                                          r.seconds.end());
        tried->append(QJsonObject{{QStringLiteral("gap_ms"), gap * 1e3},
                                  {QStringLiteral("seconds"), seconds},
                                  {QStringLiteral("not_whole"), double(r.notWhole)}});
        if (seconds > 0 && (best == 0 || seconds < bestSeconds)) {
            best = gap;
            bestSeconds = seconds;
        }
    }
    return best;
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
    std::vector<Side*> order{&sides[0], &sides[1], &sides[2], &sides[3]};
    std::rotate(order.begin(), order.begin() + round % 4, order.end());
    roundTrips(order, 20, 1); // wakes every path once
    roundTrips(order, scale.count(kLatencySamples, 200), static_cast<unsigned>(round) * 7919u + 1u);
    QJsonObject latency;
    for (const Side& s : sides)
        latency[s.name] = latencyJson(s);

    // System Exclusive: ours, RtMidi with the dump in one call (which it cannot carry beyond a
    // period's buffer), and RtMidi in 4 KiB calls back to back and at the gap that serves it
    // best on this server, as its users send large dumps.
    const double period = double(relay.periodFrames()) / std::max(1.0, double(relay.sampleRate()));
    QJsonArray tried;
    const double gap = bestGap(rt, period, relay, &tried);
    Side dumps[4] = {
        sides[0],
        sides[1],
        {QStringLiteral("rtmidi_4k"), &rt.probe, inCalls(rt, 0), {}, 0},
        {QStringLiteral("rtmidi_4k_paced"), &rt.probe, inCalls(rt, gap > 0 ? gap : 0.0014), {},
         0},
    };
    QJsonArray sysex;
    const std::pair<long, long> sizes[] = {{4096, 16}, {65536, 8}, {1048576, 3}};
    for (const auto& [size, full] : sizes) {
        const std::vector<unsigned char> message = sysexMessage(size);
        const long count = scale.count(full, 1);
        // 4 KiB fits one call: the RtMidi variants would be the same.
        const int n = size > 4096 ? 4 : 2;
        SysexResult results[4];
        for (long i = 0; i < count; ++i) {
            for (int k = 0; k < n; ++k) {
                const int which = (k + int(i) + round) % n;
                sysexOnce(dumps[which], message, period, relay, results[which]);
            }
        }
        QJsonObject point{{QStringLiteral("size"), double(size)},
                          {QStringLiteral("count"), double(count)}};
        for (int k = 0; k < n; ++k) {
            const SysexResult& r = results[k];
            point[dumps[k].name] = QJsonObject{
                {QStringLiteral("median_s"), median(r.seconds)},
                {QStringLiteral("bytes_per_s"),
                 r.sending > 0 ? double(r.seconds.size()) * double(size) / r.sending : 0.0},
                {QStringLiteral("whole"), double(r.seconds.size())},
                {QStringLiteral("not_whole"), double(r.notWhole)},
                {QStringLiteral("not_whole_in_time"), double(r.notWholeInTime)}};
        }
        sysex.append(point);
    }

    return {{QStringLiteral("latency"), latency},
            {QStringLiteral("sysex"), sysex},
            {QStringLiteral("rtmidi_gap_ms"), gap * 1e3},
            {QStringLiteral("rtmidi_gap_search"), tried},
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
    std::vector<Side*> order{&sides[round % 2], &sides[(round + 1) % 2]};
    roundTrips(order, 20, 3);
    roundTrips(order, scale.count(kLatencySamples, 200),
               static_cast<unsigned>(round) * 104729u + 3u);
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
