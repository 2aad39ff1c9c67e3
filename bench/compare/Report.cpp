/*
 * Turns the raw rounds of the benchmark into one JSON report and renders that report as plain text
 * or Markdown. report() lines up ours and a reference round by round as Rows, finish() reduces
 * each Row to medians, ratios and a spread, and the goals are judged from those finished rows. In
 * a row, a missing measurement is NaN here, null in the JSON and a dash in the tables. Goals find
 * their row by the text of its figure and reference, and a table starts wherever the section
 * changes, so the wording and order of rows matter.
 */
#include "compare/Report.h"

#include "compare/Figures.h"
#include "compare/Measure.h"

#include <QJsonValue>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace tq3bench {

namespace {

// Stands for a value that was not measured. NaN fails every ordered comparison, so a test such as
// `x > 0` rejects it by itself, but it has to be kept out of medians and of min and max, which is
// what valid() is for.
constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// The kind decides which fields finish() writes for a row, and through them what cells() prints.
// Only Cost and Speed rows get a ratio and a worst round, so only they can serve a goal.
enum class Kind {
    Cost,  // lower is better; ratio ours / reference
    Speed, // higher is better; ratio reference / ours, so that above 1 is still "ours costs more"
    Count, // messages that did not arrive whole, summed over the rounds
    Slope, // growth exponents; no ratio
};

// The number at a slash path, or NaN.
double valueAt(const QJsonValue& root, const QString& path)
{
    // Goes down one object per key: "latency/ours/median_ns" takes the member latency, then ours,
    // then the number. A round that holds nothing but an error ends at the first missing key and
    // yields NaN, so callers need no check of their own.
    QJsonValue v = root;
    for (const QString& key : path.split(QLatin1Char('/'))) {
        if (!v.isObject())
            return kMissing;
        v = v.toObject().value(key);
    }
    return v.isDouble() ? v.toDouble() : kMissing;
}

// Keeps the order but not the positions, so the result suits medians, sums and ranges. It must not
// be used to pair ours with the reference, because a dropped round would shift all later ones.
std::vector<double> valid(const std::vector<double>& v)
{
    std::vector<double> out;
    for (double x : v)
        if (!std::isnan(x))
            out.push_back(x);
    return out;
}

// Half the range over the median: the run's spread, as a fraction.
double spreadOf(const std::vector<double>& v)
{
    // A single round has no range, and a spread of 0 would look like perfect agreement.
    if (v.size() < 2)
        return kMissing;
    // For ratios 1.0, 1.1 and 1.2 this gives 0.2 / (2 * 1.1), about 0.09, which cells() prints as
    // +-9%. The caller passes values without NaN.
    const double m = median(v);
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return m != 0 ? (*hi - *lo) / (2 * std::fabs(m)) : kMissing;
}

// JSON has no NaN, so a missing value is stored as null. format() and valueAt() both take anything
// that is not a number as missing, which closes the circle.
QJsonValue number(double v)
{
    return std::isnan(v) ? QJsonValue() : QJsonValue(v);
}

// One line of the tables before it is summed up. Index i of `ours` and of `ref` must be the same
// round, since finish() divides them pairwise; a vector may be empty when that side was not
// measured.
struct Row
{
    QString section;
    QString figure;
    QString unit;
    QString reference; // empty: the section's reference
    Kind kind = Kind::Cost;
    std::vector<double> ours, ref;     // one per round
    std::vector<double> oursOf, refOf; // Count: messages sent per round
    double negligible = 0;             // a reference at or below this makes no ratio
};

// Writes the per-round values first, then the summary its kind calls for: sums for Count, a median
// and an absolute spread for Slope, medians with ratios for Cost and Speed. Each kind returns by
// itself, so a field of one kind does not turn up in another.
QJsonObject finish(const Row& row)
{
    QJsonObject o{{QStringLiteral("section"), row.section},
                  {QStringLiteral("figure"), row.figure},
                  {QStringLiteral("unit"), row.unit},
                  {QStringLiteral("reference"), row.reference},
                  {QStringLiteral("ours_rounds"), toJson(row.ours)},
                  {QStringLiteral("reference_rounds"), toJson(row.ref)}};
    // These copies serve the medians and sums only. The ratios further down go back to row.ours
    // and row.ref, where the index still tells the round.
    const std::vector<double> ours = valid(row.ours), ref = valid(row.ref);
    if (row.kind == Kind::Count) {
        const auto sum = [](const std::vector<double>& v) {
            double s = 0;
            for (double x : valid(v))
                s += x;
            return s;
        };
        o[QStringLiteral("kind")] = QStringLiteral("count");
        // Null when no round has a count, so that the cell shows a dash; a sum of 0 would claim
        // that every message arrived whole.
        o[QStringLiteral("ours")] = ours.empty() ? QJsonValue() : QJsonValue(sum(row.ours));
        o[QStringLiteral("ours_of")] = sum(row.oursOf);
        o[QStringLiteral("reference_value")] =
            ref.empty() ? QJsonValue() : QJsonValue(sum(row.ref));
        o[QStringLiteral("reference_of")] = sum(row.refOf);
        return o;
    }
    const double oursMedian = ours.empty() ? kMissing : median(ours);
    const double refMedian = ref.empty() ? kMissing : median(ref);
    o[QStringLiteral("ours")] = number(oursMedian);
    o[QStringLiteral("reference_value")] = number(refMedian);
    if (row.kind == Kind::Slope) {
        o[QStringLiteral("kind")] = QStringLiteral("slope");
        // The half range stays absolute here, as an exponent can lie near 0, where a fraction of
        // the median would blow up. Slopes of 0.90 and 1.00 give 0.05.
        if (ours.size() >= 2) {
            const auto [lo, hi] = std::minmax_element(ours.begin(), ours.end());
            o[QStringLiteral("spread_abs")] = (*hi - *lo) / 2;
        }
        return o;
    }
    o[QStringLiteral("kind")] =
        row.kind == Kind::Cost ? QStringLiteral("cost") : QStringLiteral("speed");
    std::vector<double> ratios;
    // A reference close to nothing makes a huge ratio out of noise. With the 0.05 ms/s limit of
    // the CPU rows, a reference median of 0.03 makes no ratio, while both values are still shown.
    // The default limit of 0 still demands a positive reference, and NaN is ruled out as well.
    const bool refUsable = !std::isnan(refMedian) && refMedian > row.negligible;
    // Each round is divided by its own reference, so that whatever slowed the whole machine in one
    // round weighs on both sides of the ratio. With an unusable reference the loop does not run
    // and the ratios stay empty.
    for (std::size_t i = 0; refUsable && i < row.ours.size() && i < row.ref.size(); ++i) {
        const double a = row.ours[i], b = row.ref[i];
        // Zero is skipped on either side: it may be the divisor, and a goodput of 0 means that
        // nothing arrived whole, which the count rows report.
        if (std::isnan(a) || std::isnan(b) || a <= 0 || b <= 0)
            continue;
        // Turned so that above 1 is worse for ours in both kinds: a cost of 30 against 20 gives
        // 1.5, and a speed of 50 against 100 gives 2.
        ratios.push_back(row.kind == Kind::Cost ? a / b : b / a);
    }
    o[QStringLiteral("ratio_rounds")] = toJson(ratios);
    if (!ratios.empty()) {
        // The median of the ratios, which can differ from the ratio of the two medians shown
        // beside it. Ours 10, 20, 60 against 20, 30, 10 gives ratios 0.5, 0.67 and 6, so 0.67 is
        // reported although both medians are 20.
        o[QStringLiteral("ratio")] = median(ratios);
        // The round that went worst for ours: a figure that only lucky rounds reach is not one.
        o[QStringLiteral("worst")] = *std::max_element(ratios.begin(), ratios.end());
        o[QStringLiteral("spread")] = number(spreadOf(ratios));
    } else {
        // Without ratios the spread describes the values of ours instead, so that the row still
        // tells how steady they were.
        o[QStringLiteral("spread")] = number(spreadOf(ours));
    }
    return o;
}

// Per round: the object of the sweep point of `size` in `list`.
QJsonValue sweepPoint(const QJsonValue& round, double size)
{
    // Comparing doubles with == is sound here because the sizes are whole numbers that a double
    // holds exactly.
    for (const QJsonValue& p : round.toObject().value(QStringLiteral("sysex")).toArray())
        if (p.toObject().value(QStringLiteral("size")).toDouble() == size)
            return p;
    // A null value: valueAt() turns it into NaN, so a size that was not measured becomes a missing
    // round.
    return {};
}

// Does for the rate sweep what sweepPoint() does for sizes, but looks in the `points` list of a
// cost result.
QJsonValue ratePoint(const QJsonValue& result, double rate)
{
    for (const QJsonValue& p : result.toObject().value(QStringLiteral("points")).toArray())
        if (p.toObject().value(QStringLiteral("rate")).toDouble() == rate)
            return p;
    return {};
}

// These names also become part of the figure texts: 3 gives "3 B" and 65536 gives "64 KiB". The
// goals look for such texts, "System Exclusive 3 B, CPU per message" among them, so a new format
// here would leave those goals without a row.
QString sizeName(double bytes)
{
    if (bytes >= 1048576)
        return QStringLiteral("%1 MiB").arg(bytes / 1048576);
    if (bytes >= 1024)
        return QStringLiteral("%1 KiB").arg(bytes / 1024);
    return QStringLiteral("%1 B").arg(bytes);
}

// The sizes are taken from the shared list, so the growth table and the slopes follow when that
// list changes. The sizes named in the loops of report() are written out there and do not.
const std::vector<double> kSizes(std::begin(kSweepSizes), std::end(kSweepSizes));
// Must equal the `rate` values in the results exactly; a rate without a matching point comes out
// as missing.
const double kRates[] = {1, 10, 100, 1000, 10000, 100000};

} // namespace

