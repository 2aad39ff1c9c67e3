#pragma once
/// @file
/// Everything an application needs for the common case, in one include: the port accessor and
/// its factory, the transport and its factory, observers of messages, ports and sends, the port
/// lists, the choice of MIDI system, the wide-string helpers and the GUID conversions.
///
///     #include <tq3/Transport.h>
///
/// The Qt signals (`qt/TMIDINotifier.h`) and the Windows spelling of the Win32 names
/// (`win32api/Win32Names.h`) stay separate includes, for those who want them.

#include "ports/IMIDIPortAccessor.h"
#include "ports/MIDIPortAccessor.h"
#include "transport/IMIDIPortObserver.h"
#include "transport/IMIDISendObserver.h"
#include "transport/TMIDIPortInfo.h"
#include "transport/TMIDIReaderRefConInterface.h"
#include "transport/TMIDISendOptions.h"
#include "transport/TMIDITransport.h"
#include "utilities/CreateOLEString.h"
#include "utilities/GuidConversion.h"
#include "win32api/Win32Types.h"
#include "winmidi/MIDIBackend.h"
#include "winmidi/TWinMIDI.h"
