// Over the ALSA sequencer, ours against RtMidi's ALSA API in the same process. Run inside the
// test machine (scripts/alsa-vm), where Midi Through and VirMIDI are there and nothing else
// listens; `scripts/bench` runs it there as its "alsa" run:
//
//   scripts/alsa-vm build/bench/alsa/bench_alsa_rtmidi [--markdown FILE] [ROUNDS]
//
// Per round, in turns (which library goes first changes from round to round), each library with
// its ports open only in its own turn, so that neither hears the other's traffic:
// - round trips of single note messages through Midi Through, one under way at a time: the
//   round's median and 90th percentile;
// - cost: notes through Midi Through, one a millisecond, and the process's CPU time (all its
//   threads) per note back;
// - System Exclusive goodput through a VirMIDI pair: each library sends to VirMIDI 0-0, whose raw
//   port (hw:0,0) a thread of this program copies to that of VirMIDI 0-1 (hw:0,1), where each
//   library listens: 64 KiB dumps, from the send to the whole message back.
// Prints each figure's ratio ours/RtMidi per round, their median and the worst round, and the
// medians of both; with --markdown, the same as a table with the goals judged by the worst round.

#include "compare/Measure.h"
#include "compare/Messages.h"
#include "compare/Ours.h"

#include <RtMidi.h>
#include <alsa/asoundlib.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QTextStream>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tq3bench;

namespace {

constexpr long kTrips = 300;
constexpr long kCostNotes = 500;
constexpr double kCostGap = 0.001;
constexpr long kDumpBytes = 65536;
constexpr int kDumps = 3;
// RtMidi's output as its users send a large dump over ALSA: in calls of 4 KiB, which one
// sequencer event carries to a receiver with the default pool, at the pace our output keeps to
// a program's port (64 KiB a second). Back to back they overflow RtMidi's own input, which then
// reports "Resource temporarily unavailable" and loses them.
constexpr std::size_t kRtPiece = 4096;
constexpr double kRtPieceGap = double(kRtPiece) / (64 * 1024);
// The goal for the round trip: ours within this of RtMidi's, median and 90th percentile.
constexpr double kTripGoal = 1.3;

// RtMidi's ALSA input and output on the ports whose names contain `inName` and `outName`, open
// only between open() and close().
class RtSide
{
public:
    RtSide(std::string inName, std::string outName)
        : m_inName(std::move(inName)), m_outName(std::move(outName))
    {
        try {
            m_in = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, "bench-rtmidi");
            m_out = std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, "bench-rtmidi");
            m_in->ignoreTypes(false, true, true);
            m_in->setCallback(&RtSide::arrived, this);
        } catch (const RtMidiError& e) {
            m_why = e.getMessage();
        }
    }
    bool ok() const { return m_why.empty(); }
    const std::string& why() const { return m_why; }
    bool open()
    {
        try {
            if (!openNamed(*m_in, m_inName) || !openNamed(*m_out, m_outName)) {
                m_why = "no port \"" + m_inName + "\" or \"" + m_outName + "\" for RtMidi";
                return false;
            }
        } catch (const RtMidiError& e) {
            m_why = e.getMessage();
            return false;
        }
        return true;
    }
    void close()
    {
        m_in->closePort();
        m_out->closePort();
    }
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

private:
    template <class Port> static bool openNamed(Port& port, const std::string& name)
    {
        for (unsigned i = 0; i < port.getPortCount(); ++i) {
            if (port.getPortName(i).find(name) != std::string::npos) {
                port.openPort(i);
                return true;
            }
        }
        return false;
    }
    static void arrived(double, std::vector<unsigned char>* message, void* self)
    {
        auto* s = static_cast<RtSide*>(self);
        if (message->empty())
            return;
        if (message->front() == 0xF0 || message->back() == 0xF7 || message->front() < 0x80)
            s->sysexBytes.fetch_add(long(message->size()));
        else
            s->shorts.fetch_add(1);
        s->lastAt.store(nowNs());
    }

    std::string m_inName, m_outName;
    std::unique_ptr<RtMidiIn> m_in;
    std::unique_ptr<RtMidiOut> m_out;
    std::string m_why;
};

