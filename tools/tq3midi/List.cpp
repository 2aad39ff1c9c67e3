#include "Commands.h"
#include "Console.h"
#include "MidiText.h"
#include "Session.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tq3midi {

int runList(const Options& options)
{
    Session session;
    QString error;
    if (!session.start(&error))
        return fail(error);
    const QList<PortEntry> inputs = session.ports(false);
    const QList<PortEntry> outputs = session.ports(true);

    if (options.json) {
        auto array = [](const QList<PortEntry>& ports) {
            QJsonArray list;
            for (const PortEntry& port : ports)
                list.append(QJsonObject{{QStringLiteral("port"), port.number},
                                        {QStringLiteral("uuid"), port.uuid.toString()},
                                        {QStringLiteral("name"), port.name}});
            return list;
        };
        const QJsonObject root{{QStringLiteral("backend"), Session::backendName()},
                               {QStringLiteral("inputs"), array(inputs)},
                               {QStringLiteral("outputs"), array(outputs)}};
        printOut(QString::fromUtf8(QJsonDocument(root).toJson(QJsonDocument::Indented)));
        return 0;
    }

    QString text = QStringLiteral("Backend: %1\n").arg(printable(Session::backendName()));
    if (inputs.isEmpty() && outputs.isEmpty()) {
        printOut(text + QStringLiteral("No MIDI ports.\n"));
        return 0;
    }
    text += QStringLiteral("Dir  Port  UUID                                    Name\n");
    auto rows = [&text](const char* dir, const QList<PortEntry>& ports) {
        for (const PortEntry& port : ports)
            text += QStringLiteral("%1 %2  %3  %4\n")
                        .arg(QLatin1String(dir))
                        .arg(port.number, 5)
                        .arg(port.uuid.toString(), port.name.isEmpty() ? QStringLiteral("(no name)")
                                                                       : printable(port.name));
    };
    rows("IN ", inputs);
    rows("OUT", outputs);
    printOut(text);
    return 0;
}

} // namespace tq3midi