// Works in a fixed order: collect the rows section by section, finish them, gather the errors,
// then judge the goals from the finished rows. A goal therefore sees the very ratio that the
// tables show. The two growth tables are built along the way and do not pass through Row.
QJsonObject report(const Raw& raw, const QJsonObject& machine, int rounds)
{
    QList<Row> rows;
    using Values = std::vector<double>;
    // Gives one value for every round, missing ones as NaN, so vectors made from the same list
    // have the same length and agree by index.
    const auto perRound = [](const QJsonArray& list,
                             const std::function<double(const QJsonValue&)>& f) {
        Values v;
        for (const QJsonValue& r : list)
            v.push_back(f(r));
        return v;
    };
    const auto at = [&](const QJsonArray& list, const QString& path) {
        return perRound(list, [&](const QJsonValue& r) { return valueAt(r, path); });
    };
    // add() reads this variable when it is called, so it has to be set before the first row of a
    // section. Rows of one section must also stay together, because the renderers start a new
    // table at each change.
    QString section;
    const auto add = [&](const QString& figure, const QString& unit, const QString& reference,
                         Kind kind, const Values& ours, const Values& ref, double negligible = 0) {
        // The values are kept as measured. `unit` names how format() is to print them, not always
        // what they are in: the latencies marked "us" are nanoseconds until then.
        Row row;
        row.section = section;
        row.figure = figure;
        row.unit = unit;
        row.reference = reference;
        row.kind = kind;
        row.ours = ours;
        row.ref = ref;
        row.negligible = negligible;
        rows.append(row);
    };
    // Both sides were sent the same number of messages, so `sent` serves as the total for both. An
    // empty `ref` shows as a dash.
    const auto addCount = [&](const QString& figure, const Values& ours, const Values& ref,
                              const Values& sent) {
        add(figure, QStringLiteral("count"), {}, Kind::Count, ours, ref);
        // Fills in the row that add() has just appended, so nothing may be added in between.
        rows.last().oursOf = sent;
        rows.last().refOf = sent;
    };
    const auto s = [](const char* text) { return QString::fromUtf8(text); };

    // --- input path over the virtual loopback
    section = s("Input path, virtual loopback; reference: the floor (one ring-and-event hand-off)");
    const QJsonArray& v = raw.virtualRounds;
    add(s("latency, median (one message at a time, 4,000 a second)"), s("us"), {}, Kind::Cost,
        at(v, s("latency/ours/median_ns")), at(v, s("latency/floor/median_ns")));
    add(s("latency, 99th percentile"), s("us"), {}, Kind::Cost, at(v, s("latency/ours/p99_ns")),
        at(v, s("latency/floor/p99_ns")));
    // The same figure as above against another reference. The goal for loopback latency picks this
    // row by its reference text, as the figure alone would match both.
    add(s("latency, median"), s("us"), s("2 hand-offs in a row"), Kind::Cost,
        at(v, s("latency/ours/median_ns")), at(v, s("latency/floor2/median_ns")));
    add(s("short messages per second"), s("msg/s"), {}, Kind::Speed, at(v, s("shorts/ours/per_s")),
        at(v, s("shorts/floor/per_s")));
    add(s("short messages per second"), s("msg/s"), s("batching queue"), Kind::Speed,
        at(v, s("shorts/ours/per_s")), at(v, s("shorts/batch/per_s")));
    // Small messages, where the hand-offs are all of the cost: CPU time of the process per
    // message, both sides with the same window of messages in flight.
    for (double size : {3.0, 16.0, 64.0}) {
        add(s("System Exclusive ") + sizeName(size) + s(", CPU per message"), s("us/msg"), {},
            Kind::Cost, perRound(v, [&](const QJsonValue& r) {
                // Seconds become nanoseconds, because format() divides "us/msg" by 1000: 2e-6 s is
                // stored as 2000 and printed as 2.00 us.
                return valueAt(sweepPoint(r, size), s("ours/cpu_s_per_message")) * 1e9;
            }),
            perRound(v, [&](const QJsonValue& r) {
                return valueAt(sweepPoint(r, size), s("floor/cpu_s_per_message")) * 1e9;
            }));
    }
    for (double size : {4096.0, 65536.0, 1048576.0}) {
        // Reads a path inside the sweep point of this size, round by round. The point is looked up
        // by size, so the order of the sizes in a round does not matter.
        const auto of = [&](const char* path) {
            return perRound(
                v, [&](const QJsonValue& r) { return valueAt(sweepPoint(r, size), s(path)); });
        };
        const QString name = s("System Exclusive ") + sizeName(size);
        // Two rows share this figure and differ only in the reference, which cells() prints in
        // brackets behind the reference value.
        add(name + s(", goodput"), s("MB/s"), s("memcpy"), Kind::Speed, of("ours/bytes_per_s"),
            of("memcpy/bytes_per_s"));
        add(name + s(", goodput"), s("MB/s"), s("floor, 4 KiB records"), Kind::Speed,
            of("ours/bytes_per_s"), of("floor/bytes_per_s"));
        addCount(name + s(", not arrived whole"), of("ours/not_whole"), of("floor/not_whole"),
                 of("count"));
    }
    // There is no reference for this one, hence the empty list in its place.
    addCount(s("1 MiB over a 20 MB/s cable: not arrived whole"), at(v, s("cable/ours/not_whole")),
             {}, at(v, s("cable/count")));
    addCount(s("256 B back to back, unpaced: not arrived whole"),
             at(v, s("unpaced/ours/not_whole")), at(v, s("unpaced/floor/not_whole")),
             at(v, s("unpaced/count")));

    // --- over JACK
    section = s("Over JACK; reference: RtMidi 5 (UNIX_JACK) on the same server, same run, "
                "messages alternating");
    const QJsonArray& j = raw.jackRounds;
    // An empty reference stands for the one named in the section title. The goal for the round
    // trip has an empty reference too, and that is how it finds this row.
    add(s("round trip, median"), s("us"), {}, Kind::Cost, at(j, s("latency/ours/median_ns")),
        at(j, s("latency/rtmidi/median_ns")));
    add(s("round trip, 99th percentile"), s("us"), {}, Kind::Cost, at(j, s("latency/ours/p99_ns")),
        at(j, s("latency/rtmidi/p99_ns")));
    // The two halves of our round trip, each with RtMidi at the other end.
    add(s("our output to RtMidi's input, median"), s("us"), s("RtMidi to RtMidi"), Kind::Cost,
        at(j, s("latency/ours_to_rtmidi/median_ns")), at(j, s("latency/rtmidi/median_ns")));
    add(s("RtMidi's output to our input, median"), s("us"), s("RtMidi to RtMidi"), Kind::Cost,
        at(j, s("latency/rtmidi_to_ours/median_ns")), at(j, s("latency/rtmidi/median_ns")));
    // These rounds come from a run of their own, so RtMidi's figure has to come from them as well.
    // Taking it from the rounds above would pair values that were not measured together.
    const QJsonArray& one = raw.jackOneWayRounds;
    add(s("our output to RtMidi's input, median, no input of ours open"), s("us"),
        s("RtMidi to RtMidi"), Kind::Cost, at(one, s("latency/ours_to_rtmidi/median_ns")),
        at(one, s("latency/rtmidi/median_ns")));
    for (double size : {4096.0, 65536.0, 1048576.0}) {
        const auto of = [&](const QString& path) {
            return perRound(
                j, [&](const QJsonValue& r) { return valueAt(sweepPoint(r, size), path); });
        };
        // Time to arrive, with the rounds taken out in which nothing arrived whole. Both lists
        // come from the same rounds, so one index serves both.
        const auto whole = [&](const QString& who) {
            // A median over messages that never arrived whole means nothing.
            Values t = of(who + s("/median_s"));
            const Values n = of(who + s("/whole"));
            // Written as !(n > 0) because that also catches NaN; n <= 0 would let a missing count
            // pass.
            for (std::size_t i = 0; i < t.size(); ++i)
                if (i >= n.size() || !(n[i] > 0))
                    t[i] = kMissing;
            return t;
        };
        const QString name = s("System Exclusive ") + sizeName(size);
        // At this size a message fits one call, and jackRound() measures ours and plain RtMidi
        // only. Rows for the 4 KiB variants would stay empty, so the loop moves on.
        if (size == 4096.0) {
            add(name + s(", time to arrive whole"), s("ms"), {}, Kind::Cost, whole(s("ours")),
                whole(s("rtmidi")));
            addCount(name + s(", not arrived whole"), of(s("ours/not_whole")),
                     of(s("rtmidi/not_whole")), of(s("count")));
            continue;
        }
        // Against RtMidi with the dump in one call, and in 4 KiB calls as its users send one.
        const std::pair<const char*, const char*> refs[] = {
            {"rtmidi", "RtMidi, one call"},
            {"rtmidi_4k", "RtMidi, 4 KiB calls"},
            {"rtmidi_4k_paced", "RtMidi, 4 KiB calls at its best gap"}};
        // This goodput counts only what arrived whole but the time of every message: two of three
        // 1 MiB messages whole in 0.5 s altogether make about 4.2 MB/s. When none arrives whole it
        // is 0, and finish() then makes no ratio.
        for (const auto& [key, label] : refs)
            add(name + s(", goodput"), s("MB/s"), s(label), Kind::Speed,
                of(s("ours/bytes_per_s")), of(s(key) + s("/bytes_per_s")));
        // A loop of its own, so that the goodput rows stand together and the counts follow. The
        // label goes into the figure text here, since addCount() leaves the reference empty.
        for (const auto& [key, label] : refs)
            addCount(name + s(", not arrived whole (reference: ") + s(label) + s(")"),
                     of(s("ours/not_whole")), of(s(key) + s("/not_whole")), of(s("count")));
        addCount(name + s(", of ours not whole, with no period late meanwhile"),
                 of(s("ours/not_whole_in_time")), {}, of(s("count")));
    }

    // --- cost
    section = s("Cost of the process: CPU time per second and wake-ups per second");
    // Adds two rows, CPU and wake-ups, from two results looked up by name. An unknown name gives
    // an empty array, so the row appears with dashes instead of failing. The last arguments are
    // the levels at or below which a reference median is too small to divide by: 0.05 ms/s and
    // half a wake-up per second.
    const auto costRows = [&](const QString& figure, const QString& oursName,
                              const QString& refName, const QString& reference) {
        const QJsonArray o = raw.cost.value(oursName).toArray();
        const QJsonArray r = raw.cost.value(refName).toArray();
        add(figure + s(", CPU"), s("ms/s"), reference, Kind::Cost, at(o, s("cpu_ms_per_s")),
            at(r, s("cpu_ms_per_s")), 0.05);
        add(figure + s(", wake-ups"), s("/s"), reference, Kind::Cost, at(o, s("wakeups_per_s")),
            at(r, s("wakeups_per_s")), 0.5);
    };
    costRows(s("idle, input open (virtual)"), s("idle-virtual"), s("idle-floor"), s("floor"));
    // Held against the same floor run as the row before, so the two rows show what an open output
    // adds.
    costRows(s("idle, input and output open (virtual)"), s("idle2-virtual"), s("idle-floor"),
             s("floor"));
    costRows(s("idle, input open (JACK)"), s("idle-jack-ours"), s("idle-jack-rtmidi"), s("RtMidi"));
    costRows(s("idle, input and output open (JACK)"), s("idle2-jack-ours"), s("idle2-jack-rtmidi"),
             s("RtMidi"));
    costRows(s("receiving 1,000 msg/s (virtual)"), s("rx-virtual"), s("rx-floor"), s("floor"));
    costRows(s("receiving 1,000 msg/s (JACK)"), s("rx-jack-ours"), s("rx-jack-rtmidi"),
             s("RtMidi"));
    // Both sides measured alike: the process, and the one thread that waits for the device.
    costRows(s("sending 256 KiB at DIN pace (virtual)"), s("din-virtual"), s("din-floor"),
             s("floor: a thread that waits"));
    // The calling thread alone, next to the whole process in the rows above. It needs add()
    // directly because costRows() reads only the figures of the process.
    add(s("sending 256 KiB at DIN pace (virtual), CPU of the calling thread"), s("ms/s"),
        s("floor: the waiting thread"), Kind::Cost,
        at(raw.cost.value(s("din-virtual")).toArray(), s("caller_cpu_ms_per_s")),
        at(raw.cost.value(s("din-floor")).toArray(), s("caller_cpu_ms_per_s")), 0.05);
    // The run with sendAsync is compared with the same floor as the waiting one, so the two can be
    // read against each other.
    costRows(s("sending 64 KiB at DIN pace with sendAsync (virtual)"), s("din-async-virtual"),
             s("din-floor"), s("floor: a thread that waits"));
    add(s("sending 64 KiB at DIN pace with sendAsync (virtual), CPU of the calling thread"),
        s("ms/s"), s("floor: the waiting thread"), Kind::Cost,
        at(raw.cost.value(s("din-async-virtual")).toArray(), s("caller_cpu_ms_per_s")),
        at(raw.cost.value(s("din-floor")).toArray(), s("caller_cpu_ms_per_s")), 0.05);

    // --- growth
    section = s("Growth of the per-message CPU time (slope of log cost over log size or rate; "
                "1 = in proportion)");
    // The slopes become ordinary rows, while these tables hold the medians per size and per rate
    // from which the growth can be read directly.
    QJsonArray sizeTable, rateTable;
    {
        std::vector<double> oursSlopes, floorSlopes;
        for (const QJsonValue& r : v) {
            // The slope is worked out per round and only then summed up, so that its spread over
            // the rounds is known. A size that is missing goes in as NaN, which keeps x and y
            // equally long.
            std::vector<double> x, yo, yf;
            for (double size : kSizes) {
                const QJsonValue p = sweepPoint(r, size);
                x.push_back(size);
                yo.push_back(valueAt(p, QStringLiteral("ours/cpu_s_per_message")));
                yf.push_back(valueAt(p, QStringLiteral("floor/cpu_s_per_message")));
            }
            // A cost that rises from 1 to 4 us while the size rises from 1 to 4 KiB has a slope of
            // 1; if it only doubles, the slope is 0.5.
            oursSlopes.push_back(logSlope(x, yo));
            floorSlopes.push_back(logSlope(x, yf));
        }
        add(s("System Exclusive 3 B to 4 MiB, all sizes"), {}, s("floor"), Kind::Slope, oursSlopes,
            floorSlopes);
        const auto fresh = [&](const char* name) {
            return at(raw.cost.value(QLatin1String(name)).toArray(), s("cpu_ns_per_byte"));
        };
        // Both columns are the same measure at two sizes, so a ratio above 1 means that a byte
        // costs more in the larger message. The value is in nanoseconds already and needs no
        // factor.
        add(s("System Exclusive 4 MiB, CPU per byte, in a fresh process"), s("ns"),
            s("1 MiB, in a fresh process"), Kind::Cost, fresh("fresh-4194304"),
            fresh("fresh-1048576"));
        for (double size : kSizes) {
            // The median over the rounds that have this point. The factor 1e6 below brings seconds
            // to microseconds, as the names of the table's fields say; these numbers are not
            // scaled again when printed.
            const auto of = [&](const QString& path) {
                return median(valid(perRound(
                    v, [&](const QJsonValue& r) { return valueAt(sweepPoint(r, size), path); })));
            };
            sizeTable.append(QJsonObject{
                {QStringLiteral("size"), size},
                {QStringLiteral("ours_us_per_message"),
                 of(QStringLiteral("ours/cpu_s_per_message")) * 1e6},
                {QStringLiteral("floor_us_per_message"),
                 of(QStringLiteral("floor/cpu_s_per_message")) * 1e6},
                {QStringLiteral("memcpy_us_per_message"),
                 of(QStringLiteral("memcpy/cpu_s_per_message")) * 1e6},
                {QStringLiteral("ours_bytes_per_s"), of(QStringLiteral("ours/bytes_per_s"))}});
        }
    }
    {
        // Each entry of these lists is one round and holds a point for each rate, unlike the other
        // cost results, which hold one set of figures per round.
        const QJsonArray o = raw.cost.value(QStringLiteral("sweep-virtual")).toArray();
        const QJsonArray f = raw.cost.value(QStringLiteral("sweep-floor")).toArray();
        // The same slope as for the sizes, over the message rate: 0 means that a message costs the
        // same at every rate, and a negative slope that it gets cheaper as messages come faster.
        const auto slopes = [&](const QJsonArray& list) {
            return perRound(list, [&](const QJsonValue& r) {
                std::vector<double> x, y;
                for (double rate : kRates) {
                    x.push_back(rate);
                    y.push_back(valueAt(ratePoint(r, rate), QStringLiteral("cpu_s_per_message")));
                }
                return logSlope(x, y);
            });
        };
        add(s("1 to 100,000 messages per second"), {}, s("floor"), Kind::Slope, slopes(o),
            slopes(f));
        for (double rate : kRates) {
            const auto of = [&](const QJsonArray& list, const QString& path) {
                return median(valid(perRound(
                    list, [&](const QJsonValue& r) { return valueAt(ratePoint(r, rate), path); })));
            };
            // Wake-ups are divided by the rate that really arrived, not by the rate asked for: 500
            // wake-ups at 1000 received messages per second make 0.5 per message. When nothing was
            // received, or nothing was measured, the result is 0.
            const double received = of(o, QStringLiteral("received_per_s"));
            rateTable.append(QJsonObject{
                {QStringLiteral("rate"), rate},
                {QStringLiteral("ours_us_per_message"),
                 of(o, QStringLiteral("cpu_s_per_message")) * 1e6},
                {QStringLiteral("floor_us_per_message"),
                 of(f, QStringLiteral("cpu_s_per_message")) * 1e6},
                {QStringLiteral("ours_wakeups_per_message"),
                 received > 0 ? of(o, QStringLiteral("wakeups_per_s")) / received : 0.0},
                {QStringLiteral("floor_wakeups_per_message"),
                 of(f, QStringLiteral("received_per_s")) > 0
                     ? of(f, QStringLiteral("wakeups_per_s")) /
                           of(f, QStringLiteral("received_per_s"))
                     : 0.0}});
        }
    }

    // From here on the rows exist as JSON only, and the goals read them back from it, as the
    // renderers do.
    QJsonArray out;
    for (const Row& row : rows)
        out.append(finish(row));
    // What a child could not measure, so that an empty cell has its reason next to it.
    QJsonArray errors;
    // The position in the list is the round, counted from 1 in the text. Entries without an error
    // text add nothing.
    const auto collect = [&](const QString& where, const QJsonArray& list) {
        for (qsizetype i = 0; i < list.size(); ++i) {
            const QString why = list.at(i).toObject().value(QStringLiteral("error")).toString();
            if (!why.isEmpty())
                errors.append(QStringLiteral("%1, round %2: %3").arg(where).arg(i + 1).arg(why));
        }
    };
    collect(QStringLiteral("virtual loopback"), raw.virtualRounds);
    collect(QStringLiteral("JACK"), raw.jackRounds);
    collect(QStringLiteral("JACK, one way"), raw.jackOneWayRounds);
    for (auto it = raw.cost.begin(); it != raw.cost.end(); ++it)
        collect(it.key(), it.value().toArray());
    // The goals, judged by each row's worst round. The text about them is this, and only this:
    // prose that cites figures of another run cannot be written.
    struct Goal
    {
        const char* figure;
        const char* reference; // empty: the section's
        double limit;
        const char* text;
    };
    // Figure and reference must match a row's texts to the letter. Rewording a row without its
    // goal makes that goal read "not measured". The limits apply to ratios, in which above 1 means
    // that ours costs more, also for the messages per second.
    const Goal goals[] = {
        {"short messages per second", "batching queue", 5,
         "short messages over the loopback: within 5x the batching queue"},
        {"System Exclusive 3 B, CPU per message", "", 4,
         "System Exclusive of 3 B: within 4x the floor's CPU per message"},
        {"System Exclusive 16 B, CPU per message", "", 4,
         "System Exclusive of 16 B: within 4x the floor's CPU per message"},
        {"System Exclusive 64 B, CPU per message", "", 4,
         "System Exclusive of 64 B: within 4x the floor's CPU per message"},
        {"latency, median", "2 hand-offs in a row", 1.5,
         "loopback latency: within 1.5x two hand-offs"},
        {"round trip, median", "", 1.05,
         "JACK round trip: no worse than the run before (1.00 to 1.02x RtMidi), within 1.05x"},
        {"receiving 1,000 msg/s (JACK), CPU", "RtMidi", 1.7,
         "receiving over JACK: no worse than the run before (1.5 to 1.7x RtMidi's CPU)"},
        {"receiving 1,000 msg/s (JACK), wake-ups", "RtMidi", 2.0,
         "receiving over JACK: no worse than the run before (2.0x RtMidi's wake-ups)"},
    };
    QJsonArray judged;
    // Every goal ends up in the list, even one that finds no row, so a lost measurement stays
    // visible.
    for (const Goal& g : goals) {
        QJsonObject j{{QStringLiteral("goal"), QString::fromUtf8(g.text)},
                      {QStringLiteral("limit"), g.limit}};
        for (const QJsonValue& value : out) {
            const QJsonObject row = value.toObject();
            if (row.value(QStringLiteral("figure")).toString() != QLatin1String(g.figure) ||
                row.value(QStringLiteral("reference")).toString() != QLatin1String(g.reference))
                continue;
            // Present only when at least one round gave a ratio. Without it `holds` is not
            // written, which keeps "not measured" apart from "does not hold".
            const QJsonValue worst = row.value(QStringLiteral("worst"));
            j[QStringLiteral("ratio")] = row.value(QStringLiteral("ratio"));
            j[QStringLiteral("worst")] = worst;
            if (worst.isDouble())
                j[QStringLiteral("holds")] = worst.toDouble() <= g.limit;
            // The first row that matches decides, so the pair of figure and reference should be
            // unique.
            break;
        }
        judged.append(j);
    }

    // The renderers rely on these names; a renamed key reads as empty there instead of raising an
    // error.
    return {{QStringLiteral("machine"), machine},
            {QStringLiteral("rounds"), rounds},
            {QStringLiteral("goals"), judged},
            {QStringLiteral("rows"), out},
            {QStringLiteral("growth_by_size"), sizeTable},
            {QStringLiteral("growth_by_rate"), rateTable},
            {QStringLiteral("errors"), errors}};
}

