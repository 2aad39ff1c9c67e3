/*
 * Copies a QString's UTF-16 units unchanged into a COM task allocator block that the caller then
 * owns.
 */
#include "utilities/CreateOLEString.h"
#include "win32api/Win32Api_p.h"

#include <cstring>

WCHAR* CreateOLEString(const QString& text)
{
    static_assert(sizeof(WCHAR) == sizeof(QChar));
    const std::size_t length = static_cast<std::size_t>(text.size());
    // One unit more for the NUL: "abc" takes (3 + 1) * 2 = 8 bytes.
    auto* result = static_cast<WCHAR*>(CoTaskMemAlloc((length + 1) * sizeof(WCHAR)));
    if (!result)
        return nullptr;
    if (length > 0)
        std::memcpy(result, text.utf16(), length * sizeof(WCHAR));
    result[length] = 0;
    return result;
}
