#pragma once
// For the library's own code (and its tests): every Win32 and WinMM name the transport calls,
// unqualified. On Windows they are the system's; elsewhere they are ours, in tq3::win, brought
// in here. Never included by an installed header.

#include "win32api/Win32Types.h"

#if !defined(_WIN32)
#include "platform/win32/win32_p.h"
#include "platform/winmm/winmm_p.h"
#endif

using namespace tq3::win;
