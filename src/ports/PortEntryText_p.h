#pragma once
// The entry text of a port, "<number>;<name><marker>": how the accessor builds it and how every
// reader takes it apart. One place, so that writers and readers cannot drift apart.

#include <QString>
#include <QStringList>

namespace tq3::ports {

inline constexpr QLatin1StringView kInputMarker{"<[Inp]>"};
inline constexpr QLatin1StringView kOutputMarker{"<[Out]>"};

inline QLatin1StringView directionMarker(bool direction)
{
    return direction ? kOutputMarker : kInputMarker;
}

// `portName` is the device name with its marker, or empty. It goes in last and verbatim, so a
// "%" or a digit in a device name cannot disturb the number.
inline QString portEntryText(int deviceIndex, const QString& portName)
{
    return QString::number(deviceIndex + 1) + QLatin1Char(';') + portName;
}

// Field 0 is the port number, field 1 the name with its marker. Empty pieces do not count, so a
// name is cut at its first ";" and loses leading ones; a missing field reads as empty.
inline QString entryField(const QString& entryText, int field)
{
    const QStringList pieces = entryText.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    return field < pieces.size() ? pieces.at(field) : QString();
}

inline QString entryPortName(const QString& entryText)
{
    return entryField(entryText, 1);
}

// 0 when field 0 is not a decimal number.
inline int entryPortNumber(const QString& entryText)
{
    return entryField(entryText, 0).toInt(nullptr, 10);
}

} // namespace tq3::ports
