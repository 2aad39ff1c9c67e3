// The demo: the library at work on the built-in virtual backend, with no MIDI hardware. It
// lists the ports and their identities, asks the simulated synthesizer who it is, fetches a
// 64 KiB bulk dump and checks it.

#include "Commands.h"
#include "Console.h"
#include "MidiText.h"
#include "Progress.h"
#include "Session.h"

#include <synth/SynthProtocol.h>

#include <QElapsedTimer>

#include <functional>
#include <optional>

namespace tq3midi {

#ifndef _WIN32
namespace {

using namespace std::chrono_literals;
namespace synth = tq3::synth;

// The request, the size shown and the expected copy are all built from this one value, so the
// check always compares against what was asked for.
constexpr std::uint32_t kDumpBytes = 64 * 1024;

// The first message that `wanted` accepts, or nothing once `timeoutMs` have passed.
std::optional<QByteArray> await(Inbox& inbox, const std::function<bool(const QByteArray&)>& wanted,
                                int timeoutMs)
{
    // Arrivals are taken in batches. Messages that are not accepted are dropped, and so is the
    // rest of the batch in which the match was found, so a caller must not count on later messages
    // from it. The clock and the interrupt flag are looked at between batches, which lets the wait
    // overrun the limit by about one 20 ms take. An interrupt gives the same empty result as a
    // time-out.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs && !interrupted())
        for (const Arrival& arrival : inbox.take(20ms))
            if (wanted(arrival.bytes))
                return arrival.bytes;
    return std::nullopt;
}

// The caller pads `dir` to three characters to keep the columns aligned. The name goes in with the
// last arg() call, so a "%1" inside a port name is not taken for a place marker. No ports give an
// empty text.
QString portRows(const char* dir, const QList<PortEntry>& ports)
{
    QString text;
    for (const PortEntry& port : ports)
        text += QStringLiteral("  %1 %2  %3  %4\n")
                    .arg(QLatin1String(dir))
                    .arg(port.number, 2)
                    .arg(port.uuid.toString(), printable(port.name));
    return text;
}

// Dividing by a floating-point 1e6 keeps the fraction: 1,234,567 ns becomes "1.2 ms".
QString ms(qint64 ns)
{
    return QStringLiteral("%1 ms").arg(ns / 1e6, 0, 'f', 1);
}

} // namespace
#endif

// Set-up and communication errors return at once through fail(). A faulty dump does not: its
// faults are collected and printed, the remaining steps still run, and only the end turns them
// into the failure status.
int runDemo()
{
#ifdef _WIN32
    return fail(QStringLiteral("the demo needs the built-in virtual backend, which only the Linux "
                               "build has; on Windows the ports are the system's"));
#else
    // Read before qputenv, because afterwards the variable is set in either case and the text
    // below could not tell who chose the backend. A value the user gave is left alone, and one set
    // to an empty text counts as given.
    const bool forced = !qEnvironmentVariableIsSet("TQ3_MIDI_BACKEND");
    if (forced)
        qputenv("TQ3_MIDI_BACKEND", "virtual");

    printOut(QStringLiteral("tq3midi demo: the transport library on its built-in virtual "
                            "backend, no MIDI hardware needed.\n\n"));
    QString error;
    // Declared outside the block because they must outlive the first session: they are the
    // "before" half of the comparison.
    QList<PortEntry> inputs, outputs;
    {
        Session first;
        if (!first.start(&error))
            return fail(error);
        printOut(QStringLiteral("Backend: %1 (%2)\n\n")
                     .arg(printable(Session::backendName()),
                          forced ? QStringLiteral("the demo set TQ3_MIDI_BACKEND=virtual for "
                                                  "itself")
                                 : QStringLiteral("as TQ3_MIDI_BACKEND asks")));
        inputs = first.ports(false);
        outputs = first.ports(true);
        // Releasing the accessor stores the identities of ports it has not seen before.
    }

    // The first session is gone by now, so the identities listed here come from a fresh start and
    // show whether they were stored. This second session also serves the rest of the demo.
    Session session;
    if (!session.start(&error))
        return fail(error);
    const QList<PortEntry> inputsAgain = session.ports(false);
    const QList<PortEntry> outputsAgain = session.ports(true);
    printOut(QStringLiteral("1. The ports and their identities (UUIDs kept in the settings "
                            "\"tq3/tq3midi\"):\n") +
             portRows("IN ", inputs) + portRows("OUT", outputs));
    // Compares position by position, so the same ports in another order count as different. The
    // size check comes first because it keeps b[i] in range. Names are not compared.
    auto sameIds = [](const QList<PortEntry>& a, const QList<PortEntry>& b) {
        if (a.size() != b.size())
            return false;
        for (qsizetype i = 0; i < a.size(); ++i)
            if (a[i].uuid != b[i].uuid || a[i].number != b[i].number)
                return false;
        return true;
    };
    // A difference changes only the text printed next; the demo goes on and can still pass.
    const bool kept = sameIds(inputs, inputsAgain) && sameIds(outputs, outputsAgain);
    printOut(kept ? QStringLiteral("   Stored and read back: the same %1 UUIDs. The next run "
                                   "shows them again.\n\n")
                        .arg(inputs.size() + outputs.size())
                  : QStringLiteral("   Stored and read back: the UUIDs differ, so the settings "
                                   "could not be written.\n\n"));

    // The synthesizer is chosen twice under the same name, once per direction: false is the input
    // we read from, true the output we send to. On the virtual backend the reason from choose() is
    // passed on; on another one the environment variable is named as the cause.
    PortEntry synthIn, synthOut;
    if (!session.choose(QStringLiteral("Virtual Synth"), false, &synthIn, &error) ||
        !session.choose(QStringLiteral("Virtual Synth"), true, &synthOut, &error))
        return fail(
            Session::backendName() == u"virtual"
                ? QStringLiteral("the demo needs the virtual backend's synthesizer: %1").arg(error)
                : QStringLiteral("the demo needs the virtual backend, but "
                                 "TQ3_MIDI_BACKEND asks for \"%1\"; unset it to run "
                                 "the demo")
                      .arg(printable(Session::backendName())));
    // Both directions are open before the first request goes out, so that an answer finds its
    // input already listening.
    if (!session.openInput(synthIn, &error) || !session.openOutput(synthOut, &error))
        return fail(error);

    // Who is there?
    const QByteArray identityRequest = synth::identityRequest();
    printOut(QStringLiteral("2. Asking \"%1\" who it is: Identity Request %2\n")
                 .arg(printable(synthOut.name), hexString(identityRequest)));
    // Started before send(), so the time shown covers sending as well as waiting for the answer.
    QElapsedTimer timer;
    timer.start();
    if (!session.send(identityRequest))
        return fail(QStringLiteral("cannot send the Identity Request"));
    const auto reply = await(
        session.inbox(), [](const QByteArray& m) { return parseIdentityReply(m).has_value(); },
        5000);
    const qint64 identityNs = timer.nsecsElapsed();
    if (!reply)
        return fail(QStringLiteral("the synthesizer sent no Identity Reply within 5 s"));
    // Parsing again cannot come back empty here, since await returned only bytes that this same
    // parser had accepted.
    printOut(QStringLiteral("   Identity Reply %1\n   = %2\n\n")
                 .arg(hexString(*reply), parseIdentityReply(*reply)->text()));

    // A bulk dump, far larger than one input buffer.
    const QByteArray request = synth::dumpRequest(kDumpBytes);
    printOut(QStringLiteral("3. Asking for a bulk dump of %1: %2\n")
                 .arg(byteSize(kDumpBytes), hexString(request)));
    // Read before the request is sent, so that the difference taken later leaves out the buffers
    // queued earlier.
    const unsigned long buffersBefore = session.inputBuffersQueued();
    timer.restart();
    if (!session.send(request))
        return fail(QStringLiteral("cannot send the bulk dump request"));
    // An empty reply supplies the header, so the filter follows the protocol code instead of
    // repeating its bytes. Only these four bytes are matched: a dump of the wrong length or
    // content is still accepted, and the checks below can say what is wrong with it.
    const QByteArray header = synth::dumpReply(0).left(4); // F0 7D 10 02
    const auto dump = await(
        session.inbox(), [&header](const QByteArray& m) { return m.startsWith(header); }, 120000);
    const qint64 dumpNs = timer.nsecsElapsed();
    if (!dump)
        return fail(QStringLiteral("the synthesizer sent no bulk dump within 120 s"));
    // The transport gives every filled input buffer back to the device before it parses its
    // bytes, so the buffers that the dump filled have been queued again by now.
    const unsigned long buffers = session.inputBuffersQueued() - buffersBefore;

    // dumpNs has been read already, so the check does not count as transfer time. Building the
    // expected copy does count towards checkNs.
    timer.restart();
    const QByteArray expected = synth::dumpReply(kDumpBytes);
    QStringList faults;
    if (dump->size() != expected.size())
        faults << QStringLiteral("%1 bytes instead of %2").arg(dump->size()).arg(expected.size());
    qsizetype mismatches = 0, firstMismatch = -1;
    // Only the common length is compared; a difference in size is a fault of its own. The counter
    // goes up only for bytes that differ, and its old value is 0 just once: differences at offsets
    // 10 and 12 give 2 mismatches, the first at 10.
    for (qsizetype i = 0; i < std::min(dump->size(), expected.size()); ++i)
        if ((*dump)[i] != expected[i] && mismatches++ == 0)
            firstMismatch = i;
    if (mismatches)
        faults << QStringLiteral("%1 bytes differ, the first at offset %2")
                      .arg(mismatches)
                      .arg(firstMismatch);
    // The checksum is checked on what arrived, not taken from the expected copy.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(dump->constData());
    // A message accepted by its four-byte header may be shorter than the fixed parts of a reply.
    // The result is then negative, and the test for >= 0 must come first, or the cast to size_t
    // would turn it into a huge length. The payload starts at offset 8, and the checksum is the
    // last byte but one.
    const qsizetype payload = dump->size() - qsizetype(synth::kDumpReplyOverhead);
    const bool checksumOk =
        payload >= 0 && synth::checksumOf(bytes + 8, size_t(payload)) == bytes[dump->size() - 2];
    if (!checksumOk)
        faults << QStringLiteral("the checksum does not match the payload");
    const qint64 checkNs = timer.nsecsElapsed();

    printOut(QStringLiteral("   Received %1 bytes as one System Exclusive message, put together "
                            "by the transport from %2 input buffers.\n")
                 .arg(dump->size())
                 .arg(buffers));
    if (faults.isEmpty())
        printOut(QStringLiteral("   Checked: all %1 bytes are as sent, and the checksum %2 "
                                "matches the payload.\n\n")
                     .arg(dump->size())
                     .arg(hexString(dump->mid(dump->size() - 2, 1))));
    else
        printOut(QStringLiteral("   Check FAILED: %1.\n\n").arg(faults.join(QStringLiteral("; "))));

    // Ports that other programs connect to, as a DAW's track or a sequencer would.
    PortEntry ownIn, ownOut;
    if (!session.createPort(QStringLiteral("demo in"), false, &ownIn, &error) ||
        !session.createPort(QStringLiteral("demo out"), true, &ownOut, &error))
        return fail(error);
    printOut(QStringLiteral("4. Ports of our own, for other programs to connect to:\n") +
             portRows("IN ", {ownIn}) + portRows("OUT", {ownOut}) +
             QStringLiteral("   Listed and opened like the others; their UUIDs come from the "
                            "client and port names, the same in every run. On ALSA or JACK, "
                            "tq3midi --virtual NAME makes such ports.\n\n"));

    // The lower bound of 1e-9 s keeps the rate from dividing by zero. For example, 65,536 bytes in
    // 2,000,000,000 ns are 32,768 bytes a second, shown as "32.0 KiB/s".
    printOut(QStringLiteral("5. Timings\n"
                            "   Identity Request to Identity Reply   %1\n"
                            "   bulk dump request to the whole dump  %2 (%3/s)\n"
                            "   checking the dump                    %4\n\n")
                 .arg(ms(identityNs), ms(dumpNs),
                      byteSize(qint64(dump->size() / std::max(dumpNs / 1e9, 1e-9))), ms(checkNs)));
    // The verdict on the dump waits until here, so that a failed run has shown its own ports and
    // timings too.
    session.close();
    if (!faults.isEmpty())
        return fail(QStringLiteral("the demo failed: the bulk dump is not what was asked for"));
    printOut(QStringLiteral("Demo passed. Next: tq3midi -l, tq3midi --help, man tq3midi.\n"));
    return 0;
#endif
}

} // namespace tq3midi
