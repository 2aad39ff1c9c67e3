/*
 * Converts between MIDI bytes and text: typed hex goes in through parseHex, and messages come out
 * as hex pairs, dump lines or a description in words. decodeMessage checks that a message is
 * complete before it reads any data byte, and hands System Exclusive to decodeSysex, which adds
 * the manufacturer and recognises identity requests and replies. Decoded messages get their
 * columns from line(). Apart from a constant table of manufacturers the functions share no state,
 * and faulty input is answered with an error text, an empty result or an "Invalid" line.
 */
#include "MidiText.h"

#include "MidiStream.h"

#include <QLocale>

#include <array>
#include <utility>

namespace tq3midi {

namespace {

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    // Only ASCII digits and letters count; digits of other scripts, which Unicode also classes as
    // digits, give -1 like any other character.
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

bool isSeparator(QChar c)
{
    return c.isSpace() || c == u',';
}

QString pair(unsigned char byte)
{
    return QString::number(byte, 16).rightJustified(2, u'0').toUpper();
}

// The event column of the decoded view is as wide as the longest event name; the channel
// column stays blank for system messages so that their details line up with the rest.
QString line(const char* event, int channel, const QString& details)
{
    // The longest names, such as "Polyphonic aftertouch", have 21 characters, so 22 leaves a gap.
    // A longer name would not be cut but would push its details out of line.
    QString text = QString::fromLatin1(event).leftJustified(22);
    // The channel part takes five characters (a space, two places, a comma, a space), the same as
    // the five spaces used below for system messages. A change to one needs the same change to the
    // other.
    if (channel >= 0)
        text += QStringLiteral(" %1, ").arg(channel, 2) + details;
    else if (!details.isEmpty())
        text += QStringLiteral("     ") + details;
    // An event without details, such as Clock, would otherwise end in the padding of its name.
    while (text.endsWith(u' '))
        text.chop(1);
    return text;
}

// One-byte IDs only. IDs of three bytes beginning with 00 are compared in sysexManufacturer, so a
// new one belongs there.
constexpr std::array<std::pair<unsigned char, const char*>, 16> kManufacturers{{
    {0x01, "Sequential Circuits"},
    {0x04, "Moog"},
    {0x07, "Kurzweil"},
    {0x0F, "Ensoniq"},
    {0x10, "Oberheim"},
    {0x18, "E-mu"},
    {0x3E, "Waldorf"},
    {0x40, "Kawai"},
    {0x41, "Roland"},
    {0x42, "Korg"},
    {0x43, "Yamaha"},
    {0x44, "Casio"},
    {0x47, "Akai"},
    {0x7D, "non-commercial"},
    {0x7E, "universal non-real-time"},
    {0x7F, "universal real-time"},
}};

QString decodeSysex(const QByteArray& message, bool full)
{
    QString details = QStringLiteral("%1 bytes").arg(message.size());
    const Manufacturer maker = sysexManufacturer(message);
    if (!maker.id.isEmpty())
        details += QStringLiteral(", manufacturer ") + maker.text();
    // An identity request is F0 7E <device> 06 01 F7. The maker ID being 7E already proves the
    // first two bytes, and the size test makes indexes 3 and 4 valid.
    if (message.size() == 6 && maker.id == QByteArray("\x7E", 1) && message[3] == 0x06 &&
        message[4] == 0x01)
        details += QStringLiteral(", identity request");
    else if (auto reply = parseIdentityReply(message))
        details += QStringLiteral(", identity reply: ") + reply->text();
    constexpr qsizetype kHead = 16, kTail = 4;
    // Up to 28 bytes are shown whole. From 29 on, 16 and 4 are shown, so the shortened form hides
    // at least 9 bytes and is not used to save just one or two.
    if (full || message.size() <= kHead + kTail + 8)
        details += QStringLiteral(": ") + hexString(message);
    else
        details += QStringLiteral(": %1 ... %2 (--full shows all)")
                       .arg(hexString(message.left(kHead)), hexString(message.right(kTail)));
    return line("System exclusive", -1, details);
}

} // namespace

// Reads one token at a time, a token being whatever stands between separators. "f07e 7" gives F0
// 7E 07, while "F07" (odd) and "0xF07E" (a prefix allows one byte) are refused. The first fault
// ends the parse and clears the bytes read so far.
HexParse parseHex(QStringView text)
{
    HexParse result;
    auto fail = [&result](const QString& error) {
        result.bytes.clear();
        result.error = error;
        return result;
    };
    qsizetype i = 0;
    while (i < text.size()) {
        if (isSeparator(text[i])) {
            ++i;
            continue;
        }
        const qsizetype tokenStart = i;
        bool prefixed = false;
        // The prefix is recognised only at the start of a token; an x further in, as in "F00x7E",
        // is reported as not a hex digit.
        if (text[i] == u'0' && i + 1 < text.size() &&
            (text[i + 1] == u'x' || text[i + 1] == u'X')) {
            prefixed = true;
            i += 2;
        }
        const qsizetype digitsStart = i;
        while (i < text.size() && !isSeparator(text[i])) {
            // Positions in error texts count from 1, hence the + 1. The character goes through
            // printable because it may be a control character.
            if (hexDigit(text[i]) < 0)
                return fail(QStringLiteral("'%1' at position %2 is not a hex digit")
                                .arg(printable(text[i]), QString::number(i + 1)));
            ++i;
        }
        const QStringView token = text.mid(tokenStart, i - tokenStart);
        const QStringView digits = text.mid(digitsStart, i - digitsStart);
        // Only a bare "0x" gets here: a token without a prefix has at least one character, and the
        // loop above has refused it if it was no digit.
        if (digits.isEmpty())
            return fail(QStringLiteral("'%1' at position %2 has no hex digits")
                            .arg(printable(token.toString()), QString::number(tokenStart + 1)));
        // This has to come before the test for an odd number of digits, which would refuse a
        // single digit. "0x7" is accepted here as well.
        if (digits.size() == 1) {
            result.bytes.append(char(hexDigit(digits[0])));
            continue;
        }
        if (prefixed && digits.size() > 2)
            return fail(QStringLiteral("'%1' at position %2 is more than one byte")
                            .arg(printable(token.toString()), QString::number(tokenStart + 1)));
        if (digits.size() % 2)
            return fail(QStringLiteral("'%1' at position %2 has an odd number of hex digits")
                            .arg(printable(token.toString()), QString::number(tokenStart + 1)));
        for (qsizetype d = 0; d < digits.size(); d += 2)
            result.bytes.append(char(hexDigit(digits[d]) * 16 + hexDigit(digits[d + 1])));
    }
    // Empty text, or text of separators alone, is an error, so a result that is ok() holds at
    // least one byte.
    if (result.bytes.isEmpty())
        return fail(QStringLiteral("no hex bytes given"));
    return result;
}

QString hexString(const QByteArray& bytes)
{
    QString text;
    text.reserve(bytes.size() * 3);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (i)
            text += u' ';
        text += pair(static_cast<unsigned char>(bytes[i]));
    }
    return text;
}