// Copies what arrives on one raw MIDI port to another, as a cable from a device's output to its
// input would: the far side of the VirMIDI pair.
class RawRelay
{
public:
    RawRelay(const char* from, const char* to)
    {
        if (snd_rawmidi_open(&m_in, nullptr, from, SND_RAWMIDI_NONBLOCK) < 0 ||
            snd_rawmidi_open(nullptr, &m_out, to, 0) < 0) {
            m_why = std::string("cannot open the raw MIDI ports ") + from + " and " + to;
            return;
        }
        // Room for a whole dump on the way in, should this thread be late.
        snd_rawmidi_params_t* params = nullptr;
        snd_rawmidi_params_alloca(&params);
        snd_rawmidi_params_current(m_in, params);
        snd_rawmidi_params_set_buffer_size(m_in, params, 256 * 1024);
        snd_rawmidi_params(m_in, params);
        m_thread = std::thread([this] { run(); });
    }
    ~RawRelay()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        if (m_in)
            snd_rawmidi_close(m_in);
        if (m_out)
            snd_rawmidi_close(m_out);
    }
    bool ok() const { return m_why.empty(); }
    const std::string& why() const { return m_why; }

private:
    void run()
    {
        std::vector<pollfd> fds(std::max(1, snd_rawmidi_poll_descriptors_count(m_in)));
        snd_rawmidi_poll_descriptors(m_in, fds.data(), unsigned(fds.size()));
        unsigned char buffer[4096];
        while (!m_stop.load()) {
            if (::poll(fds.data(), fds.size(), 100) <= 0)
                continue;
            for (;;) {
                const ssize_t n = snd_rawmidi_read(m_in, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                if (snd_rawmidi_write(m_out, buffer, std::size_t(n)) != n)
                    std::fprintf(stderr, "bench_alsa_rtmidi: the relay lost bytes\n");
            }
        }
    }

    snd_rawmidi_t* m_in = nullptr;
    snd_rawmidi_t* m_out = nullptr;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::string m_why;
};

// One round of one library.
struct Round
{
    double tripMedian = -1; // seconds
    double tripP90 = -1;
    double costPerNote = -1; // CPU seconds per note back
    double goodput = -1;     // bytes a second
    bool ok() const { return tripMedian > 0 && tripP90 > 0 && costPerNote > 0 && goodput > 0; }
};

// Round trips of notes, one at a time, with `send` and `back()` (notes received so far).
template <class Send, class Back, class LastAt>
bool trips(Send&& send, Back&& back, LastAt&& lastAt, Round* r)
{
    std::vector<double> seconds;
    for (long i = 0; i < kTrips; ++i) {
        const long before = back();
        unsigned char m[3];
        note(i, m);
        const std::int64_t t0 = nowNs();
        send(m);
        if (!waitFor([&] { return back() > before; }, 1.0))
            return false;
        seconds.push_back(double(lastAt() - t0) * 1e-9);
    }
    r->tripMedian = median(seconds);
    r->tripP90 = quantile(seconds, 0.9);
    return true;
}

template <class Send, class Back> bool cost(Send&& send, Back&& back, Round* r)
{
    const long before = back();
    const Usage u0 = usage();
    for (long i = 0; i < kCostNotes; ++i) {
        unsigned char m[3];
        note(i, m);
        send(m);
        sleepSeconds(kCostGap);
    }
    if (!waitFor([&] { return back() >= before + kCostNotes; }, 10.0))
        return false;
    const Usage u1 = usage();
    r->costPerNote = (u1.cpuSeconds - u0.cpuSeconds) / double(kCostNotes);
    return true;
}

