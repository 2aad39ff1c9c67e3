#pragma once
// MIDI bytes as text: hex input, hex dumps, the decoded view, and safe display of outside text.

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>

namespace tq3midi {

struct HexParse
{
    QByteArray bytes;
    QString error; // empty when the text was good
    bool ok() const { return error.isEmpty(); }
};

// Hex bytes as people type them: "F0 7E 7F 06 01 F7", "f07e7f0601f7", "0xF0,0x7E". Pairs may
// be run together; a lone digit between separators is one byte.
HexParse parseHex(QStringView text);

// Upper-case byte pairs separated by spaces.
QString hexString(const QByteArray& bytes);

// One message as dump lines: upper-case pairs, a new line at each status byte (except the F7
// that ends System Exclusive, and real-time bytes mixed into it). Every line ends with '\n'.
QString hexDump(const QByteArray& message);

// One message in words, on one line without '\n': "Note on  0, note 60, velocity 100".
// System Exclusive shows its length, manufacturer and bytes, shortened unless `full`.
QString decodeMessage(const QByteArray& message, bool full);

struct Manufacturer
{
    QByteArray id;        // one byte, or three beginning with 00; empty when the message has none
    QString name;         // empty when not known
    QString text() const; // "41 (Roland)"
};
Manufacturer sysexManufacturer(const QByteArray& message);

// The answer to a Universal Identity Request.
struct IdentityReply
{
    int device = 0;
    Manufacturer manufacturer;
    int family = 0;
    int model = 0;
    QByteArray version;
    QString text() const;
};
std::optional<IdentityReply> parseIdentityReply(const QByteArray& message);

// Input that did not arrive whole, as the tool reports it:
// "lost 1 message, 65,536 bytes: <why>"; without the bytes when they are not known (0).
QString lossText(qint64 messages, qint64 bytes, const QString& why);

// Outside text (port names, file names) made safe for one terminal line: control characters
// and bidirectional overrides are shown as escapes instead of acting on the terminal.
QString printable(const QString& text);

} // namespace tq3midi