QString hexDump(const QByteArray& message)
{
    QString text;
    text.reserve(message.size() * 3 + 1);
    bool inSysex = false;
    bool lineEmpty = true;
    for (char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        // Data bytes stay on the line of their status. 90 3C 64 F8 takes two lines, since the F8
        // stands outside System Exclusive, while F0 01 F8 02 F7 stays on one.
        const bool breaks = isStatus(byte) && byte != 0xF7 && !(inSysex && isRealTime(byte));
        if (breaks && !lineEmpty)
            text += u'\n';
        else if (!lineEmpty)
            text += u' ';
        text += pair(byte);
        lineEmpty = false;
        // A real-time byte leaves the flag alone, as the message goes on after it. Any other
        // status ends System Exclusive even without F7, so later real-time bytes get their own
        // lines again.
        if (byte == 0xF0)
            inSysex = true;
        else if (byte == 0xF7 || (isStatus(byte) && !isRealTime(byte)))
            inSysex = false;
    }
    if (!lineEmpty)
        text += u'\n';
    return text;
}

QString Manufacturer::text() const
{
    return name.isEmpty() ? hexString(id) : QStringLiteral("%1 (%2)").arg(hexString(id), name);
}

Manufacturer sysexManufacturer(const QByteArray& message)
{
    Manufacturer maker;
    if (message.size() < 2 || static_cast<unsigned char>(message[0]) != 0xF0)
        return maker;
    const auto first = static_cast<unsigned char>(message[1]);
    // A first byte of 00 announces a three-byte ID. If the message is too short to hold it, the
    // maker stays empty rather than showing part of an ID.
    if (first == 0x00) {
        if (message.size() < 4)
            return maker;
        maker.id = message.mid(1, 3);
        // The length is given because the ID begins with a zero byte, at which QByteArray would
        // otherwise stop reading and give an empty array.
        if (maker.id == QByteArray("\x00\x20\x33", 3))
            maker.name = QStringLiteral("Access");
        else if (maker.id == QByteArray("\x00\x20\x29", 3))
            maker.name = QStringLiteral("Focusrite/Novation");
        return maker;
    }
    // F0 F7 ends up here: the byte after F0 is a status, not an ID.
    if (first >= 0x80)
        return maker;
    maker.id = message.mid(1, 1);
    // An ID that is not in the table keeps its bytes and an empty name, and text() then shows just
    // the hex.
    for (const auto& [id, name] : kManufacturers)
        if (id == first)
            maker.name = QString::fromLatin1(name);
    return maker;
}

