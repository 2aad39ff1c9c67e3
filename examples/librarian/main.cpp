// A small System Exclusive librarian: the library inside a desktop editor, as a model to copy.
//   librarian            on the system's MIDI ports
//   librarian --demo     on the library's simulated synthesizer, no hardware needed

#include "LibrarianWindow.h"
#include "MidiSession.h"

#include <winmidi/MIDIBackend.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QSettings>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setOrganizationDomain(QStringLiteral("example.org"));
    QApplication::setApplicationName(QStringLiteral("tq3-librarian"));

    QCommandLineParser options;
    options.setApplicationDescription(QStringLiteral("A small System Exclusive librarian."));
    options.addHelpOption();
    const QCommandLineOption demo(QStringLiteral("demo"),
                                  QStringLiteral("Use the simulated synthesizer (no hardware)."));
    options.addOption(demo);
    options.process(app);

    // Before the first port is listed: the simulated ports serve only when asked for.
    if (options.isSet(demo))
        tq3::selectMIDIBackend(QStringLiteral("virtual"));

    QSettings settings;
    librarian::MidiSession session(QApplication::organizationDomain(),
                                   QApplication::applicationName());
    librarian::LibrarianWindow window(session, settings, options.isSet(demo));
    window.show();
    return app.exec();
}