bool oursRound(const std::vector<unsigned char>& dump, Round* r)
{
    {
        OurPorts through(QStringLiteral("Midi Through Port-0"),
                         QStringLiteral("Midi Through Port-0"));
        if (!through.ok()) {
            std::fprintf(stderr, "bench_alsa_rtmidi: ours: %s\n", qPrintable(through.why()));
            return false;
        }
        auto send = [&](const unsigned char* m) { through.send(m, 3); };
        auto back = [&] { return through.probe.shorts.load(); };
        auto lastAt = [&] { return through.probe.lastAt.load(); };
        if (!trips(send, back, lastAt, r) || !cost(send, back, r))
            return false;
    }
    OurPorts pair(QStringLiteral("VirMIDI 0-1"), QStringLiteral("VirMIDI 0-0"));
    if (!pair.ok()) {
        std::fprintf(stderr, "bench_alsa_rtmidi: ours: %s\n", qPrintable(pair.why()));
        return false;
    }
    std::vector<double> rates;
    for (int i = 0; i < kDumps; ++i) {
        pair.probe.clear();
        pair.probe.expect(long(dump.size()));
        const std::int64_t t0 = nowNs();
        pair.send(dump.data(), int(dump.size()));
        if (!waitFor([&] { return pair.probe.whole.load() + pair.probe.broken.load() > 0; }, 30) ||
            pair.probe.whole.load() != 1)
            return false;
        rates.push_back(double(dump.size()) / (double(pair.probe.lastAt.load() - t0) * 1e-9));
    }
    r->goodput = median(rates);
    return true;
}

bool rtRound(RtSide& through, RtSide& pair, const std::vector<unsigned char>& dump, Round* r)
{
    if (!through.open())
        return false;
    auto send = [&](const unsigned char* m) { through.send(m, 3); };
    auto back = [&] { return through.shorts.load(); };
    auto lastAt = [&] { return through.lastAt.load(); };
    const bool shortsOk = trips(send, back, lastAt, r) && cost(send, back, r);
    through.close();
    if (!shortsOk || !pair.open())
        return false;
    std::vector<double> rates;
    for (int i = 0; i < kDumps; ++i) {
        pair.sysexBytes.store(0);
        const std::int64_t t0 = nowNs();
        pair.send(dump.data(), dump.size());
        if (!waitFor([&] { return pair.sysexBytes.load() >= long(dump.size()); }, 30)) {
            pair.close();
            return false;
        }
        rates.push_back(double(dump.size()) / (double(pair.lastAt.load() - t0) * 1e-9));
        sleepSeconds(0.05);
    }
    pair.close();
    r->goodput = median(rates);
    return true;
}

struct Figure
{
    const char* name;
    const char* unit;
    double scale; // to the unit
    double Round::*field;
    bool higherIsBetter;
    double goal; // the worst round's ratio must be within it; 0: no goal
};

struct Summary
{
    double median = 0, worst = 0, oursMedian = 0, rtMedian = 0;
    std::vector<double> ratios;
};

