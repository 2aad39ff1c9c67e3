#pragma once
// Naming a port on the command line: by number, by UUID, or by a unique part of its name.

#include <QList>
#include <QString>
#include <QUuid>

namespace tq3midi {

struct PortEntry
{
    int number = 0;
    QUuid uuid;
    QString name; // without the direction marker
};

// The name as the user sees it, without the marker that the port identities carry.
QString displayName(const QString& markedName);

struct PortChoice
{
    const PortEntry* port = nullptr;
    QString error; // one line, listing the candidates
};

// `given` is a port number, a UUID (with or without braces), or text that a port's name equals
// or contains, ignoring case; a name that equals a port's whole name wins over ones that only
// contain it. `direction` ("input", "output") only words the errors.
PortChoice choosePort(const QList<PortEntry>& ports, const QString& given,
                      const QString& direction);

} // namespace tq3midi
