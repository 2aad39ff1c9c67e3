#pragma once
/// @file
/// Opt-in: the Win32 names that callers of the library's API use, in the global namespace as on
/// Windows, so that code written for Windows builds unchanged:
///
///     #include <win32api/Win32Names.h>
///     ...
///     CoTaskMemFree(inputs.ports[i].name);
///
/// Include it only where no other header of the program defines these names (X11 defines BOOL,
/// for instance); elsewhere write tq3::win::CoTaskMemFree and the like.

#include "win32api/Win32Types.h"

#if !defined(_WIN32)

using tq3::win::CoTaskMemAlloc;
using tq3::win::CoTaskMemFree;
using tq3::win::GUID;
using tq3::win::LPWSTR;
using tq3::win::WCHAR;

#endif
