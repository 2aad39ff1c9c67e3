// tq3midi: list MIDI ports with their stable identities, watch input, send and receive
// messages and .syx files, and run the demo. Option letters follow amidi where the job is
// the same, so that fingers and scripts carry over.

#include "Commands.h"
#include "Console.h"
#include "MidiText.h"
#include "Stop.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>

#include <cmath>
#include <cstdlib>

using namespace tq3midi;

namespace {

// One literal holds the whole help text above the option list. The %1 near its end is a
// placeholder that parseCommandLine fills with kBackends, so another %1 anywhere in the text would
// be replaced too. It is read with fromLatin1, so it has to stay within Latin-1, and a closing
// parenthesis directly followed by a double quote would end the raw string early.
const char* const kDescription = R"(
Lists MIDI ports with their stable UUIDs, watches MIDI input, and sends and receives MIDI
messages and System Exclusive (.syx) files.

Commands:
  tq3midi -l [--json]                 list the ports and the backend in use
  tq3midi -l --watch                  list them, then every port that comes or goes
  tq3midi -p PORT -d                  dump what arrives, in hex
  tq3midi -p PORT --decode            show what arrives in words
  tq3midi -p PORT -s FILE.syx         send a .syx file
  tq3midi -p PORT -S "F0 7E 7F 06 01 F7" -d -t 1
                                      send hex bytes and show the answer
  tq3midi -p PORT -r DUMP.syx -t 2    receive into a file until 2 s of silence
  tq3midi --virtual NAME -d           make an input port of our own that other programs
                                      send to (aconnect, jack_connect, a DAW), and dump
                                      what they send
  tq3midi --virtual NAME -s FILE.syx  make an output port of our own, wait until a program
                                      connects to it, then send the file
  tq3midi demo                        talk to the simulated synthesizer of the built-in
                                      virtual backend (no MIDI hardware needed)

A PORT is a port number, a UUID, or a part of a port's name that only one port has (case
does not matter). Without -p, port 1 is used. Sending and receiving can be combined: the
input opens first, the output is sent, then input is received until the time-out (-t), the
byte count (-b) or Ctrl+C. A port whose device goes away while it is open ends the run
with an error.

With --virtual NAME, tq3midi makes ports of its own instead of opening the system's: an input
when it receives, an output when it sends, both when it does both. Other programs see them
under tq3midi's client name with NAME as the port name (ALSA: "aconnect -l" shows each with its
port number N; JACK: "jack_lsp"), and connect them as any port ("aconnect SOURCE tq3midi:N",
"jack_connect SOURCE 'tq3midi in:NAME'" for the input; "aconnect tq3midi:N DEST",
"jack_connect tq3midi:NAME DEST" for the output). Before sending, tq3midi waits until a
program is connected to its output (at most -t seconds, when given).

%1

Exit status: 0 on success, 1 on an error, 130 when Ctrl+C cut a transfer short.)";

#ifdef _WIN32
// The platform is chosen at compile time, so the help describes only the backends this build can
// name.
const char* const kBackends = "The ports are the system's MIDI devices, through WinMM.";
#else
// The line break inside the raw string is part of the help text.
const char* const kBackends = R"(The backend is the one TQ3_MIDI_BACKEND names (virtual, alsa, jack), else ALSA, then JACK;
the simulated ports of the virtual backend only when it is named (the demo names it).)";
#endif

// What parseCommandLine hands to main: either an outcome that is already settled (exit is 0 or
// more) or a run to start (exit is still -1).
struct Parsed
{
    // Filled step by step while the checks run, so it may be half filled when exit is set. main
    // reads it only when exit is still -1.
    Options options;
    // Kept apart from options because the demo is a positional word, not an option, and runDemo()
    // takes no options.
    bool demo = false;
    // main takes any value of 0 or more as final, so the value fail() returns has to be in that
    // range for a usage error to stop the run.
    int exit = -1; // set when the command line alone decides the outcome
};

// Accepts a number above 0 and up to 1000000 inclusive. On failure *value is left alone, so the
// caller's default survives. For example "1.5" gives 1.5, while "0", "-2", "abc" and "1000001"
// return false.
bool parseSeconds(const QString& text, double* value)
{
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || !std::isfinite(v) || v <= 0 || v > 1e6)
        return false;
    *value = v;
    return true;
}

