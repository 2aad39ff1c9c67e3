#include "compare/Report.h"

#include "compare/Measure.h"

#include <QJsonValue>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace tq3bench {

namespace {

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

enum class Kind {
    Cost,  // lower is better; ratio ours / reference
    Speed, // higher is better; ratio reference / ours, so that above 1 is still "ours costs more"
    Count, // messages that did not arrive whole, summed over the rounds
    Slope, // growth exponents; no ratio
};

// The number at a slash path, or NaN.
double valueAt(const QJsonValue& root, const QString& path)
{
    QJsonValue v = root;
    for (const QString& key : path.split(QLatin1Char('/'))) {
        if (!v.isObject())
            return kMissing;
        v = v.toObject().value(key);
    }
    return v.isDouble() ? v.toDouble() : kMissing;
}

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
    if (v.size() < 2)
        return kMissing;
    const double m = median(v);
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return m != 0 ? (*hi - *lo) / (2 * std::fabs(m)) : kMissing;
}

QJsonValue number(double v)
{
    return std::isnan(v) ? QJsonValue() : QJsonValue(v);
}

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

QJsonObject finish(const Row& row)
{
    QJsonObject o{{QStringLiteral("section"), row.section},
                  {QStringLiteral("figure"), row.figure},
                  {QStringLiteral("unit"), row.unit},
                  {QStringLiteral("reference"), row.reference},
                  {QStringLiteral("ours_rounds"), toJson(row.ours)},
                  {QStringLiteral("reference_rounds"), toJson(row.ref)}};
    const std::vector<double> ours = valid(row.ours), ref = valid(row.ref);
    if (row.kind == Kind::Count) {
        const auto sum = [](const std::vector<double>& v) {
            double s = 0;
            for (double x : valid(v))
                s += x;
            return s;
        };
        o[QStringLiteral("kind")] = QStringLiteral("count");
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
        if (ours.size() >= 2) {
            const auto [lo, hi] = std::minmax_element(ours.begin(), ours.end());
            o[QStringLiteral("spread_abs")] = (*hi - *lo) / 2;
        }
        return o;
    }
    o[QStringLiteral("kind")] =
        row.kind == Kind::Cost ? QStringLiteral("cost") : QStringLiteral("speed");
    std::vector<double> ratios;
    const bool refUsable = !std::isnan(refMedian) && refMedian > row.negligible;
    for (std::size_t i = 0; refUsable && i < row.ours.size() && i < row.ref.size(); ++i) {
        const double a = row.ours[i], b = row.ref[i];
        if (std::isnan(a) || std::isnan(b) || a <= 0 || b <= 0)
            continue;
        ratios.push_back(row.kind == Kind::Cost ? a / b : b / a);
    }
    o[QStringLiteral("ratio_rounds")] = toJson(ratios);
    if (!ratios.empty()) {
        o[QStringLiteral("ratio")] = median(ratios);
        o[QStringLiteral("spread")] = number(spreadOf(ratios));
    } else {
        o[QStringLiteral("spread")] = number(spreadOf(ours));
    }
    return o;
}

// Per round: the object of the sweep point of `size` in `list`.
QJsonValue sweepPoint(const QJsonValue& round, double size)
{
    for (const QJsonValue& p : round.toObject().value(QStringLiteral("sysex")).toArray())
        if (p.toObject().value(QStringLiteral("size")).toDouble() == size)
            return p;
    return {};
}

QJsonValue ratePoint(const QJsonValue& result, double rate)
{
    for (const QJsonValue& p : result.toObject().value(QStringLiteral("points")).toArray())
        if (p.toObject().value(QStringLiteral("rate")).toDouble() == rate)
            return p;
    return {};
}

QString sizeName(double bytes)
{
    if (bytes >= 1048576)
        return QStringLiteral("%1 MiB").arg(bytes / 1048576);
    if (bytes >= 1024)
        return QStringLiteral("%1 KiB").arg(bytes / 1024);
    return QStringLiteral("%1 B").arg(bytes);
}

const double kSizes[] = {3, 16, 256, 4096, 65536, 1048576};
const double kRates[] = {1, 10, 100, 1000, 10000, 100000};

} // namespace

