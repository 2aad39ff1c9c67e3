// Over the ALSA sequencer's Midi Through port, ours against RtMidi's ALSA API in the same
// process: each library sends to Midi Through and takes back what it sends back. Run inside the
// test machine (scripts/alsa-vm), where Midi Through is there and nothing else listens:
//
//   scripts/alsa-vm build/bench/alsa/bench_alsa_rtmidi [ROUNDS]
//
// Per round, in turns (which library goes first changes from round to round): round trips of
// single note messages, one under way at a time, and System Exclusive messages of 64 KiB, the
// time from the send to the whole message back. Prints one line per figure with each round's
// ratio ours/RtMidi, their median and the worst round, and the medians of both.

#include "compare/Measure.h"
#include "compare/Messages.h"
#include "compare/Ours.h"

#include <RtMidi.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace tq3bench;

namespace {

constexpr long kTrips = 300;
constexpr long kDumpBytes = 65536;
constexpr int kDumps = 3;
// RtMidi's output as its users send a large dump over ALSA: in calls of 4 KiB, which one
// sequencer event carries to a receiver with the default pool, at the pace our output keeps to
// a program's port (64 KiB a second). Back to back they overflow RtMidi's own input, which then
// reports "Resource temporarily unavailable" and loses them.
constexpr std::size_t kRtPiece = 4096;
constexpr double kRtPieceGap = double(kRtPiece) / (64 * 1024);

// RtMidi's ALSA input and output on Midi Through, with the arrival of what it gets back.
class RtSide
{
public:
    RtSide()
    {
        try {
            m_in = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, "bench-rtmidi");
            m_out = std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, "bench-rtmidi");
            m_in->ignoreTypes(false, true, true);
            m_in->setCallback(&RtSide::arrived, this);
            if (!open(*m_in) || !open(*m_out))
                m_why = "no Midi Through port for RtMidi";
        } catch (const RtMidiError& e) {
            m_why = e.getMessage();
        }
    }
    bool ok() const { return m_why.empty(); }
    const std::string& why() const { return m_why; }
    void send(const unsigned char* bytes, std::size_t length)
    {
        for (std::size_t at = 0; at < length; at += kRtPiece) {
            if (at > 0)
                sleepSeconds(kRtPieceGap);
            m_out->sendMessage(bytes + at, std::min(kRtPiece, length - at));
        }
    }

    std::atomic<long> shorts{0};
    std::atomic<long> sysexBytes{0};
    std::atomic<std::int64_t> lastAt{0};
    std::atomic<bool> listening{false};

private:
    template <class Port> bool open(Port& port)
    {
        for (unsigned i = 0; i < port.getPortCount(); ++i) {
            if (port.getPortName(i).find("Midi Through") != std::string::npos) {
                port.openPort(i);
                return true;
            }
        }
        return false;
    }
    static void arrived(double, std::vector<unsigned char>* message, void* self)
    {
        auto* s = static_cast<RtSide*>(self);
        if (!s->listening.load() || message->empty())
            return;
        if (message->front() == 0xF0 || message->back() == 0xF7 || message->front() < 0x80)
            s->sysexBytes.fetch_add(long(message->size()));
        else
            s->shorts.fetch_add(1);
        s->lastAt.store(nowNs());
    }

    std::unique_ptr<RtMidiIn> m_in;
    std::unique_ptr<RtMidiOut> m_out;
    std::string m_why;
};

// Median seconds of one round trip, one at a time; -1 when one did not come back in time.
double oursTrips(OurPorts& ours)
{
    std::vector<double> seconds;
    for (long i = 0; i < kTrips; ++i) {
        ours.probe.clear();
        unsigned char m[3];
        note(i, m);
        const std::int64_t t0 = nowNs();
        ours.send(m, 3);
        if (!waitFor([&] { return ours.probe.shorts.load() > 0; }, 1.0))
            return -1;
        seconds.push_back(double(ours.probe.lastAt.load() - t0) * 1e-9);
    }
    return median(seconds);
}

double rtTrips(RtSide& rt)
{
    std::vector<double> seconds;
    for (long i = 0; i < kTrips; ++i) {
        rt.shorts.store(0);
        unsigned char m[3];
        note(i, m);
        const std::int64_t t0 = nowNs();
        rt.send(m, 3);
        if (!waitFor([&] { return rt.shorts.load() > 0; }, 1.0))
            return -1;
        seconds.push_back(double(rt.lastAt.load() - t0) * 1e-9);
    }
    return median(seconds);
}