// Works in a fixed order: declare the options, parse, answer help and version, copy the values
// into Options while checking each alone, then check how they combine. The first problem found
// ends it, so the user sees one message at a time. Apart from printing, it has one side effect
// outside its result: --backend sets an environment variable.
Parsed parseCommandLine(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QString::fromLatin1(kDescription).arg(QLatin1String(kBackends)).trimmed());
    // Letters after a single dash are read as separate short options, and the first one that takes
    // a value swallows the rest. So "-dT" means -d -T and "-p2" means port 2, but "-list" is -l
    // followed by -i with the value "st", which the interval check then refuses.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    // Declared as an ordinary option and tested by hand further down, since parse() does not act
    // on help or version by itself.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("V"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    const QCommandLineOption list({QStringLiteral("l"), QStringLiteral("list")},
                                  QStringLiteral("List the ports of both directions with their "
                                                 "numbers, UUIDs and names."));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("With -l: print the list as JSON."));
    const QCommandLineOption watch(QStringLiteral("watch"),
                                   QStringLiteral("With -l: go on, and print every port that "
                                                  "comes or goes as it happens, until Ctrl+C."));
    // The third argument, the value name, is what makes an option take a value. The names run from
    // short to long because the error messages below quote names().last() after two dashes.
    const QCommandLineOption port({QStringLiteral("p"), QStringLiteral("port")},
                                  QStringLiteral("The port to send to and receive from."),
                                  QStringLiteral("PORT"));
    const QCommandLineOption input(QStringLiteral("input"),
                                   QStringLiteral("The port to receive from, when it is not "
                                                  "the one of -p."),
                                   QStringLiteral("PORT"));
    const QCommandLineOption output(QStringLiteral("output"),
                                    QStringLiteral("The port to send to, when it is not the "
                                                   "one of -p."),
                                    QStringLiteral("PORT"));
    const QCommandLineOption send({QStringLiteral("s"), QStringLiteral("send")},
                                  QStringLiteral("Send the messages of a .syx file (one or "
                                                 "more System Exclusive messages)."),
                                  QStringLiteral("FILE"));
    const QCommandLineOption sendHex({QStringLiteral("S"), QStringLiteral("send-hex")},
                                     QStringLiteral("Send these hex bytes, e.g. \"F0 7E 7F 06 "
                                                    "01 F7\"."),
                                     QStringLiteral("HEX"));
    const QCommandLineOption receive({QStringLiteral("r"), QStringLiteral("receive")},
                                     QStringLiteral("Write what arrives, unchanged, to FILE."),
                                     QStringLiteral("FILE"));
    const QCommandLineOption dump({QStringLiteral("d"), QStringLiteral("dump")},
                                  QStringLiteral("Print what arrives in hex, one message a "
                                                 "line."));
    const QCommandLineOption decode({QStringLiteral("D"), QStringLiteral("decode")},
                                    QStringLiteral("Print what arrives in words, like "
                                                   "aseqdump."));
    const QCommandLineOption full(QStringLiteral("full"),
                                  QStringLiteral("With --decode: show every byte of long System "
                                                 "Exclusive messages."));
    const QCommandLineOption timeout({QStringLiteral("t"), QStringLiteral("timeout")},
                                     QStringLiteral("Stop receiving after SECONDS without "
                                                    "input."),
                                     QStringLiteral("SECONDS"));
    const QCommandLineOption bytes({QStringLiteral("b"), QStringLiteral("bytes")},
                                   QStringLiteral("Stop receiving once COUNT bytes have "
                                                  "arrived."),
                                   QStringLiteral("COUNT"));
    const QCommandLineOption activeSensing({QStringLiteral("a"), QStringLiteral("active-sensing")},
                                           QStringLiteral("Keep active sensing (FE) bytes when "
                                                          "receiving."));
    const QCommandLineOption clock({QStringLiteral("c"), QStringLiteral("clock")},
                                   QStringLiteral("Keep clock (F8) bytes when receiving."));
    const QCommandLineOption timestamps({QStringLiteral("T"), QStringLiteral("timestamp")},
                                        QStringLiteral("With -d or --decode: put the time each "
                                                       "message arrived (seconds on the "
                                                       "monotonic clock) in front of it."));
    const QCommandLineOption interval({QStringLiteral("i"), QStringLiteral("sysex-interval")},
                                      QStringLiteral("Pause MS milliseconds after each System "
                                                     "Exclusive message when sending."),
                                      QStringLiteral("MS"));
    const QCommandLineOption quiet({QStringLiteral("q"), QStringLiteral("quiet")},
                                   QStringLiteral("No progress bar, no summaries."));
    // Named ownPorts because virtual is a C++ keyword. Several rules below test whether it was
    // given, not its text.
    const QCommandLineOption ownPorts(QStringLiteral("virtual"),
                                      QStringLiteral("Make ports of our own called NAME, that "
                                                     "other programs connect to, and receive "
                                                     "and send there (see above)."),
                                      QStringLiteral("NAME"));
    const QCommandLineOption backend(QStringLiteral("backend"),
                                     QStringLiteral("Use this MIDI backend: virtual, alsa or "
                                                    "jack (as TQ3_MIDI_BACKEND does)."),
                                     QStringLiteral("NAME"));
    // An option has to be added before parse() or it is reported as unknown, so a newly declared
    // option must also appear here or in the calls below. The help lists options in the order they
    // are added. Pointers spare a copy of each option in the list; the parser keeps its own.
    for (const QCommandLineOption* option :
         {&help,  &version,       &list,    &json,     &port,   &input,  &output,
          &send,  &sendHex,       &receive, &dump,     &decode, &full,   &timeout,
          &bytes, &activeSensing, &clock,   &interval, &quiet,  &backend})
        parser.addOption(*option);
    parser.addOption(timestamps);
    parser.addOption(watch);
    parser.addOption(ownPorts);
    // This only adds the word to the help text. The parser does not check positional arguments
    // against it, so the test for "demo" is made by hand below.
    parser.addPositionalArgument(QStringLiteral("demo"),
                                 QStringLiteral("Run the demo on the virtual backend."),
                                 QStringLiteral("[demo]"));

    Parsed parsed;
    // Lets a check refuse the command line in a single return statement: it stores the status in
    // parsed through the reference, then returns a copy of it.
    auto usage = [&parsed](const QString& message) {
        parsed.exit = fail(message + QStringLiteral(" (see tq3midi --help)"));
        return parsed;
    };
    // parse() is used instead of process(), which would print the error and end the process
    // itself, passing by fail() and the finishOutput() call in main. It returns false for an
    // unknown option or a missing value.
    if (!parser.parse(arguments))
        return usage(parser.errorText());
    // Help comes before the rule checks, so "tq3midi --json --help" shows the help although --json
    // alone is an error. An unknown option still wins, because parse() has failed by then.
    if (parser.isSet(help)) {
        printOut(parser.helpText());
        parsed.exit = 0;
        return parsed;
    }
    // The version is the one main sets on the application, which must happen before this function
    // is called.
    if (parser.isSet(version)) {
        printOut(QStringLiteral("tq3midi %1\n").arg(QCoreApplication::applicationVersion()));
        parsed.exit = 0;
        return parsed;
    }

    // A reference, so each assignment to o below lands in the result that is returned.
    Options& o = parsed.options;
    // An option given twice would silently lose one of its values.
    for (const QCommandLineOption* option :
         {&port, &input, &output, &send, &sendHex, &receive, &timeout, &bytes, &interval, &backend,
          &ownPorts})
        if (parser.values(*option).size() > 1)
            return usage(
                QStringLiteral("--%1 is given more than once").arg(option->names().last()));
    // isSet separates an option given as empty from one not given, since value() is an empty
    // string in both cases. Trimming is for this test only: a name of blanks is refused, but an
    // accepted one is stored as typed.
    for (const QCommandLineOption* option : {&port, &input, &output})
        if (parser.isSet(*option) && parser.value(*option).trimmed().isEmpty())
            return usage(QStringLiteral("--%1 needs a port number, UUID or name")
                             .arg(option->names().last()));
    // Options that were not given leave false or an empty string here. The numeric ones are
    // handled further down, where an absent option must leave the default in Options untouched.
    o.list = parser.isSet(list);
    o.json = parser.isSet(json);
    o.watch = parser.isSet(watch);
    o.port = parser.value(port);
    o.inputPort = parser.value(input);
    o.outputPort = parser.value(output);
    o.virtualName = parser.value(ownPorts);
    if (parser.isSet(ownPorts) && o.virtualName.trimmed().isEmpty())
        return usage(QStringLiteral("--virtual needs a port name"));
    o.sendFile = parser.value(send);
    // Kept as a flag of its own because -S "" is given but has an empty value, which the text
    // alone could not show.
    o.hasSendHex = parser.isSet(sendHex);
    o.sendHex = parser.value(sendHex);
    o.receiveFile = parser.value(receive);
    o.dump = parser.isSet(dump);
    o.decode = parser.isSet(decode);
    o.full = parser.isSet(full);
    o.timestamps = parser.isSet(timestamps);
    o.keepActiveSensing = parser.isSet(activeSensing);
    o.keepClock = parser.isSet(clock);
    o.quiet = parser.isSet(quiet);
    // From here on an empty sendFile can only mean that -s was not given, which the check of -s
    // against -S relies on.
    if (parser.isSet(send) && o.sendFile.isEmpty())
        return usage(QStringLiteral("-s needs a file name"));
    if (parser.isSet(receive) && o.receiveFile.isEmpty())
        return usage(QStringLiteral("-r needs a file name"));
    // The left side guards the right: without -t, parseSeconds is not called and the default
    // time-out stays.
    if (parser.isSet(timeout) && !parseSeconds(parser.value(timeout), &o.timeout))
        return usage(QStringLiteral("-t needs a number of seconds above 0, not \"%1\"")
                         .arg(printable(parser.value(timeout))));
    // The count is 64 bits wide. Text that is not a whole number, or is too large, clears ok. Zero
    // is refused here, while the interval below allows it.
    if (parser.isSet(bytes)) {
        bool ok = false;
        o.byteLimit = parser.value(bytes).toLongLong(&ok);
        if (!ok || o.byteLimit <= 0)
            return usage(QStringLiteral("-b needs a byte count above 0, not \"%1\"")
                             .arg(printable(parser.value(bytes))));
    }
    // Zero is valid and means no pause; the upper limit of 3600000 ms is one hour. So "0" and
    // "250" pass, while "-1", "1.5" and "3600001" are refused.
    if (parser.isSet(interval)) {
        bool ok = false;
        o.intervalMs = parser.value(interval).toInt(&ok);
        if (!ok || o.intervalMs < 0 || o.intervalMs > 3600000)
            return usage(QStringLiteral("-i needs a number of milliseconds, not \"%1\"")
                             .arg(printable(parser.value(interval))));
    }
