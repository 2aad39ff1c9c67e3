#pragma once
/// @file
/// The WinMM handle types that the library's public headers use (see Win32Types.h).

namespace tq3::win {

struct HMIDIIN__;
struct HMIDIOUT__;
using HMIDIIN = HMIDIIN__*;
using HMIDIOUT = HMIDIOUT__*;

} // namespace tq3::win
