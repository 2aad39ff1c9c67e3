#pragma once
// Messages the JACK tests send: distinct notes, so that order and loss show, and System
// Exclusive messages whose every byte depends on its place and the message's seed.

#include "SysexPattern.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QString>

// A JACK client name of this process. libjack names a client's socket after the client alone,
// not after its server, so two processes that open clients of one name at the same moment break
// each other's open, even on different servers; tests run side by side.
inline QString clientName(const char* base)
{
    return QStringLiteral("%1-%2").arg(QLatin1String(base)).arg(QCoreApplication::applicationPid());
}

// The name of the backend's client, as TQ3_JACK_CLIENT_NAME sets it ("tq3midi" by default).
inline QString ourClient()
{
    const QByteArray name = qgetenv("TQ3_JACK_CLIENT_NAME");
    return name.isEmpty() ? QStringLiteral("tq3midi") : QString::fromUtf8(name);
}

// The backend's client for inputs, named after the other.
inline QString ourInputClient()
{
    return ourClient() + QStringLiteral(" in");
}

// Gives the backend's client a name of this process (before the backend starts).
inline void nameOurClient()
{
    qputenv("TQ3_JACK_CLIENT_NAME", clientName("tq3midi").toUtf8());
}

inline QByteArray note(int i)
{
    const char bytes[] = {static_cast<char>(0x90 | (i & 0x0F)), static_cast<char>((i >> 4) & 0x7F),
                          static_cast<char>((i >> 11) & 0x7F)};
    return QByteArray(bytes, 3);
}

inline QList<QByteArray> notes(int count)
{
    QList<QByteArray> all;
    all.reserve(count);
    for (int i = 0; i < count; ++i)
        all << note(i);
    return all;
}

inline QList<QByteArray> pieces(const QByteArray& bytes, qsizetype pieceSize)
{
    QList<QByteArray> all;
    for (qsizetype at = 0; at < bytes.size(); at += pieceSize)
        all << bytes.mid(at, pieceSize);
    return all;
}

inline const std::uint8_t* data(const QByteArray& bytes)
{
    return reinterpret_cast<const std::uint8_t*>(bytes.constData());
}