#ifdef _WIN32
    // A backend that is named must serve or be an error, never a silent switch.
    if (parser.isSet(backend) && parser.value(backend) != u"winmm")
        return usage(QStringLiteral("the Windows build has no MIDI backend \"%1\"; its ports "
                                    "are the system's (winmm)")
                         .arg(printable(parser.value(backend))));
#else
    // Overrides an inherited value, for this process only. It has to happen before main starts the
    // demo, the list or the transfer, so that the choice is in place when the backend is picked.
    if (parser.isSet(backend))
        qputenv("TQ3_MIDI_BACKEND", parser.value(backend).toUtf8());
#endif

    // At most one word is accepted, and it must be exactly "demo" in lower case. With several
    // words the message quotes them all, so "demo now" is reported as the unknown command "demo
    // now".
    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1 || (positional.size() == 1 && positional[0] != u"demo"))
        return usage(
            QStringLiteral("unknown command \"%1\"").arg(printable(positional.join(u' '))));
    // After the check above, one remaining word can only be "demo".
    parsed.demo = positional.size() == 1;

    // Options that would be ignored are errors, so that a mistyped command does not seem
    // to have worked.
    const bool transfer = o.sending() || o.receiving();
    // Only options that no later rule would catch for a demo are named here. --json, --watch and
    // -t, for instance, are refused further down, because a demo that passes this line neither
    // lists nor transfers.
    if (parsed.demo && (o.list || transfer || parser.isSet(port) || parser.isSet(input) ||
                        parser.isSet(output) || parser.isSet(ownPorts)))
        return usage(QStringLiteral("demo takes no other options than --backend"));
    if (parser.isSet(ownPorts) && o.list)
        return usage(QStringLiteral("--virtual does not combine with -l"));
    // Both would decide which ports are used: --virtual creates them, the others pick existing
    // ones. This also means --input and --output cannot be combined with --virtual even in the
    // right direction.
    if (parser.isSet(ownPorts) && (parser.isSet(port) || parser.isSet(input) || parser.isSet(output)))
        return usage(QStringLiteral("--virtual makes the ports: -p, --input and --output do not "
                                    "go with it"));
    // Past this line a list run has no transfer, so the later rules for receiving and sending also
    // refuse their options next to -l. For example "-l -t 2" fails at the -t rule.
    if (o.list && transfer)
        return usage(QStringLiteral("-l does not combine with sending or receiving"));
    if (o.json && !o.list)
        return usage(QStringLiteral("--json goes with -l"));
    if (o.watch && !o.list)
        return usage(QStringLiteral("--watch goes with -l"));
    // One side is tested by its text and the other by its flag, for the reason that an empty -s
    // has already been refused but an empty -S has not.
    if (!o.sendFile.isEmpty() && o.hasSendHex)
        return usage(QStringLiteral("give either -s or -S, not both"));
    if (o.dump && o.decode)
        return usage(QStringLiteral("give either -d or --decode, not both"));
    if (o.full && !o.decode)
        return usage(QStringLiteral("--full goes with --decode"));
    // Times are put in front of printed messages, so -r alone does not justify -T: a received file
    // holds the bytes unchanged.
    if (o.timestamps && !o.dump && !o.decode)
        return usage(QStringLiteral("-T goes with -d or --decode"));
    // With --virtual, -t also bounds the wait for a program to connect to the output.
    const bool timed = o.receiving() || (parser.isSet(ownPorts) && o.sending());
    // So "-s a.syx -t 2" is refused, while "--virtual X -s a.syx -t 2" is accepted and waits at
    // most 2 seconds for a program to connect.
    if (!timed && parser.isSet(timeout))
        return usage(QStringLiteral("-t applies when receiving (-r, -d or --decode), or when "
                                    "sending with --virtual"));
    // The byte count and the interval are tested with isSet, not by value, so that the defaults in
    // Options cannot be mistaken for something the user typed.
    if (!o.receiving() && (parser.isSet(bytes) || o.keepActiveSensing || o.keepClock ||
                           parser.isSet(input)))
        return usage(QStringLiteral("-b, -a, -c and --input apply when receiving (-r, -d or "
                                    "--decode)"));
    // An explicit "-i 0" counts as given and is refused too when nothing is sent.
    if (!o.sending() && (parser.isSet(interval) || parser.isSet(output)))
        return usage(QStringLiteral("-i and --output apply when sending (-s or -S)"));
    // Placed before the general check below so that --virtual alone gets a message about what it
    // needs.
    if (parser.isSet(ownPorts) && !transfer)
        return usage(QStringLiteral("--virtual needs something to do on its ports: -d, --decode "
                                    "or -r to receive, -s or -S to send"));
    // Comes last so that a more exact message wins: "--json" alone is told that it goes with -l,
    // while an empty command line or just "-p 2" ends up here.
    if (!parsed.demo && !o.list && !transfer)
        return usage(QStringLiteral("nothing to do: give -l, -s, -S, -r, -d, --decode or demo"));
    // exit is still -1 here, which tells main to go on with the run.
    return parsed;
}

} // namespace

