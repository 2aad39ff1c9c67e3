/*
 * Turns raw MIDI bytes into English text for display and takes Identity Replies apart. The first
 * byte of a message decides its path through describe: 0xF0 goes to the System Exclusive helper
 * with the whole array, while other status bytes go to the channel or system helper with a pointer
 * and a length capped at 3. The System Exclusive path tries the Identity Reply parser first and
 * falls back to a general label. Nothing here keeps state between calls, and sizes are tested
 * before bytes are read, so short messages still get a description.
 */
#include "MessageText.h"

#include <QLocale>
#include <QStringList>

namespace librarian {

namespace {

// Note 60 gives index 60 % 12 = 0 and octave 60 / 12 - 1 = 4, hence "C4 (60)"; notes 0 to 11 land
// in octave -1. A negative note would index outside the table, but callers pass an unsigned byte.
QString noteName(int note)
{
    static const char* const names[12] = {"C",  "C#", "D",  "D#", "E",  "F",
                                          "F#", "G",  "G#", "A",  "A#", "B"};
    return QStringLiteral("%1%2 (%3)")
        .arg(QLatin1String(names[note % 12]))
        .arg(note / 12 - 1)
        .arg(note);
}

QString count(qsizetype n)
{
    // A fixed English locale groups digits with commas whatever the system's locale, so 65546
    // reads "65,546".
    return QLocale(QLocale::English).toString(qint64(n));
}

QString channelMessage(const unsigned char* m, int length)
{
    // The low four bits hold channels 0 to 15, shown as 1 to 16: status 0x93 is "ch 4".
    const int channel = (m[0] & 0x0F) + 1;
    // A data byte that did not arrive counts as 0, which keeps the reads inside a truncated
    // message.
    const int d1 = length > 1 ? m[1] : 0;
    const int d2 = length > 2 ? m[2] : 0;
    const QString ch = QStringLiteral("ch %1").arg(channel);
    switch (m[0] & 0xF0) {
    case 0x80:
        return QStringLiteral("Note Off  %1  %2  velocity %3").arg(ch, noteName(d1)).arg(d2);
    case 0x90:
        // By MIDI convention a Note On with velocity 0 releases the note. The text keeps the
        // velocity remark so that it differs from a real 0x80 message.
        if (d2 == 0)
            return QStringLiteral("Note Off  %1  %2  (velocity 0)").arg(ch, noteName(d1));
        return QStringLiteral("Note On  %1  %2  velocity %3").arg(ch, noteName(d1)).arg(d2);
    case 0xA0:
        return QStringLiteral("Poly Pressure  %1  %2  %3").arg(ch, noteName(d1)).arg(d2);
    case 0xB0:
        return QStringLiteral("Control Change  %1  controller %2  value %3")
            .arg(ch)
            .arg(d1)
            .arg(d2);
    case 0xC0:
        // Programs are shown from 1, so data byte 0 is "program 1"; controller numbers above stay
        // as sent.
        return QStringLiteral("Program Change  %1  program %2").arg(ch).arg(d1 + 1);
    case 0xD0:
        return QStringLiteral("Channel Pressure  %1  %2").arg(ch).arg(d1);
    default: // 0xE0
        // Two 7-bit halves, the low one first, make 0 to 16383, and subtracting 8192 puts the rest
        // position at 0: bytes 00 40 give 64 * 128 - 8192 = 0.
        return QStringLiteral("Pitch Bend  %1  %2").arg(ch).arg((d2 << 7 | d1) - 8192);
    }
}

QString systemMessage(const unsigned char* m, int length)
{
    const int d1 = length > 1 ? m[1] : 0;
    const int d2 = length > 2 ? m[2] : 0;
    switch (m[0]) {
    case 0xF1:
        // One data byte carries both parts: 0x35 is type 3, value 5.
        return QStringLiteral("Time Code  type %1  value %2").arg(d1 >> 4).arg(d1 & 0x0F);
    case 0xF2:
        // The low 7 bits come first: data 10 02 gives 2 * 128 + 16 = 272.
        return QStringLiteral("Song Position  %1 beats").arg(d2 << 7 | d1);
    case 0xF3:
        return QStringLiteral("Song Select  %1").arg(d1);
    case 0xF6:
        return QStringLiteral("Tune Request");
    case 0xF8:
        return QStringLiteral("Clock");
    case 0xFA:
        return QStringLiteral("Start");
    case 0xFB:
        return QStringLiteral("Continue");
    case 0xFC:
        return QStringLiteral("Stop");
    case 0xFE:
        return QStringLiteral("Active Sensing");
    case 0xFF:
        return QStringLiteral("Reset");
    default:
        return QStringLiteral("Undefined status %1").arg(m[0], 2, 16, QLatin1Char('0')).toUpper();
    }
}

QString sysexMessage(const QByteArray& message)
{
    const auto* m = reinterpret_cast<const unsigned char*>(message.constData());
    const qsizetype n = message.size();
    // Must come before the general labels, since a reply also starts with F0 7E and would
    // otherwise be named only as universal non-real-time.
    const IdentityReply identity = parseIdentityReply(message);
    if (identity.valid)
        return QStringLiteral("Identity Reply: ") + describeIdentity(identity);
    if (n >= 6 && m[1] == 0x7E && m[3] == 0x06 && m[4] == 0x01)
        return QStringLiteral("Identity Request (device %1)").arg(m[2]);
    // Stays empty when the message is too short to name a sender, and the text then gives the size
    // alone. A leading 00 announces a three-byte manufacturer ID, so that case needs more than 4
    // bytes.
    QString who;
    if (n > 2 && m[1] == 0x7E)
        who = QStringLiteral("universal non-real-time");
    else if (n > 2 && m[1] == 0x7F)
        who = QStringLiteral("universal real-time");
    else if (n > 4 && m[1] == 0x00)
        who = QStringLiteral("manufacturer 00 %1 %2")
                  .arg(hexBytes(message.mid(2, 1)), hexBytes(message.mid(3, 1)));
    else if (n > 2)
        who = QStringLiteral("manufacturer %1").arg(hexBytes(message.mid(1, 1)));
    return QStringLiteral("System Exclusive, %1 bytes%2")
        .arg(count(n), who.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(who));
}

} // namespace

QString hexBytes(const QByteArray& bytes, int limit)
{
    // A negative limit means no limit; the ellipsis below appears only when bytes were really left
    // out.
    const qsizetype shown = limit >= 0 ? qMin<qsizetype>(limit, bytes.size()) : bytes.size();
    QString text = QString::fromLatin1(bytes.left(shown).toHex(' ').toUpper());
    if (shown < bytes.size())
        text += QStringLiteral(" …");
    return text;
}

QString describe(const QByteArray& message)
{
    if (message.isEmpty())
        return QStringLiteral("(empty)");
    const auto* m = reinterpret_cast<const unsigned char*>(message.constData());
    const int length = int(qMin<qsizetype>(message.size(), 3));
    if (m[0] == 0xF0)
        return sysexMessage(message);
    if (m[0] >= 0x80 && m[0] < 0xF0)
        return channelMessage(m, length);
    if (m[0] > 0xF0)
        return systemMessage(m, length);
    return QStringLiteral("Data without status");
}

IdentityReply parseIdentityReply(const QByteArray& message)
{
    IdentityReply reply;
    const auto* m = reinterpret_cast<const unsigned char*>(message.constData());
    const qsizetype n = message.size();
    // The shortest reply has a one-byte manufacturer: 5 + 1 + 2 + 2 + 4 + 1 = 15 bytes. Testing
    // the size first also keeps m[n - 1] valid for an empty array.
    if (n < 15 || m[0] != 0xF0 || m[1] != 0x7E || m[3] != 0x06 || m[4] != 0x02 || m[n - 1] != 0xF7)
        return reply;
    qsizetype at = 5;
    const qsizetype idLength = m[at] == 0x00 ? 3 : 1;
    // The length must match exactly, 15 or 17 bytes, so the fixed offsets below cannot run past
    // the end.
    if (n != 5 + idLength + 2 + 2 + 4 + 1)
        return reply;
    reply.device = m[2];
    reply.manufacturer = message.mid(at, idLength);
    at += idLength;
    // Bytes 01 02 give 1 + 2 * 128 = 257.
    reply.family = m[at] | m[at + 1] << 7;
    reply.model = m[at + 2] | m[at + 3] << 7;
    reply.version = message.mid(at + 4, 4);
    reply.valid = true;
    return reply;
}

QString describeIdentity(const IdentityReply& reply)
{
    if (!reply.valid)
        return QStringLiteral("not an Identity Reply");
    QStringList version;
    // The cast matters where char is signed: a byte of 0x80 or more would print as a negative
    // number.
    for (char v : reply.version)
        version << QString::number(static_cast<unsigned char>(v));
    return QStringLiteral("manufacturer %1, family %2, model %3, version %4 (device %5)")
        .arg(hexBytes(reply.manufacturer))
        .arg(reply.family)
        .arg(reply.model)
        .arg(version.join(QLatin1Char('.')))
        .arg(reply.device);
}

} // namespace librarian
