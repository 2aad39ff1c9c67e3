// The opt-in header: code written for Windows keeps its Win32 names.
#include <utilities/CreateOLEString.h>
#include <win32api/Win32Names.h>

#include <QString>

bool oleStringRoundTrip()
{
    WCHAR* text = CreateOLEString(QStringLiteral("Synth"));
    const bool same = text && QString::fromUtf16(text) == QStringLiteral("Synth");
    CoTaskMemFree(text);
    return same;
}
