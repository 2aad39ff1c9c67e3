/*
 * Splits outgoing MIDI bytes into whole messages and strips the padding from incoming ones. For a
 * file, parseSyx first has syxStartError judge the opening bytes and then hands the content to
 * splitMessages, which goes through it once, byte by byte. ReceiveFilter::apply works in the other
 * direction, on one delivered message at a time. Both directions take their lengths from
 * messageLength. Nothing is remembered between calls, so a message cannot be continued in the next
 * one.
 */
#include "MidiStream.h"

#include <midi/MidiMessage.h>

namespace tq3midi {

namespace {

// toUpper() applies to the digits alone, so the "x" stays small: 10 becomes "0x0A".
QString hexByte(unsigned char byte)
{
    return QStringLiteral("0x") + QString::number(byte, 16).rightJustified(2, u'0').toUpper();
}

} // namespace

int messageLength(unsigned char status)
{
    if (status < 0x80 || status == 0xF7)
        return -1;
    return status == 0xF0 ? 0 : tq3::shortMessageLength(status);
}

SplitResult splitMessages(const QByteArray& bytes)
{
    SplitResult result;
    auto fail = [&result](qsizetype offset, const QString& error) {
        result.messages.clear();
        result.error = error;
        result.offset = offset;
        return result;
    };

    // `start` and `needed` together are the state: start < 0 is between messages, start >= 0 with
    // needed 0 is inside System Exclusive, and otherwise a short message is being filled.
    unsigned char running = 0; // running status; only channel messages set it
    QByteArray current;        // the message being collected
    qsizetype start = -1;      // its offset, or -1
    int needed = 0;            // its full length, 0 for System Exclusive

    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        // Tested before everything else, so that these bytes disturb neither the message being
        // collected nor running status: 90 3C F8 64 gives F8, then 90 3C 64.
        if (isRealTime(byte)) {
            result.messages.append(QByteArray(1, char(byte)));
            continue;
        }
        if (start >= 0 && needed == 0) { // inside System Exclusive
            current.append(char(byte));
            // F7 has its top bit set too, so it must be tested before isStatus, or a proper end
            // would be reported as a cut.
            if (byte == 0xF7) {
                result.messages.append(current);
                start = -1;
            } else if (isStatus(byte)) {
                return fail(start, QStringLiteral("System Exclusive message at offset %1 ends "
                                                  "without F7: status %2 at offset %3 cuts it off")
                                       .arg(start)
                                       .arg(hexByte(byte))
                                       .arg(i));
            }
            continue;
        }
        if (isStatus(byte)) {
            if (start >= 0)
                return fail(start, QStringLiteral("message at offset %1 is cut short by status "
                                                  "%2 at offset %3")
                                       .arg(start)
                                       .arg(hexByte(byte))
                                       .arg(i));
            if (byte == 0xF7)
                return fail(i, QStringLiteral("end of System Exclusive (0xF7) at offset %1 "
                                              "without its start (0xF0)")
                                   .arg(i));
            // Statuses F0 to F6 cancel running status, so a data byte after such a message is an
            // error until a new channel status comes.
            running = byte < 0xF0 ? byte : 0;
            needed = messageLength(byte);
            current = QByteArray(1, char(byte));
            start = i;
            if (needed == 1) {
                result.messages.append(current);
                start = -1;
            }
            continue;
        }
        // With running status, 90 3C 64 3E 64 gives 90 3C 64 and 90 3E 64. The second message has
        // no status byte in the stream, so its offset is that of its first data byte, 3.
        if (start < 0) {
            if (!running)
                return fail(i, QStringLiteral("data byte %1 at offset %2 follows no status byte")
                                   .arg(hexByte(byte))
                                   .arg(i));
            current = QByteArray(1, char(running));
            needed = messageLength(running);
            start = i;
        }
        current.append(char(byte));
        if (current.size() == needed) {
            result.messages.append(current);
            start = -1;
        }
    }
    // Must precede the general test below, which would count against a length of 0.
    if (start >= 0 && needed == 0)
        return fail(
            start,
            QStringLiteral("System Exclusive message at offset %1 has no end (0xF7)").arg(start));
    if (start >= 0)
        return fail(start, QStringLiteral("message at offset %1 is cut short: %2 of its %3 bytes")
                               .arg(start)
                               .arg(current.size())
                               .arg(needed));
    return result;
}

QString syxStartError(const QByteArray& start)
{
    // A RIFF file has four length bytes after its tag, so the form type is at offsets 8 to 11;
    // that is why 12 bytes are needed.
    if (start.startsWith("MThd") || (start.startsWith("RIFF") && start.mid(8, 4) == "RMID"))
        return QStringLiteral("this is a Standard MIDI File, not System Exclusive data; play it "
                              "with a sequencer such as aplaymidi");
    if (start.isEmpty())
        return QStringLiteral("the file is empty");
    const auto first = static_cast<unsigned char>(start[0]);
    if (first != 0xF0)
        return QStringLiteral("not System Exclusive data: the first byte is %1, not 0xF0")
            .arg(hexByte(first));
    return {};
}

SplitResult parseSyx(const QByteArray& content)
{
    SplitResult result;
    result.error = syxStartError(content.left(kSyxStartBytes));
    if (!result.ok()) {
        result.offset = 0;
        return result;
    }
    return splitMessages(content);
}

QByteArray ReceiveFilter::apply(const QByteArray& delivered) const
{
    if (delivered.isEmpty())
        return delivered;
    // Only F8 and FE can be refused; other real-time bytes, such as FA, are kept whatever the
    // flags say.
    const auto kept = [this](unsigned char byte) {
        return (byte != 0xF8 || keepClock) && (byte != 0xFE || keepActiveSensing);
    };
    const auto first = static_cast<unsigned char>(delivered[0]);
    if (first != 0xF0) {
        if (isRealTime(first) && !kept(first))
            return {};
        // The word C0 05 00 00 is cut to C0 05. Without a known length, as when the first byte is
        // a data byte, the bytes are returned unchanged.
        const int length = messageLength(first);
        return length > 0 ? delivered.left(length) : delivered;
    }
    QByteArray bytes;
    bytes.reserve(delivered.size());
    const qsizetype last = delivered.size() - 1;
    for (qsizetype i = 0; i <= last; ++i) {
        const auto byte = static_cast<unsigned char>(delivered[i]);
        // The first and last bytes are never treated as mixed in. At most three zeros are skipped,
        // so a fourth remains as data, and they go even when the byte itself is kept: F0 43 F8 00
        // 00 00 12 F7 becomes F0 43 12 F7, or F0 43 F8 12 F7 with keepClock.
        if (i > 0 && i < last && isRealTime(byte)) {
            // The rest of its word: data bytes of System Exclusive come only after it.
            for (int pad = 0; pad < 3 && i + 1 < last && delivered[i + 1] == 0; ++pad)
                ++i;
            if (!kept(byte))
                continue;
        }
        bytes.append(char(byte));
    }
    return bytes;
}

} // namespace tq3midi