namespace {

// Scales a stored value to the unit it is shown in. Which factor applies depends on what report()
// stores under that unit: "us" and "us/msg" hold nanoseconds, "ms" holds seconds, "MB/s" holds
// bytes per second, and "ms/s" and "/s" are shown as they are.
QString format(const QJsonValue& value, const QString& unit)
{
    if (!value.isDouble())
        return QStringLiteral("-");
    const double x = value.toDouble();
    const auto fixed = [](double y, int decimals) { return QString::number(y, 'f', decimals); };
    // About three digits, whatever the magnitude: 3.14159 gives 3.14, 31.4159 gives 31.4 and
    // 314.159 gives 314.
    const auto adaptive = [&](double y) { return fixed(y, y >= 100 ? 0 : y >= 10 ? 1 : 2); };
    if (unit == QLatin1String("us"))
        return adaptive(x / 1e3) + QStringLiteral(" us");
    if (unit == QLatin1String("us/msg"))
        return adaptive(x / 1e3) + QStringLiteral(" us");
    if (unit == QLatin1String("ms"))
        return adaptive(x * 1e3) + QStringLiteral(" ms");
    // The change to GB/s comes at 10 GB/s, not at 1, so 5e9 is still 5000 MB/s and 2e10 becomes
    // 20.0 GB/s. Factors are powers of ten here, while sizeName() counts in powers of two.
    if (unit == QLatin1String("MB/s"))
        return x >= 1e10 ? adaptive(x / 1e9) + QStringLiteral(" GB/s")
                         : adaptive(x / 1e6) + QStringLiteral(" MB/s");
    if (unit == QLatin1String("msg/s"))
        return x >= 1e6 ? adaptive(x / 1e6) + QStringLiteral(" M/s")
                        : adaptive(x / 1e3) + QStringLiteral(" k/s");
    if (unit == QLatin1String("ns"))
        return adaptive(x) + QStringLiteral(" ns");
    if (unit == QLatin1String("ms/s"))
        return fixed(x, x >= 10 ? 1 : 2) + QStringLiteral(" ms/s");
    if (unit == QLatin1String("/s"))
        return fixed(x, x >= 10 ? 0 : 1) + QStringLiteral("/s");
    // Reached by the slopes, whose unit is empty. An unknown unit ends here too and is printed as
    // a bare number.
    return fixed(x, 2);
}

// The finished texts of one table line. Both renderers take them from cells(), so the text and the
// Markdown cannot disagree on a rounding.
struct Cells
{
    QString figure, ours, reference, ratio, worst, spread;
};

Cells cells(const QJsonObject& row)
{
    Cells c;
    const QString unit = row.value(QStringLiteral("unit")).toString();
    const QString reference = row.value(QStringLiteral("reference")).toString();
    c.figure = row.value(QStringLiteral("figure")).toString();
    const QString kind = row.value(QStringLiteral("kind")).toString();
    // Counts are printed as "2 of 24" and have no ratio, so they leave here with dashes in the
    // other columns. Their unit never reaches format().
    if (kind == QLatin1String("count")) {
        const auto of = [&](const char* n, const char* total) {
            const QJsonValue v = row.value(QLatin1String(n));
            return v.isDouble() ? QStringLiteral("%1 of %2")
                                      .arg(v.toDouble())
                                      .arg(row.value(QLatin1String(total)).toDouble())
                                : QStringLiteral("-");
        };
        c.ours = of("ours", "ours_of");
        c.reference = of("reference_value", "reference_of");
        c.ratio = QStringLiteral("-");
        c.worst = QStringLiteral("-");
        c.spread = QStringLiteral("-");
        return c;
    }
    c.ours = format(row.value(QStringLiteral("ours")), unit);
    c.reference = format(row.value(QStringLiteral("reference_value")), unit);
    if (!reference.isEmpty())
        c.reference += QStringLiteral(" (") + reference + QStringLiteral(")");
    // Missing when finish() had no usable pair of rounds; the values of both sides may be shown
    // all the same.
    const QJsonValue ratio = row.value(QStringLiteral("ratio"));
    c.ratio = ratio.isDouble() ? QString::number(ratio.toDouble(), 'f', 2) + QStringLiteral("x")
                               : QStringLiteral("-");
    const QJsonValue worst = row.value(QStringLiteral("worst"));
    c.worst = worst.isDouble() ? QString::number(worst.toDouble(), 'f', 2) + QStringLiteral("x")
                               : QStringLiteral("-");
    // Slopes carry spread_abs, printed as a plain number such as +-0.05. The other rows carry a
    // fraction, printed in percent: 0.09 becomes +-9%. The absolute one is tried first, and a null
    // spread falls through to the dash.
    const QJsonValue spread = row.value(QStringLiteral("spread"));
    const QJsonValue spreadAbs = row.value(QStringLiteral("spread_abs"));
    if (spreadAbs.isDouble())
        c.spread = QStringLiteral("+-") + QString::number(spreadAbs.toDouble(), 'f', 2);
    else if (spread.isDouble())
        c.spread = QStringLiteral("+-") + QString::number(spread.toDouble() * 100, 'f', 0) +
                   QStringLiteral("%");
    else
        c.spread = QStringLiteral("-");
    return c;
}

// One line a goal: its median and worst round, and whether the worst round is within it.
QStringList goalLines(const QJsonObject& report)
{
    QStringList lines;
    for (const QJsonValue& value : report.value(QStringLiteral("goals")).toArray()) {
        const QJsonObject g = value.toObject();
        const QJsonValue ratio = g.value(QStringLiteral("ratio"));
        const QJsonValue worst = g.value(QStringLiteral("worst"));
        // Stays as it is when the goal found no row, or a row without ratios.
        QString verdict = QStringLiteral("not measured");
        if (worst.isDouble())
            verdict = QStringLiteral("%1x median, %2x in the worst round: %3")
                          .arg(ratio.toDouble(), 0, 'f', 2)
                          .arg(worst.toDouble(), 0, 'f', 2)
                          .arg(g.value(QStringLiteral("holds")).toBool()
                                   ? QStringLiteral("holds")
                                   : QStringLiteral("does not hold"));
        lines << g.value(QStringLiteral("goal")).toString() + QStringLiteral(": ") + verdict;
    }
    return lines;
}

QString machineLine(const QJsonObject& report)
{
    const QJsonObject m = report.value(QStringLiteral("machine")).toObject();
    return QStringLiteral("%1, %2 cores, Linux %3; %4 rounds; load: %5")
        .arg(m.value(QStringLiteral("cpu")).toString())
        .arg(m.value(QStringLiteral("cores")).toInt())
        .arg(m.value(QStringLiteral("kernel")).toString())
        .arg(report.value(QStringLiteral("rounds")).toInt())
        .arg(m.value(QStringLiteral("load")).toString());
}

} // namespace

