#pragma once
/// @file
/// Wide strings for Win32 calls and for the port names handed out.

#include "tq3_export.h"
#include "win32api/Win32Types.h"

#include <QString>

/// A new NUL-terminated UTF-16 copy of `text` from the COM task allocator (free it with
/// CoTaskMemFree). An empty text gives an empty string; null only when allocation fails.
TQ3_EXPORT tq3::win::WCHAR* CreateOLEString(const QString& text);

/// The other way: the text of a wide string that the library handed out (a port name), up to
/// its NUL or `length` units. WCHAR is char16_t on our own platform layer and wchar_t on
/// Windows; both hold UTF-16.
inline QString fromOLEString(const tq3::win::WCHAR* text, qsizetype length = -1)
{
    static_assert(sizeof(tq3::win::WCHAR) == sizeof(char16_t));
    return text ? QString::fromUtf16(reinterpret_cast<const char16_t*>(text), length) : QString();
}
