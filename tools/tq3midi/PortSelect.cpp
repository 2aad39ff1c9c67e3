/*
 * Turns the text a user typed into one port of a list, or into a one-line error. The text is tried
 * as a number, then as a UUID, then against the names. Once it reads as a number or UUID, a failed
 * lookup ends in an error and never falls through to the names. Error texts list the ports that
 * could have been meant.
 */
#include "PortSelect.h"

#include "MidiText.h"

#include <QRegularExpression>

namespace tq3midi {

namespace {

QString describe(const PortEntry& port)
{
    return QStringLiteral("%1 \"%2\" %3")
        .arg(QString::number(port.number), printable(port.name), port.uuid.toString());
}

QString candidates(const QList<const PortEntry*>& ports)
{
    QStringList texts;
    for (const PortEntry* port : ports)
        texts << describe(*port);
    return texts.join(QStringLiteral(", "));
}

QList<const PortEntry*> all(const QList<PortEntry>& ports)
{
    QList<const PortEntry*> list;
    for (const PortEntry& port : ports)
        list << &port;
    return list;
}

PortChoice unknown(const QList<PortEntry>& ports, const QString& what, const QString& direction)
{
    PortChoice choice;
    if (ports.isEmpty())
        choice.error = QStringLiteral("no %1 port %2: there are no %1 ports").arg(direction, what);
    else
        choice.error = QStringLiteral("no %1 port %2; the %1 ports are: %3")
                           .arg(direction, what, candidates(all(ports)));
    return choice;
}

} // namespace

QString displayName(const QString& markedName)
{
    QString name = markedName;
    // Either marker is 7 characters long; one is removed at most, and a name without one comes
    // back unchanged.
    if (name.endsWith(QLatin1String("<[Inp]>")) || name.endsWith(QLatin1String("<[Out]>")))
        name.chop(7);
    return name;
}

// The chosen port points into `ports`, so it is valid only while the caller keeps that list alive
// and unmodified.
PortChoice choosePort(const QList<PortEntry>& ports, const QString& given, const QString& direction)
{
    const QString wanted = given.trimmed();
    const QString quoted = QStringLiteral("\"%1\"").arg(printable(wanted));
    PortChoice choice;
    if (wanted.isEmpty()) {
        choice.error = QStringLiteral("an empty port name names no %1 port").arg(direction);
        return choice;
    }

    static const QRegularExpression number(QStringLiteral("^[0-9]+$"));
    if (number.match(wanted).hasMatch()) {
        bool ok = false;
        // Leading zeros are accepted: "007" finds port 7. Digits too large for an int leave `ok`
        // false, so they match no port.
        const int n = wanted.toInt(&ok);
        for (const PortEntry& port : ports)
            if (ok && port.number == n) {
                choice.port = &port;
                return choice;
            }
        return unknown(ports, wanted, direction);
    }

    // Text that is no UUID gives a null one and goes on to the names, as does the null UUID
    // itself.
    const QUuid uuid = QUuid::fromString(wanted);
    if (!uuid.isNull()) {
        for (const PortEntry& port : ports)
            if (port.uuid == uuid) {
                choice.port = &port;
                return choice;
            }
        return unknown(ports, uuid.toString(), direction);
    }

    QList<const PortEntry*> exact, partial;
    for (const PortEntry& port : ports) {
        if (port.name.compare(wanted, Qt::CaseInsensitive) == 0)
            exact << &port;
        else if (port.name.contains(wanted, Qt::CaseInsensitive))
            partial << &port;
    }
    // With ports "Synth" and "Synth 2", "synth" picks the first, while "syn" matches both and is
    // an error. Two ports sharing the whole name are ambiguous too.
    const QList<const PortEntry*>& found = exact.isEmpty() ? partial : exact;
    if (found.size() == 1) {
        choice.port = found.front();
        return choice;
    }
    if (found.isEmpty())
        return unknown(ports, quoted, direction);
    // One call: a chained arg() would fill placeholders found in the names it put in.
    choice.error = QStringLiteral("%1 matches %2 %3 ports: %4; name one by number or UUID")
                       .arg(quoted, QString::number(found.size()), direction, candidates(found));
    return choice;
}

} // namespace tq3midi
