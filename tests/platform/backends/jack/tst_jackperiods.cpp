// How the JACK input judges the server's periods from what each call of its process callback
// sees, and what it then keeps of a period's events: a call that is late for its period is no
// loss, a period run without us is, and a hole is reported before what came after it. Pure
// logic, no server: the calls are written out as the server would make them.

#include "platform/backends/jack/JackPeriodEvents_p.h"

#include <QList>
#include <QTest>

using tq3::backend::JackEvent;
using tq3::backend::JackPeriod;
using tq3::backend::JackPeriodEvents;
using tq3::backend::JackPeriodSeen;

Q_DECLARE_METATYPE(JackPeriod)

namespace {

constexpr jack_nframes_t kFrames = 64;

// One call: how the client judged it, the frame time it saw, and the events of the buffer
// it read (each as text; its frame in the period is its place in the list).
struct Call
{
    JackPeriod period;
    jack_nframes_t start;
    QList<QByteArray> events;
};

} // namespace

Q_DECLARE_METATYPE(QList<Call>)

class tst_JackPeriods : public QObject
{
    Q_OBJECT

private slots:
    void judging_data()
    {
        QTest::addColumn<jack_nframes_t>("moved"); // frames since the last call's frame time
        QTest::addColumn<JackPeriod>("expected");

        QTest::newRow("the next period") << kFrames << JackPeriod::Next;
        QTest::newRow("the same period again") << jack_nframes_t(0) << JackPeriod::Again;
        QTest::newRow("a period ahead: late, or one run without us")
            << 2 * kFrames << JackPeriod::Ahead;
        QTest::newRow("two periods ahead") << 3 * kFrames << JackPeriod::Missed;
        QTest::newRow("far ahead") << 70 * kFrames << JackPeriod::Missed;
        QTest::newRow("backwards") << jack_nframes_t(-kFrames) << JackPeriod::Missed;
        QTest::newRow("not whole periods") << kFrames + 10 << JackPeriod::Missed;
    }

    void judging()
    {
        QFETCH(jack_nframes_t, moved);
        QFETCH(JackPeriod, expected);
        // Near the frame counter's wrap, which must not matter.
        const JackPeriodSeen last{0xFFFFFF00u, kFrames};
        const JackPeriodSeen now{last.start + moved, kFrames};
        QCOMPARE(tq3::backend::judgePeriod(last, now), expected);
    }

    void keeping_data()
    {
        QTest::addColumn<QList<Call>>("calls");
        QTest::addColumn<std::size_t>("capacity");
        QTest::addColumn<QStringList>("expected"); // "hole", or an event's text@its period

        const auto next = JackPeriod::Next;
        const auto ahead = JackPeriod::Ahead;
        const auto again = JackPeriod::Again;
        const auto missed = JackPeriod::Missed;
        QTest::newRow("every period in turn")
            << QList<Call>{{next, 0, {"a"}}, {next, 64, {}}, {next, 128, {"b", "c"}}}
            << std::size_t(1024) << QStringList{"a@0+0", "b@128+0", "c@128+1"};
        // Late: the call saw the next period's frame time but read its own period's events,
        // as the other events of the next call prove; they belong to the period before.
        QTest::newRow("late for its period, the events its own")
            << QList<Call>{{next, 0, {"a"}}, {ahead, 128, {"b"}}, {again, 128, {"c"}}}
            << std::size_t(1024) << QStringList{"a@0+0", "b@64+0", "c@128+0"};
        QTest::newRow("late, with nothing in its period")
            << QList<Call>{{next, 0, {"a"}}, {ahead, 128, {}}, {again, 128, {"c"}}}
            << std::size_t(1024) << QStringList{"a@0+0", "c@128+0"};
        QTest::newRow("late, with nothing in the next period")
            << QList<Call>{{next, 0, {"a"}}, {ahead, 128, {"b"}}, {again, 128, {}}}
            << std::size_t(1024) << QStringList{"a@0+0", "b@64+0"};
        // The same events twice: the period before's were overwritten before the late call
        // read them; the next period's are kept once.
        QTest::newRow("late, and its period overwritten")
            << QList<Call>{{next, 0, {"a"}}, {ahead, 128, {"b", "c"}}, {again, 128, {"b", "c"}}}
            << std::size_t(1024) << QStringList{"a@0+0", "hole", "b@128+0", "c@128+1"};
        QTest::newRow("late, nothing read twice: it cannot be known, taken as lost")
            << QList<Call>{{next, 0, {"a"}}, {ahead, 128, {}}, {again, 128, {}}}
            << std::size_t(1024) << QStringList{"a@0+0", "hole"};
        QTest::newRow("a period run without us")
            << QList<Call>{{next, 0, {"a"}}, {ahead, 128, {"b"}}, {next, 192, {"c"}}}
            << std::size_t(1024) << QStringList{"a@0+0", "hole", "b@128+0", "c@192+0"};
        QTest::newRow("a period ahead twice")
            << QList<Call>{{ahead, 128, {"b"}}, {ahead, 256, {"c"}}, {again, 256, {"d"}}}
            << std::size_t(1024) << QStringList{"hole", "b@128+0", "c@192+0", "d@256+0"};
        QTest::newRow("a period ahead, then periods missed")
            << QList<Call>{{ahead, 128, {"b"}}, {missed, 512, {"c"}}}
            << std::size_t(1024) << QStringList{"hole", "b@128+0", "hole", "c@512+0"};
        QTest::newRow("periods missed") << QList<Call>{{next, 0, {"a"}}, {missed, 320, {"b"}}}
                                        << std::size_t(1024)
                                        << QStringList{"a@0+0", "hole", "b@320+0"};
        QTest::newRow("a period again with nothing held")
            << QList<Call>{{next, 0, {"a"}}, {again, 0, {"b"}}} << std::size_t(1024)
            << QStringList{"a@0+0", "hole", "b@0+0"};
        // Not held, so the next call cannot tell either: both judged lost, to be safe.
        QTest::newRow("more than can be held")
            << QList<Call>{{ahead, 128, {"0123456789", "0123456789"}}, {again, 128, {"x"}}}
            << std::size_t(16) << QStringList{"hole", "0123456789@128+0", "0123456789@128+1", "hole", "x@128+0"};
    }

    void keeping()
    {
        QFETCH(QList<Call>, calls);
        QFETCH(std::size_t, capacity);
        QFETCH(QStringList, expected);
        JackPeriodEvents events(capacity);
        QStringList got;
        for (const Call& call : calls) {
            const QList<QByteArray> buffer = call.events; // the port's buffer, as JACK keeps it
            events.take(
                call.period, call.start, kFrames, std::uint32_t(buffer.size()),
                [&](std::uint32_t i, JackEvent* event) {
                    *event = {reinterpret_cast<const std::uint8_t*>(buffer[int(i)].constData()),
                              std::size_t(buffer[int(i)].size()), jack_nframes_t(i)};
                    return true;
                },
                [&](const JackEvent& event, jack_nframes_t periodStart) {
                    got << QStringLiteral("%1@%2+%3")
                               .arg(QString::fromLatin1(reinterpret_cast<const char*>(event.bytes),
                                                        qsizetype(event.size)))
                               .arg(periodStart)
                               .arg(event.frame);
                },
                [&] { got << QStringLiteral("hole"); });
        }
        QCOMPARE(got, expected);
    }
};

QTEST_GUILESS_MAIN(tst_JackPeriods)
#include "tst_jackperiods.moc"