Summary summarise(const Figure& f, const std::vector<Round>& ours, const std::vector<Round>& rt)
{
    Summary s;
    std::vector<double> o, t;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        s.ratios.push_back(ours[i].*f.field / (rt[i].*f.field));
        o.push_back(ours[i].*f.field);
        t.push_back(rt[i].*f.field);
    }
    // The worst round: the largest ratio of times, the smallest of rates.
    s.worst = f.higherIsBetter ? *std::min_element(s.ratios.begin(), s.ratios.end())
                               : *std::max_element(s.ratios.begin(), s.ratios.end());
    s.median = median(s.ratios);
    s.oursMedian = median(o) * f.scale;
    s.rtMedian = median(t) * f.scale;
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString markdown;
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--markdown") == 0 && i + 1 < argc)
            markdown = QString::fromLocal8Bit(argv[++i]);
        else if (std::atoi(argv[i]) > 0)
            rounds = std::atoi(argv[i]);
        else {
            std::fprintf(stderr, "usage: bench_alsa_rtmidi [--markdown FILE] [ROUNDS]\n");
            return 2;
        }
    }
    qputenv("TQ3_MIDI_BACKEND", "alsa");
    RawRelay relay("hw:0,0", "hw:0,1");
    if (!relay.ok()) {
        std::fprintf(stderr, "bench_alsa_rtmidi: %s\n", relay.why().c_str());
        return 1;
    }
    RtSide through("Midi Through", "Midi Through");
    RtSide pair("VirMIDI 0-1", "VirMIDI 0-0");
    if (!through.ok() || !pair.ok()) {
        std::fprintf(stderr, "bench_alsa_rtmidi: RtMidi: %s\n",
                     (through.ok() ? pair : through).why().c_str());
        return 1;
    }
    const std::vector<unsigned char> dump = sysexMessage(kDumpBytes);
    std::vector<Round> ours, rt;
    for (int round = 0; round < rounds; ++round) {
        Round o, t;
        for (int turn = 0; turn < 2; ++turn) {
            const bool oursTurn = (turn + round) % 2 == 0;
            const bool done = oursTurn ? oursRound(dump, &o) : rtRound(through, pair, dump, &t);
            if (!done) {
                std::fprintf(stderr,
                             "bench_alsa_rtmidi: round %d, %s: a message did not come back "
                             "whole%s%s\n",
                             round + 1, oursTurn ? "ours" : "RtMidi", oursTurn ? "" : ": ",
                             oursTurn ? "" : (through.why() + pair.why()).c_str());
                return 1;
            }
            sleepSeconds(0.1);
        }
        ours.push_back(o);
        rt.push_back(t);
    }

    const Figure figures[] = {
        {"Round trip of a note through Midi Through, median", "µs", 1e6, &Round::tripMedian,
         false, kTripGoal},
        {"Round trip of a note through Midi Through, 90th percentile", "µs", 1e6, &Round::tripP90,
         false, kTripGoal},
        {"CPU per note through Midi Through (whole process)", "µs", 1e6, &Round::costPerNote,
         false, 0},
        {"System Exclusive goodput through a VirMIDI pair, 64 KiB whole back", "KB/s", 1e-3,
         &Round::goodput, true, 0},
    };
    std::printf("ALSA sequencer, %d rounds; per library and round %ld round trips, %ld notes "
                "for the cost, %d dumps of %ld bytes\n",
                rounds, kTrips, kCostNotes, kDumps, kDumpBytes);
    QString table;
    QTextStream md(&table);
    md << "| Figure | Ours / RtMidi, median | Worst round | Medians (ours, RtMidi) |\n"
       << "|---|---|---|---|\n";
    QString goals;
    for (const Figure& f : figures) {
        const Summary s = summarise(f, ours, rt);
        std::printf("%s: ours/RtMidi %.2fx median, %.2fx worst round; rounds:", f.name, s.median,
                    s.worst);
        for (double r : s.ratios)
            std::printf(" %.2f", r);
        std::printf("; medians ours %.4g %s, RtMidi %.4g %s\n", s.oursMedian, f.unit, s.rtMedian,
                    f.unit);
        // Three significant digits, without an exponent.
        const auto amount = [](double v) {
            return v >= 100 ? QString::number(v, 'f', 0) : QString::number(v, 'g', 3);
        };
        md << "| " << f.name << " | " << QString::number(s.median, 'f', 2) << "x | "
           << QString::number(s.worst, 'f', 2) << "x | " << amount(s.oursMedian) << ' ' << f.unit
           << ", " << amount(s.rtMedian) << ' ' << f.unit << " |\n";
        if (f.goal > 0)
            goals += QStringLiteral("- %1: within %2x of RtMidi in the worst round: %3 (%4x).\n")
                         .arg(QString::fromUtf8(f.name), QString::number(f.goal, 'f', 1),
                              s.worst <= f.goal ? QStringLiteral("holds")
                                                : QStringLiteral("does not hold"),
                              QString::number(s.worst, 'f', 2));
    }
    std::printf("%s", qPrintable(goals));
    if (!markdown.isEmpty()) {
        QFile file(markdown);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::fprintf(stderr, "bench_alsa_rtmidi: cannot write %s\n", qPrintable(markdown));
            return 1;
        }
        QTextStream out(&file);
        out << "One run of " << rounds << " rounds in the test machine, "
            << QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd hh:mm"))
            << " UTC; per library and round " << kTrips << " round trips, " << kCostNotes
            << " notes a millisecond apart for the cost, " << kDumps << " dumps of " << kDumpBytes
            << " bytes.\n\n"
            << table << "\nGoals, judged by the worst round:\n\n"
            << goals;
        if (!file.flush()) {
            std::fprintf(stderr, "bench_alsa_rtmidi: cannot write %s\n", qPrintable(markdown));
            return 1;
        }
    }
    releaseAccessor();
    return 0;
}