// Goes over the rows twice: once to find the width of each column, then to print them. The widths
// hold for all sections, so the tables line up from one section to the next.
QString renderText(const QJsonObject& report)
{
    QStringList lines;
    lines << machineLine(report);
    const QJsonObject m = report.value(QStringLiteral("machine")).toObject();
    if (m.contains(QStringLiteral("jack")))
        lines << QStringLiteral("JACK: %1; %2 periods late (xruns) during the run")
                     .arg(m.value(QStringLiteral("jack")).toString())
                     .arg(m.value(QStringLiteral("jack_xruns")).toDouble());
    lines << QStringLiteral("ratio: ours' cost over the reference's, the median of the rounds' "
                            "ratios (above 1: ours is slower or costs more); worst: the highest "
                            "of those ratios; spread: half their range");
    lines << QString() << QStringLiteral("Goals, by the worst round:");
    for (const QString& g : goalLines(report))
        lines << QStringLiteral("  ") + g;
    const QJsonArray rows = report.value(QStringLiteral("rows")).toArray();
    // Starts from the lengths of the headings, figure, ours, reference, ratio, worst and spread,
    // so that a column is never narrower than its title.
    int wide[6] = {6, 4, 9, 5, 5, 6};
    for (const QJsonValue& value : rows) {
        const Cells c = cells(value.toObject());
        const QString all[6] = {c.figure, c.ours, c.reference, c.ratio, c.worst, c.spread};
        for (int i = 0; i < 6; ++i)
            wide[i] = std::max(wide[i], int(all[i].size()));
    }
    // A negative width aligns to the left, a positive one to the right: texts such as the figure
    // and the reference start on one edge, and numbers end on one.
    const auto line = [&](const Cells& c) {
        return QStringLiteral("  %1  %2  %3  %4  %5  %6")
            .arg(c.figure, -wide[0])
            .arg(c.ours, wide[1])
            .arg(c.reference, -wide[2])
            .arg(c.ratio, wide[3])
            .arg(c.worst, wide[4])
            .arg(c.spread, wide[5]);
    };
    // Empty at first, so the first row differs from it and brings its section title and heading
    // with it.
    QString section;
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        if (row.value(QStringLiteral("section")).toString() != section) {
            section = row.value(QStringLiteral("section")).toString();
            lines << QString() << section;
            lines << line({QStringLiteral("figure"), QStringLiteral("ours"),
                           QStringLiteral("reference"), QStringLiteral("ratio"),
                           QStringLiteral("worst"), QStringLiteral("spread")});
        }
        lines << line(cells(row));
    }
    lines << QString() << QStringLiteral("Per-message CPU time by System Exclusive size:");
    // The widths are those of the lines below; a change to one has to be made to the other as
    // well.
    lines << QStringLiteral("  %1 %2 %3 %4")
                 .arg(QStringLiteral("size"), 10)
                 .arg(QStringLiteral("ours"), 14)
                 .arg(QStringLiteral("floor"), 14)
                 .arg(QStringLiteral("memcpy"), 14);
    for (const QJsonValue& p : report.value(QStringLiteral("growth_by_size")).toArray()) {
        const QJsonObject o = p.toObject();
        // The memcpy column has three decimals where the others have two, since copying a small
        // message takes only a few thousandths of a microsecond.
        lines << QStringLiteral("  %1 %2 %3 %4")
                     .arg(sizeName(o.value(QStringLiteral("size")).toDouble()), 10)
                     .arg(QString::number(o.value(QStringLiteral("ours_us_per_message")).toDouble(),
                                          'f', 2) +
                              QStringLiteral(" us"),
                          14)
                     .arg(QString::number(
                              o.value(QStringLiteral("floor_us_per_message")).toDouble(), 'f', 2) +
                              QStringLiteral(" us"),
                          14)
                     .arg(QString::number(
                              o.value(QStringLiteral("memcpy_us_per_message")).toDouble(), 'f', 3) +
                              QStringLiteral(" us"),
                          14);
    }
    lines << QString() << QStringLiteral("Per-message CPU time and wake-ups by message rate:");
    lines << QStringLiteral("  %1 %2 %3 %4 %5")
                 .arg(QStringLiteral("msg/s"), 10)
                 .arg(QStringLiteral("ours"), 14)
                 .arg(QStringLiteral("floor"), 14)
                 .arg(QStringLiteral("ours wake/msg"), 14)
                 .arg(QStringLiteral("floor wake/msg"), 15);
    for (const QJsonValue& p : report.value(QStringLiteral("growth_by_rate")).toArray()) {
        const QJsonObject o = p.toObject();
        lines << QStringLiteral("  %1 %2 %3 %4 %5")
                     .arg(o.value(QStringLiteral("rate")).toDouble(), 10, 'f', 0)
                     .arg(QString::number(o.value(QStringLiteral("ours_us_per_message")).toDouble(),
                                          'f', 2) +
                              QStringLiteral(" us"),
                          14)
                     .arg(QString::number(
                              o.value(QStringLiteral("floor_us_per_message")).toDouble(), 'f', 2) +
                              QStringLiteral(" us"),
                          14)
                     .arg(o.value(QStringLiteral("ours_wakeups_per_message")).toDouble(), 14, 'f',
                          2)
                     .arg(o.value(QStringLiteral("floor_wakeups_per_message")).toDouble(), 15, 'f',
                          2);
    }
    const QJsonArray errors = report.value(QStringLiteral("errors")).toArray();
    if (!errors.isEmpty()) {
        lines << QString() << QStringLiteral("Not measured:");
        for (const QJsonValue& e : errors)
            lines << QStringLiteral("  ") + e.toString();
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// Prints the same goals, rows and growth tables from the same JSON, but leaves the alignment to
// Markdown and so needs no pass for the widths. It adds the date and the bytes per second by size.
QString renderMarkdown(const QJsonObject& report)
{
    QStringList lines;
    lines << QStringLiteral("Machine: ") + machineLine(report) + QStringLiteral(".");
    const QJsonObject m = report.value(QStringLiteral("machine")).toObject();
    if (m.contains(QStringLiteral("jack")))
        lines << QStringLiteral("JACK: ") + m.value(QStringLiteral("jack")).toString() +
                     QStringLiteral("; %1 periods late (xruns) during the run.")
                         .arg(m.value(QStringLiteral("jack_xruns")).toDouble());
    lines << QStringLiteral("Date: ") + m.value(QStringLiteral("date")).toString() +
                 QStringLiteral(".");
    lines << QString() << QStringLiteral("Goals, judged by the worst round of this run:")
          << QString();
    for (const QString& g : goalLines(report))
        lines << QStringLiteral("- ") + g + QStringLiteral(".");
    QString section;
    for (const QJsonValue& value : report.value(QStringLiteral("rows")).toArray()) {
        const QJsonObject row = value.toObject();
        // Each section gets a table of its own. The empty lines around the bold title are needed,
        // as the table would otherwise run into the text before it.
        if (row.value(QStringLiteral("section")).toString() != section) {
            section = row.value(QStringLiteral("section")).toString();
            lines << QString() << QStringLiteral("**") + section + QStringLiteral("**")
                  << QString();
            lines << QStringLiteral("| figure | ours | reference | ratio | worst round | spread |");
            lines << QStringLiteral("|---|---:|---:|---:|---:|---:|");
        }
        const Cells c = cells(row);
        // All six texts go into one arg() call, which replaces the markers in a single pass. A
        // percent sign inside a cell, as in the spread, is thus not taken for a marker.
        lines << QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 |")
                     .arg(c.figure, c.ours, c.reference, c.ratio, c.worst, c.spread);
    }
    lines << QString() << QStringLiteral("Per-message CPU time by System Exclusive size:")
          << QString();
    lines << QStringLiteral("| size | ours | floor | memcpy | ours, bytes/s |");
    lines << QStringLiteral("|---:|---:|---:|---:|---:|");
    for (const QJsonValue& p : report.value(QStringLiteral("growth_by_size")).toArray()) {
        const QJsonObject o = p.toObject();
        // The last column goes through format() like the goodput rows, with the same change to
        // GB/s and a dash when the value is missing.
        lines << QStringLiteral("| %1 | %2 us | %3 us | %4 us | %5 |")
                     .arg(sizeName(o.value(QStringLiteral("size")).toDouble()))
                     .arg(o.value(QStringLiteral("ours_us_per_message")).toDouble(), 0, 'f', 2)
                     .arg(o.value(QStringLiteral("floor_us_per_message")).toDouble(), 0, 'f', 2)
                     .arg(o.value(QStringLiteral("memcpy_us_per_message")).toDouble(), 0, 'f', 3)
                     .arg(format(o.value(QStringLiteral("ours_bytes_per_s")),
                                 QStringLiteral("MB/s")));
    }
    lines << QString() << QStringLiteral("Per-message CPU time and wake-ups by message rate:")
          << QString();
    lines << QStringLiteral(
        "| messages/s | ours | floor | ours, wake-ups/message | floor, wake-ups/message |");
    lines << QStringLiteral("|---:|---:|---:|---:|---:|");
    for (const QJsonValue& p : report.value(QStringLiteral("growth_by_rate")).toArray()) {
        const QJsonObject o = p.toObject();
        lines << QStringLiteral("| %1 | %2 us | %3 us | %4 | %5 |")
                     .arg(o.value(QStringLiteral("rate")).toDouble(), 0, 'f', 0)
                     .arg(o.value(QStringLiteral("ours_us_per_message")).toDouble(), 0, 'f', 2)
                     .arg(o.value(QStringLiteral("floor_us_per_message")).toDouble(), 0, 'f', 2)
                     .arg(o.value(QStringLiteral("ours_wakeups_per_message")).toDouble(), 0, 'f', 2)
                     .arg(o.value(QStringLiteral("floor_wakeups_per_message")).toDouble(), 0, 'f',
                          2);
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

} // namespace tq3bench
