/*
 * Prints the MIDI input and output ports as a table or as JSON and, when watching, goes on to
 * print each difference from the last known state. Listings are kept in pairs indexed by
 * direction, false for inputs and true for outputs. Each change signal leads to a refresh and a
 * new pair, which is compared with the old one and then replaces it. Both the first table and the
 * change lines build their rows with portRow, and both JSON forms use portObject.
 */
#include "Commands.h"
#include "Console.h"
#include "MidiText.h"
#include "Session.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>

namespace tq3midi {

namespace {

QJsonObject portObject(const PortEntry& port)
{
    // The name stays raw here, unlike in portRow: a JSON reader gets the port's own text, and an
    // unnamed port gives an empty string.
    return QJsonObject{{QStringLiteral("port"), port.number},
                       {QStringLiteral("uuid"), port.uuid.toString()},
                       {QStringLiteral("name"), port.name}};
}

QString portRow(const char* dir, const PortEntry& port)
{
    // The number is right-aligned in five places and `dir` must be three characters wide ("IN ",
    // "OUT"), or the columns no longer meet the header that runList prints.
    return QStringLiteral("%1 %2  %3  %4\n")
        .arg(QLatin1String(dir))
        .arg(port.number, 5)
        .arg(port.uuid.toString(),
             port.name.isEmpty() ? QStringLiteral("(no name)") : printable(port.name));
}

bool sameEntry(const PortEntry& a, const PortEntry& b)
{
    // A difference in any one field makes it another entry, so a renamed port is reported as
    // removed and added.
    return a.number == b.number && a.uuid == b.uuid && a.name == b.name;
}

// The entries of `from` that `in` lacks.
QList<PortEntry> missing(const QList<PortEntry>& from, const QList<PortEntry>& in)
{
    QList<PortEntry> out;
    // This tests membership and does not count: if `from` holds two equal entries and `in` holds
    // one, neither is missing. The scan compares every pair, which is fine for lists as short as
    // these.
    for (const PortEntry& entry : from)
        if (std::none_of(in.begin(), in.end(), [&](const PortEntry& e) { return sameEntry(e, entry); }))
            out.append(entry);
    return out;
}

// Prints what changed between two listings: ports gone first ("-"), then ports come ("+"). A
// port that only moved to another number shows as both, with the same UUID.
void printChanges(const Options& options, const QList<PortEntry> (&before)[2],
                  const QList<PortEntry> (&after)[2])
{
    QString text;
    // The order of the values sets the order of the output: removed before added, and within each
    // of them inputs before outputs. `output` also serves as the array index, 0 or 1.
    for (const bool added : {false, true}) {
        for (const bool output : {false, true}) {
            const QList<PortEntry> changed = added ? missing(after[output], before[output])
                                                   : missing(before[output], after[output]);
            for (const PortEntry& port : changed) {
                if (options.json) {
                    QJsonObject change = portObject(port);
                    change.insert(QStringLiteral("change"), added ? QStringLiteral("added")
                                                                  : QStringLiteral("removed"));
                    change.insert(QStringLiteral("direction"),
                                  output ? QStringLiteral("output") : QStringLiteral("input"));
                    text += QString::fromUtf8(QJsonDocument(change).toJson(QJsonDocument::Compact)) +
                            u'\n';
                } else {
                    text += (added ? QStringLiteral("+ ") : QStringLiteral("- ")) +
                            portRow(output ? "OUT" : "IN ", port);
                }
            }
        }
    }
    // A change signal can lead to two equal listings, for instance when a port came and went
    // between refreshes; then nothing is printed, not even an empty line.
    if (!text.isEmpty())
        printOut(text);
}

} // namespace

int runList(const Options& options)
{
    Session session;
    QString error;
    if (!session.start(&error))
        return fail(error);
    // Watched before the first listing, so that nothing that happens meanwhile is missed.
    if (options.watch) {
        session.watchPorts();
        session.refreshPorts();
    }
    QList<PortEntry> ports[2] = {session.ports(false), session.ports(true)};
    const QList<PortEntry>& inputs = ports[0];
    const QList<PortEntry>& outputs = ports[1];

    if (options.json) {
        auto array = [](const QList<PortEntry>& list) {
            QJsonArray out;
            for (const PortEntry& port : list)
                out.append(portObject(port));
            return out;
        };
        // QJsonDocument ends indented text with a newline but compact text without one, which is
        // why a newline is added below only when watching.
        const QJsonObject root{{QStringLiteral("backend"), Session::backendName()},
                               {QStringLiteral("inputs"), array(inputs)},
                               {QStringLiteral("outputs"), array(outputs)}};
        // Compact when watching: one line for the list, one for each change after it.
        printOut(QString::fromUtf8(QJsonDocument(root).toJson(
                     options.watch ? QJsonDocument::Compact : QJsonDocument::Indented)) +
                 (options.watch ? QStringLiteral("\n") : QString()));
    } else {
        QString text = QStringLiteral("Backend: %1\n").arg(printable(Session::backendName()));
        if (inputs.isEmpty() && outputs.isEmpty()) {
            text += QStringLiteral("No MIDI ports.\n");
        } else {
            text += QStringLiteral("Dir  Port  UUID                                    Name\n");
            for (const PortEntry& port : inputs)
                text += portRow("IN ", port);
            for (const PortEntry& port : outputs)
                text += portRow("OUT", port);
        }
        printOut(text);
    }
    if (!options.watch)
        return 0;

    // The hint goes out through printErr, apart from the listing, so a program that reads the
    // listing does not have to skip it.
    if (!options.json && !options.quiet)
        printErr(QStringLiteral("Watching for ports that come or go. Press Ctrl+C to end.\n"));
    using namespace std::chrono_literals;
    while (!interrupted()) {
        // The short wait brings the loop back to interrupted() many times a second, even when no
        // port changes.
        if (!session.portWatch().takeChange(100ms))
            continue;
        session.refreshPorts();
        const QList<PortEntry> now[2] = {session.ports(false), session.ports(true)};
        printChanges(options, ports, now);
        // The new listing becomes the base for the next comparison, after printChanges has used
        // the old one. Without this step the same change would be printed again at the next
        // signal.
        ports[0] = now[0];
        ports[1] = now[1];
    }
    // Ends only by Ctrl+C or a closed output, which is how a watch is meant to end.
    return 0;
}

} // namespace tq3midi
