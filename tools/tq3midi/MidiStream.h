#pragma once
// Cutting byte streams into whole MIDI messages, .syx files, and the receive filter.

#include <QByteArray>
#include <QList>
#include <QString>

namespace tq3midi {

// The length of a message by its status byte, status included: 1 to 3, 0 for System Exclusive
// (ended by F7), -1 for a byte that cannot start a message (data bytes and F7).
int messageLength(unsigned char status);

inline bool isRealTime(unsigned char byte)
{
    return byte >= 0xF8;
}
inline bool isStatus(unsigned char byte)
{
    return byte & 0x80;
}

struct SplitResult
{
    QList<QByteArray> messages;
    QString error;         // empty when the stream was well formed
    qsizetype offset = -1; // where the fault lies
    bool ok() const { return error.isEmpty(); }
};

// Cuts `bytes` into the messages that go out one by one. Running status is written out in
// full, since every message we send carries its status byte. A real-time byte inside a System
// Exclusive message becomes a message of its own, placed before the one it interrupted: the
// interrupted message only goes out once it is complete. Anything that is not well formed (a
// data byte without status, a message cut short, System Exclusive without its F7) is an error
// naming the offset, and then no message is returned.
SplitResult splitMessages(const QByteArray& bytes);

// The messages of a .syx file: one or more System Exclusive messages, possibly with other
// messages among them. Refuses Standard MIDI Files and anything that does not begin with F0.
SplitResult parseSyx(const QByteArray& content);

// How many bytes of its start parseSyx needs to tell whether a file can be System Exclusive
// data; what a reader checks with syxStartError before it reads any further.
inline constexpr qsizetype kSyxStartBytes = 12;
// The first bytes of a .syx file (all of them, when it is shorter than kSyxStartBytes): the
// reason they cannot begin System Exclusive data, or an empty text.
QString syxStartError(const QByteArray& start);
// The largest .syx file the tool reads: far beyond any dump a synthesizer sends, and it bounds
// the memory a never-ending input (a pipe, a device) could take.
inline constexpr qint64 kMaxSyxFileBytes = 64 * 1024 * 1024;

// Turns what the transport hands its observers back into the bytes that came over the wire,
// keeping what `-r`, `-d` and `--decode` want:
// - a short message arrives as the 4-byte WinMM word, status first, padded with zeros;
// - a real-time byte that came in the middle of a long System Exclusive message is in the
//   message as such a word too, and is dropped with its padding; clock (F8) and active
//   sensing (FE) stay, without the padding, when asked for.
struct ReceiveFilter
{
    bool keepClock = false;
    bool keepActiveSensing = false;
    // The message as it was sent; empty when nothing of it is kept.
    QByteArray apply(const QByteArray& delivered) const;
};

} // namespace tq3midi
