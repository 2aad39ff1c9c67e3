#pragma once
/// @file
/// The Win32 types that the library's public headers use, and the COM task allocator with which
/// callers free what the library hands them. They live in our namespace, never the global one,
/// so that they cannot meet an application's own names (X11's BOOL, a DWORD typedef, enums of
/// TRUE and FALSE); win32api/Win32Names.h brings them in for those who want them. No macros.

#include "tq3_export.h"

#include <cstddef>
#include <cstdint>

namespace tq3::win {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using BOOL = int;
using LONG = std::int32_t;
using HRESULT = std::int32_t;
using WCHAR = char16_t; // UTF-16 on every platform
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPSTR = char*;
using LPVOID = void*;
using SIZE_T = std::size_t;
using DWORD_PTR = std::uintptr_t;
using UINT_PTR = std::uintptr_t;
using HANDLE = void*;

struct GUID
{
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

/// COM task allocator.
TQ3_EXPORT LPVOID CoTaskMemAlloc(SIZE_T bytes);
TQ3_EXPORT void CoTaskMemFree(LPVOID memory);

} // namespace tq3::win
