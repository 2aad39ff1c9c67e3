#pragma once
/// @file
/// A port's identity as the Win32 GUID that TMIDIPortInfo carries, and back.

#include "tq3_export.h"
#include "win32api/Win32Types.h"

#include <QUuid>

namespace tq3::win {

TQ3_EXPORT QUuid uuidFromGUID(const GUID& guid);
TQ3_EXPORT GUID guidFromUuid(const QUuid& uuid);

} // namespace tq3::win
