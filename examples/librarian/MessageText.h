#pragma once
// How the librarian shows MIDI to a person: bytes in hex, messages in words, and the answer to
// an Identity Request taken apart.

#include <QByteArray>
#include <QString>

namespace librarian {

// "F0 7E 7F 06 01 F7"; with `limit` >= 0, at most that many bytes and then "…".
QString hexBytes(const QByteArray& bytes, int limit = -1);

// One whole message in words: "Note On  ch 1  C4 (60)  velocity 100", "Clock",
// "System Exclusive, 65,546 bytes (manufacturer 7D)".
QString describe(const QByteArray& message);

// F0 7E <device> 06 02 <manufacturer: 1 byte, or 00 and 2 more> <family: 2> <model: 2>
// <version: 4> F7.
struct IdentityReply
{
    bool valid = false;
    int device = 0;
    QByteArray manufacturer; // 1 or 3 bytes
    int family = 0;          // 14 bits, the LSB first on the wire
    int model = 0;
    QByteArray version; // 4 bytes
};
IdentityReply parseIdentityReply(const QByteArray& message);
QString describeIdentity(const IdentityReply& reply);

} // namespace librarian