std::optional<IdentityReply> parseIdentityReply(const QByteArray& message)
{
    // F0 7E <device> 06 02 <manufacturer> <family: 2> <model: 2> <version: 4> F7
    const auto at = [&message](qsizetype i) { return static_cast<unsigned char>(message[i]); };
    // 15 is the length with a one-byte manufacturer ID (5 + 1 + 2 + 2 + 4 + 1); with three bytes
    // it is 17. This first test makes the fixed indexes valid, and the exact length is checked
    // once the ID's size is known.
    if (message.size() < 15 || at(0) != 0xF0 || at(1) != 0x7E || at(3) != 0x06 || at(4) != 0x02 ||
        at(message.size() - 1) != 0xF7)
        return std::nullopt;
    const qsizetype idLength = at(5) == 0x00 ? 3 : 1;
    if (message.size() != 5 + idLength + 2 + 2 + 4 + 1)
        return std::nullopt;
    for (qsizetype i = 1; i < message.size() - 1; ++i)
        if (isStatus(at(i)))
            return std::nullopt;
    IdentityReply reply;
    reply.device = at(2);
    // sysexManufacturer expects a whole message, so the ID is wrapped in F0 and F7. A three-byte
    // ID then makes five bytes, enough for its length check.
    reply.manufacturer = sysexManufacturer(QByteArray(1, char(0xF0)) + message.mid(5, idLength) +
                                           QByteArray(1, char(0xF7)));
    const qsizetype p = 5 + idLength;
    // The low byte comes first. A shift by 8 rather than 7 keeps both bytes readable in the hex
    // output: 4C 02 is shown as 0x024C.
    reply.family = at(p) | (at(p + 1) << 8);
    reply.model = at(p + 2) | (at(p + 3) << 8);
    reply.version = message.mid(p + 4, 4);
    return reply;
}

QString IdentityReply::text() const
{
    QString v;
    for (qsizetype i = 0; i < version.size(); ++i)
        v += (i ? QStringLiteral(".") : QString()) +
             QString::number(static_cast<unsigned char>(version[i]));
    return QStringLiteral("device %1, manufacturer %2, family 0x%3, model 0x%4, version %5")
        .arg(pair(static_cast<unsigned char>(device)), manufacturer.text(),
             QString::number(family, 16).rightJustified(4, u'0').toUpper(),
             QString::number(model, 16).rightJustified(4, u'0').toUpper(), v);
}