// Bytes a second of 64 KiB dumps, each whole back before the next goes; -1 when one was not.
double oursDumps(OurPorts& ours, const std::vector<unsigned char>& dump)
{
    std::vector<double> rates;
    for (int i = 0; i < kDumps; ++i) {
        ours.probe.clear();
        ours.probe.expect(long(dump.size()));
        const std::int64_t t0 = nowNs();
        ours.send(dump.data(), int(dump.size()));
        if (!waitFor([&] { return ours.probe.whole.load() + ours.probe.broken.load() > 0; }, 30) ||
            ours.probe.whole.load() != 1)
            return -1;
        rates.push_back(double(dump.size()) / (double(ours.probe.lastAt.load() - t0) * 1e-9));
    }
    return median(rates);
}

double rtDumps(RtSide& rt, const std::vector<unsigned char>& dump)
{
    std::vector<double> rates;
    for (int i = 0; i < kDumps; ++i) {
        rt.sysexBytes.store(0);
        const std::int64_t t0 = nowNs();
        rt.send(dump.data(), dump.size());
        if (!waitFor([&] { return rt.sysexBytes.load() >= long(dump.size()); }, 30))
            return -1;
        rates.push_back(double(dump.size()) / (double(rt.lastAt.load() - t0) * 1e-9));
        sleepSeconds(0.05);
    }
    return median(rates);
}

void report(const char* figure, const std::vector<double>& ours, const std::vector<double>& rt,
            bool higherIsBetter)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size(); ++i)
        ratios.push_back(ours[i] / rt[i]);
    // The worst round: the largest ratio of times, the smallest of rates.
    const double worst = higherIsBetter ? *std::min_element(ratios.begin(), ratios.end())
                                        : *std::max_element(ratios.begin(), ratios.end());
    std::printf("%s: ours/RtMidi %.2fx median, %.2fx worst round; rounds:", figure,
                median(ratios), worst);
    for (double r : ratios)
        std::printf(" %.2f", r);
    std::printf("; medians ours %.4g, RtMidi %.4g\n", median(ours), median(rt));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    qputenv("TQ3_MIDI_BACKEND", "alsa");
    RtSide rt;
    if (!rt.ok()) {
        std::fprintf(stderr, "bench_alsa_rtmidi: RtMidi: %s\n", rt.why().c_str());
        return 1;
    }
    OurPorts ours(QStringLiteral("Midi Through Port-0"), QStringLiteral("Midi Through Port-0"));
    if (!ours.ok()) {
        std::fprintf(stderr, "bench_alsa_rtmidi: ours: %s\n", qPrintable(ours.why()));
        return 1;
    }
    const std::vector<unsigned char> dump = sysexMessage(kDumpBytes);
    std::vector<double> tripsOurs, tripsRt, dumpsOurs, dumpsRt;
    for (int round = 0; round < rounds; ++round) {
        // Both inputs hear Midi Through; RtMidi's listens only in its turns, and ours is
        // counted only in its own.
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn + round) % 2 == 0) {
                rt.listening.store(false);
                tripsOurs.push_back(oursTrips(ours));
                dumpsOurs.push_back(oursDumps(ours, dump));
            } else {
                rt.listening.store(true);
                tripsRt.push_back(rtTrips(rt));
                dumpsRt.push_back(rtDumps(rt, dump));
                rt.listening.store(false);
            }
            sleepSeconds(0.1);
        }
        if (tripsOurs.back() < 0 || tripsRt.back() < 0 || dumpsOurs.back() < 0 ||
            dumpsRt.back() < 0) {
            std::fprintf(stderr,
                         "bench_alsa_rtmidi: round %d: a message did not come back whole (ours: "
                         "%g s, %g B/s; RtMidi: %g s, %g B/s)\n",
                         round + 1, tripsOurs.back(), dumpsOurs.back(), tripsRt.back(),
                         dumpsRt.back());
            return 1;
        }
    }
    std::printf("Midi Through, ALSA sequencer, %d rounds, %ld round trips and %d dumps of %ld "
                "bytes per library and round\n",
                rounds, kTrips, kDumps, kDumpBytes);
    report("round trip (s)", tripsOurs, tripsRt, false);
    report("System Exclusive goodput (bytes/s)", dumpsOurs, dumpsRt, true);
    releaseAccessor();
    return 0;
}
