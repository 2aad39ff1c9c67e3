#pragma once

#include "platform/win32/win32.h"
#include "tq3_export.h"

#include <QString>

// A new NUL-terminated UTF-16 copy of `text` from the COM task allocator (free it with
// CoTaskMemFree). An empty text gives an empty string; null only when allocation fails.
TQ3_EXPORT WCHAR* CreateOLEString(const QString& text);