QString decodeMessage(const QByteArray& message, bool full)
{
    if (message.isEmpty())
        return line("Empty", -1, QString());
    const auto at = [&message](qsizetype i) { return static_cast<unsigned char>(message[i]); };
    const unsigned char status = at(0);
    const int length = messageLength(status);
    // System Exclusive leaves before the length tests, because its length of 0 says nothing about
    // how many bytes must be there.
    if (status == 0xF0)
        return decodeSysex(message, full);
    // From here on the message has at least `length` bytes, which is what lets the cases below
    // read at(1) and at(2) without a check of their own.
    if (length < 0 || message.size() < length)
        return line("Invalid", -1, hexString(message));
    for (qsizetype i = 1; i < length; ++i)
        if (isStatus(at(i)))
            return line("Invalid", -1, hexString(message));

    QString text;
    // Channels count from 0 to 15, as in the byte itself. For status F0 and above the low half is
    // no channel, and those lines pass -1.
    const int channel = status & 0x0F;
    switch (status & 0xF0) {
    case 0x80:
        text =
            line("Note off", channel, QStringLiteral("note %1, velocity %2").arg(at(1)).arg(at(2)));
        break;
    case 0x90:
        // Velocity 0 is shown as it was sent, although MIDI receivers take such a Note on as a
        // Note off.
        text =
            line("Note on", channel, QStringLiteral("note %1, velocity %2").arg(at(1)).arg(at(2)));
        break;
    case 0xA0:
        text = line("Polyphonic aftertouch", channel,
                    QStringLiteral("note %1, value %2").arg(at(1)).arg(at(2)));
        break;
    case 0xB0:
        text = line("Control change", channel,
                    QStringLiteral("controller %1, value %2").arg(at(1)).arg(at(2)));
        break;
    case 0xC0:
        text = line("Program change", channel, QStringLiteral("program %1").arg(at(1)));
        break;
    case 0xD0:
        text = line("Channel aftertouch", channel, QStringLiteral("value %1").arg(at(1)));
        break;
    case 0xE0:
        // Two 7-bit halves, low one first, with the centre moved to 0: 00 40 gives 8192 - 8192 =
        // 0, 00 00 gives -8192 and 7F 7F gives 8191.
        text = line("Pitch bend", channel,
                    QStringLiteral("value %1").arg((at(1) | (at(2) << 7)) - 8192));
        break;
    default:
        switch (status) {
        case 0xF1:
            // The one data byte carries two fields: 35 is type 3, value 5.
            text = line("MTC quarter frame", -1,
                        QStringLiteral("type %1, value %2").arg(at(1) >> 4).arg(at(1) & 0x0F));
            break;
        case 0xF2:
            // Joined like pitch bend but without an offset: 10 02 gives 16 + 256 = 272.
            text = line("Song position pointer", -1,
                        QStringLiteral("value %1").arg(at(1) | (at(2) << 7)));
            break;
        case 0xF3:
            text = line("Song select", -1, QStringLiteral("value %1").arg(at(1)));
            break;
        case 0xF6:
            text = line("Tune request", -1, QString());
            break;
        case 0xF8:
            text = line("Clock", -1, QString());
            break;
        case 0xFA:
            text = line("Start", -1, QString());
            break;
        case 0xFB:
            text = line("Continue", -1, QString());
            break;
        case 0xFC:
            text = line("Stop", -1, QString());
            break;
        case 0xFE:
            text = line("Active sensing", -1, QString());
            break;
        case 0xFF:
            text = line("System reset", -1, QString());
            break;
        default: // F4, F5, F9, FD
            text = line("Undefined", -1, pair(status));
            break;
        }
    }
    // Bytes beyond the message are shown, not hidden. A padded word such as 90 3C 64 00 would read
    // "(then 00)", so delivered messages need ReceiveFilter::apply first.
    if (message.size() > length)
        text += QStringLiteral(" (then %1)").arg(hexString(message.mid(length)));
    return text;
}

QString printable(const QString& text)
{
    QString safe;
    safe.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const bool bidi = (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
        if (c.category() == QChar::Other_Control || bidi)
            safe += u <= 0xFF ? QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'))
                              : QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
        else
            safe += c;
    }
    return safe;
}

QString lossText(qint64 messages, qint64 bytes, const QString& why)
{
    // Grouped digits: a count of bytes is read at a glance, and it is English text around it.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // Some systems say only that messages went, not how long they were.
    if (bytes == 0)
        return QStringLiteral("lost %1 %2: %3")
            .arg(english.toString(messages),
                 QLatin1String(messages == 1 ? "message" : "messages"), why);
    // All values go into one arg() call, so a "%1" inside `why` stays as it is; with chained calls
    // a later one could replace it.
    return QStringLiteral("lost %1 %2, %3 %4: %5")
        .arg(english.toString(messages), QLatin1String(messages == 1 ? "message" : "messages"),
             english.toString(bytes), QLatin1String(bytes == 1 ? "byte" : "bytes"), why);
}

} // namespace tq3midi