// Sets up the process, parses the command line, runs exactly one of demo, list or transfer, and
// turns its status into the exit status. Both ways out pass through finishOutput(), so the printed
// text is dealt with before the process ends.
int main(int argc, char** argv)
{
    // Installed before anything else, so Ctrl+C already has its handler while the application
    // object is set up and the command line is parsed.
    installInterruptHandler();
    // Must exist before QCoreApplication::arguments() is called below, which takes the command
    // line from it.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tq3midi"));
    // The macro comes from outside this source and has to be a string literal, because
    // QStringLiteral builds the string at compile time.
    QCoreApplication::setApplicationVersion(QStringLiteral(TQ3MIDI_VERSION));
    // The tool says what went wrong in its own one line; the library's log is for those who
    // ask (QT_LOGGING_RULES="tq3.*=true", which comes after these rules).
    QLoggingCategory::setFilterRules(QStringLiteral("tq3.*.warning=false"));

    const Parsed parsed = parseCommandLine(QCoreApplication::arguments());
    // Help, version and usage errors leave here, before any of the run functions is called.
    if (parsed.exit >= 0)
        return finishOutput(parsed.exit);
    // The parser has refused demo and -l together, and either of them with a transfer, so the
    // order of these tests hides no request. The transfer is what remains, since a command line
    // with nothing to do has been refused as well.
    const int status = parsed.demo           ? runDemo()
                       : parsed.options.list ? runList(parsed.options)
                                             : runTransfer(parsed.options);
    // What it printed has gone out (or is given up) before a closing console lets it end.
    const int result = finishOutput(status);
    finished(); // a console that is being closed waits for this
    // The status from finishOutput() is returned, not the one from the run, so that it has the
    // last word on the exit status.
    return result;
}
