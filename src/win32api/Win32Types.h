#pragma once
/// @file
/// The Win32 and WinMM types that the library's public headers use, as tq3::win names: on
/// Windows the system's own (from <windows.h>, <objbase.h>, <mmsystem.h>), elsewhere ours (from
/// platform/, in that namespace only). Nothing here enters the global namespace; an application
/// that wants the names there includes win32api/Win32Names.h.

#if defined(_WIN32)

// <mmsystem.h> needs the types of <windows.h> first.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <mmsystem.h>
// clang-format on

namespace tq3::win {

using ::BOOL;
using ::BYTE;
using ::DWORD;
using ::DWORD_PTR;
using ::GUID;
using ::HANDLE;
using ::HRESULT;
using ::LONG;
using ::LPCWSTR;
using ::LPSTR;
using ::LPVOID;
using ::LPWSTR;
using ::SIZE_T;
using ::UINT;
using ::UINT_PTR;
using ::WCHAR;
using ::WORD;

using ::HMIDIIN;
using ::HMIDIOUT;

using ::CoTaskMemAlloc;
using ::CoTaskMemFree;

} // namespace tq3::win

#else

#include "platform/win32/Win32Definitions.h"
#include "platform/winmm/WinMMTypes.h"

#endif