QJsonObject report(const Raw& raw, const QJsonObject& machine, int rounds)
{
    QList<Row> rows;
    const auto perRound = [](const QJsonArray& list,
                             const std::function<double(const QJsonValue&)>& f) {
        std::vector<double> v;
        for (const QJsonValue& r : list)
            v.push_back(f(r));
        return v;
    };
    const auto at = [&](const QJsonArray& list, const QString& path) {
        return perRound(list, [&](const QJsonValue& r) { return valueAt(r, path); });
    };

    // --- input path over the virtual loopback
    const QString input = QStringLiteral("Input path, virtual loopback; reference: the floor "
                                         "(one ring-and-event hand-off)");
    const QJsonArray& v = raw.virtualRounds;
    rows.append({input,
                 QStringLiteral("latency, median (1 message/ms)"),
                 QStringLiteral("us"),
                 {},
                 Kind::Cost,
                 at(v, QStringLiteral("latency/ours/median_ns")),
                 at(v, QStringLiteral("latency/floor/median_ns")),
                 {},
                 {},
                 0});
    rows.append({input,
                 QStringLiteral("latency, 99th percentile"),
                 QStringLiteral("us"),
                 {},
                 Kind::Cost,
                 at(v, QStringLiteral("latency/ours/p99_ns")),
                 at(v, QStringLiteral("latency/floor/p99_ns")),
                 {},
                 {},
                 0});
    rows.append({input,
                 QStringLiteral("latency, median"),
                 QStringLiteral("us"),
                 QStringLiteral("3 hand-offs in a row"),
                 Kind::Cost,
                 at(v, QStringLiteral("latency/ours/median_ns")),
                 at(v, QStringLiteral("latency/floor3/median_ns")),
                 {},
                 {},
                 0});
    rows.append({input,
                 QStringLiteral("short messages per second"),
                 QStringLiteral("msg/s"),
                 {},
                 Kind::Speed,
                 at(v, QStringLiteral("shorts/ours/per_s")),
                 at(v, QStringLiteral("shorts/floor/per_s")),
                 {},
                 {},
                 0});
    for (double size : {4096.0, 65536.0, 1048576.0}) {
        const auto of = [&](const QString& who) {
            return perRound(v, [&](const QJsonValue& r) {
                return valueAt(sweepPoint(r, size), who + QStringLiteral("/bytes_per_s"));
            });
        };
        const QString what = QStringLiteral("System Exclusive %1, bytes/s").arg(sizeName(size));
        rows.append({input,
                     what,
                     QStringLiteral("MB/s"),
                     QStringLiteral("memcpy"),
                     Kind::Speed,
                     of(QStringLiteral("ours")),
                     of(QStringLiteral("memcpy")),
                     {},
                     {},
                     0});
        rows.append({input,
                     what,
                     QStringLiteral("MB/s"),
                     QStringLiteral("floor, 4 KiB records"),
                     Kind::Speed,
                     of(QStringLiteral("ours")),
                     of(QStringLiteral("floor")),
                     {},
                     {},
                     0});
    }

    rows.append({input,
                 QStringLiteral("System Exclusive 256 B sent without waiting, not arrived whole"),
                 QStringLiteral("count"),
                 {},
                 Kind::Count,
                 at(v, QStringLiteral("unpaced/ours/not_whole")),
                 at(v, QStringLiteral("unpaced/floor/not_whole")),
                 at(v, QStringLiteral("unpaced/count")),
                 at(v, QStringLiteral("unpaced/count")),
                 0});

    // --- over JACK
    const QString jack = QStringLiteral("Over JACK; reference: RtMidi 5 (UNIX_JACK) on the same "
                                        "server, same run, messages alternating");
    const QJsonArray& j = raw.jackRounds;
    rows.append({jack,
                 QStringLiteral("round trip, median"),
                 QStringLiteral("us"),
                 {},
                 Kind::Cost,
                 at(j, QStringLiteral("latency/ours/median_ns")),
                 at(j, QStringLiteral("latency/rtmidi/median_ns")),
                 {},
                 {},
                 0});
    rows.append({jack,
                 QStringLiteral("round trip, 99th percentile"),
                 QStringLiteral("us"),
                 {},
                 Kind::Cost,
                 at(j, QStringLiteral("latency/ours/p99_ns")),
                 at(j, QStringLiteral("latency/rtmidi/p99_ns")),
                 {},
                 {},
                 0});
    for (double size : {4096.0, 65536.0, 1048576.0}) {
        const auto of = [&](const QString& path) {
            return perRound(
                j, [&](const QJsonValue& r) { return valueAt(sweepPoint(r, size), path); });
        };
        const auto whole = [&](const QString& who) {
            // A median over messages that never arrived whole means nothing.
            std::vector<double> t = of(who + QStringLiteral("/median_s"));
            const std::vector<double> n = of(who + QStringLiteral("/whole"));
            for (std::size_t i = 0; i < t.size(); ++i)
                if (i >= n.size() || !(n[i] > 0))
                    t[i] = kMissing;
            return t;
        };
        rows.append(
            {jack,
             QStringLiteral("System Exclusive %1, time to arrive whole").arg(sizeName(size)),
             QStringLiteral("ms"),
             {},
             Kind::Cost,
             whole(QStringLiteral("ours")),
             whole(QStringLiteral("rtmidi")),
             {},
             {},
             0});
        rows.append({jack,
                     QStringLiteral("System Exclusive %1, not arrived whole").arg(sizeName(size)),
                     QStringLiteral("count"),
                     {},
                     Kind::Count,
                     of(QStringLiteral("ours/not_whole")),
                     of(QStringLiteral("rtmidi/not_whole")),
                     of(QStringLiteral("count")),
                     of(QStringLiteral("count")),
                     0});
    }

    // --- cost
    const QString cost = QStringLiteral("Cost of the process: CPU time per second and wake-ups "
                                        "per second");
    const auto costRow = [&](const QString& figure, const QString& oursName, const QString& refName,
                             const QString& reference) {
        const QJsonArray o = raw.cost.value(oursName).toArray();
        const QJsonArray r = raw.cost.value(refName).toArray();
        rows.append({cost,
                     figure + QStringLiteral(", CPU"),
                     QStringLiteral("ms/s"),
                     reference,
                     Kind::Cost,
                     at(o, QStringLiteral("cpu_ms_per_s")),
                     at(r, QStringLiteral("cpu_ms_per_s")),
                     {},
                     {},
                     0.05});
        rows.append({cost,
                     figure + QStringLiteral(", wake-ups"),
                     QStringLiteral("/s"),
                     reference,
                     Kind::Cost,
                     at(o, QStringLiteral("wakeups_per_s")),
                     at(r, QStringLiteral("wakeups_per_s")),
                     {},
                     {},
                     0.5});
    };
    const QString floorRef = QStringLiteral("floor");
    const QString rtRef = QStringLiteral("RtMidi");
    costRow(QStringLiteral("idle, input open (virtual)"), QStringLiteral("idle-virtual"),
            QStringLiteral("idle-floor"), floorRef);
    costRow(QStringLiteral("idle, input open (JACK)"), QStringLiteral("idle-jack-ours"),
            QStringLiteral("idle-jack-rtmidi"), rtRef);
    costRow(QStringLiteral("receiving 1,000 msg/s (virtual)"), QStringLiteral("rx-virtual"),
            QStringLiteral("rx-floor"), floorRef);
    costRow(QStringLiteral("receiving 1,000 msg/s (JACK)"), QStringLiteral("rx-jack-ours"),
            QStringLiteral("rx-jack-rtmidi"), rtRef);
    costRow(QStringLiteral("sending 64 KiB at DIN pace (virtual)"), QStringLiteral("din-virtual"),
            QStringLiteral("idle-floor"), QStringLiteral("floor: a thread that waits"));

    // --- growth
    const QString growth = QStringLiteral("Growth of the per-message CPU time (slope of log cost "
                                          "over log size or rate; 1 = in proportion)");
    QJsonArray sizeTable, rateTable;
    {
        std::vector<double> oursSlopes, floorSlopes, oursTail, floorTail;
        for (const QJsonValue& r : v) {
            std::vector<double> x, yo, yf;
            for (double size : kSizes) {
                const QJsonValue p = sweepPoint(r, size);
                x.push_back(size);
                yo.push_back(valueAt(p, QStringLiteral("ours/cpu_s_per_message")));
                yf.push_back(valueAt(p, QStringLiteral("floor/cpu_s_per_message")));
            }
            oursSlopes.push_back(logSlope(x, yo));
            floorSlopes.push_back(logSlope(x, yf));
            const std::size_t n = x.size();
            const std::vector<double> tx{x[n - 2], x[n - 1]};
            oursTail.push_back(logSlope(tx, {yo[n - 2], yo[n - 1]}));
            floorTail.push_back(logSlope(tx, {yf[n - 2], yf[n - 1]}));
        }
        rows.append({growth,
                     QStringLiteral("System Exclusive 3 B to 1 MiB"),
                     QString(),
                     QStringLiteral("floor"),
                     Kind::Slope,
                     oursSlopes,
                     floorSlopes,
                     {},
                     {},
                     0});
        rows.append({growth,
                     QStringLiteral("System Exclusive 64 KiB to 1 MiB"),
                     QString(),
                     QStringLiteral("floor"),
                     Kind::Slope,
                     oursTail,
                     floorTail,
                     {},
                     {},
                     0});
        for (double size : kSizes) {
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
        const QJsonArray o = raw.cost.value(QStringLiteral("sweep-virtual")).toArray();
        const QJsonArray f = raw.cost.value(QStringLiteral("sweep-floor")).toArray();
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
        rows.append({growth,
                     QStringLiteral("1 to 100,000 messages per second"),
                     QString(),
                     QStringLiteral("floor"),
                     Kind::Slope,
                     slopes(o),
                     slopes(f),
                     {},
                     {},
                     0});
        for (double rate : kRates) {
            const auto of = [&](const QJsonArray& list, const QString& path) {
                return median(valid(perRound(
                    list, [&](const QJsonValue& r) { return valueAt(ratePoint(r, rate), path); })));
            };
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

    QJsonArray out;
    for (const Row& row : rows)
        out.append(finish(row));
    return {{QStringLiteral("machine"), machine},
            {QStringLiteral("rounds"), rounds},
            {QStringLiteral("rows"), out},
            {QStringLiteral("growth_by_size"), sizeTable},
            {QStringLiteral("growth_by_rate"), rateTable}};
}

namespace {

QString format(const QJsonValue& value, const QString& unit)
{
    if (!value.isDouble())
        return QStringLiteral("-");
    const double x = value.toDouble();
    const auto fixed = [](double y, int decimals) { return QString::number(y, 'f', decimals); };
    const auto adaptive = [&](double y) { return fixed(y, y >= 100 ? 0 : y >= 10 ? 1 : 2); };
    if (unit == QLatin1String("us"))
        return adaptive(x / 1e3) + QStringLiteral(" us");
    if (unit == QLatin1String("ms"))
        return adaptive(x * 1e3) + QStringLiteral(" ms");
    if (unit == QLatin1String("MB/s"))
        return adaptive(x / 1e6) + QStringLiteral(" MB/s");
    if (unit == QLatin1String("msg/s"))
        return x >= 1e6 ? adaptive(x / 1e6) + QStringLiteral(" M/s")
                        : adaptive(x / 1e3) + QStringLiteral(" k/s");
    if (unit == QLatin1String("ms/s"))
        return fixed(x, x >= 10 ? 1 : 2) + QStringLiteral(" ms/s");
    if (unit == QLatin1String("/s"))
        return fixed(x, x >= 10 ? 0 : 1) + QStringLiteral("/s");
    return fixed(x, 2);
}

struct Cells
{
    QString figure, ours, reference, ratio, spread;
};

Cells cells(const QJsonObject& row)
{
    Cells c;
    const QString unit = row.value(QStringLiteral("unit")).toString();
    const QString reference = row.value(QStringLiteral("reference")).toString();
    c.figure = row.value(QStringLiteral("figure")).toString();
    const QString kind = row.value(QStringLiteral("kind")).toString();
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
        c.spread = QStringLiteral("-");
        return c;
    }
    c.ours = format(row.value(QStringLiteral("ours")), unit);
    c.reference = format(row.value(QStringLiteral("reference_value")), unit);
    if (!reference.isEmpty())
        c.reference += QStringLiteral(" (") + reference + QStringLiteral(")");
    const QJsonValue ratio = row.value(QStringLiteral("ratio"));
    c.ratio = ratio.isDouble() ? QString::number(ratio.toDouble(), 'f', 2) + QStringLiteral("x")
                               : QStringLiteral("-");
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

QString machineLine(const QJsonObject& report)
{
    const QJsonObject m = report.value(QStringLiteral("machine")).toObject();
    return QStringLiteral("%1, %2 cores, Linux %3; %4 rounds")
        .arg(m.value(QStringLiteral("cpu")).toString())
        .arg(m.value(QStringLiteral("cores")).toInt())
        .arg(m.value(QStringLiteral("kernel")).toString())
        .arg(report.value(QStringLiteral("rounds")).toInt());
}

} // namespace

QString renderText(const QJsonObject& report)
{
    QStringList lines;
    lines << machineLine(report);
    lines << QStringLiteral("ratio: ours' cost over the reference's, the median of the rounds' "
                            "ratios (above 1: ours is slower or costs more); spread: half the "
                            "range of those ratios");
    QString section;
    const auto line = [](const Cells& c) {
        return QStringLiteral("  %1 %2 %3 %4 %5")
            .arg(c.figure, -46)
            .arg(c.ours, 14)
            .arg(c.reference, -36)
            .arg(c.ratio, 8)
            .arg(c.spread, 7);
    };
    for (const QJsonValue& value : report.value(QStringLiteral("rows")).toArray()) {
        const QJsonObject row = value.toObject();
        if (row.value(QStringLiteral("section")).toString() != section) {
            section = row.value(QStringLiteral("section")).toString();
            lines << QString() << section;
            lines << line({QStringLiteral("figure"), QStringLiteral("ours"),
                           QStringLiteral("  reference"), QStringLiteral("ratio"),
                           QStringLiteral("spread")});
        }
        Cells c = cells(row);
        c.reference = QStringLiteral("  ") + c.reference;
        lines << line(c);
    }
    lines << QString() << QStringLiteral("Per-message CPU time by System Exclusive size:");
    lines << QStringLiteral("  %1 %2 %3 %4")
                 .arg(QStringLiteral("size"), 10)
                 .arg(QStringLiteral("ours"), 14)
                 .arg(QStringLiteral("floor"), 14)
                 .arg(QStringLiteral("memcpy"), 14);
    for (const QJsonValue& p : report.value(QStringLiteral("growth_by_size")).toArray()) {
        const QJsonObject o = p.toObject();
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
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString renderMarkdown(const QJsonObject& report)
{
    QStringList lines;
    lines << QStringLiteral("Machine: ") + machineLine(report) + QStringLiteral(".");
    const QJsonObject m = report.value(QStringLiteral("machine")).toObject();
    if (m.contains(QStringLiteral("jack")))
        lines << QStringLiteral("JACK: ") + m.value(QStringLiteral("jack")).toString() +
                     QStringLiteral(".");
    lines << QStringLiteral("Date: ") + m.value(QStringLiteral("date")).toString() +
                 QStringLiteral(".");
    QString section;
    for (const QJsonValue& value : report.value(QStringLiteral("rows")).toArray()) {
        const QJsonObject row = value.toObject();
        if (row.value(QStringLiteral("section")).toString() != section) {
            section = row.value(QStringLiteral("section")).toString();
            lines << QString() << QStringLiteral("**") + section + QStringLiteral("**")
                  << QString();
            lines << QStringLiteral("| figure | ours | reference | ratio | spread |");
            lines << QStringLiteral("|---|---:|---:|---:|---:|");
        }
        const Cells c = cells(row);
        lines << QStringLiteral("| %1 | %2 | %3 | %4 | %5 |")
                     .arg(c.figure, c.ours, c.reference, c.ratio, c.spread);
    }
    lines << QString() << QStringLiteral("Per-message CPU time by System Exclusive size:")
          << QString();
    lines << QStringLiteral("| size | ours | floor | memcpy | ours, bytes/s |");
    lines << QStringLiteral("|---:|---:|---:|---:|---:|");
    for (const QJsonValue& p : report.value(QStringLiteral("growth_by_size")).toArray()) {
        const QJsonObject o = p.toObject();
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
