#pragma once
// Names an application may well have of its own, which the library's headers must leave alone.
// Included before the library's headers in one unit and after them in another.

#if defined(TQ3_CONSUMER_X11)
// Qt must come before X11's macros (Bool, Status, ...), as in every program that uses both.
#include <QtCore>
#include <X11/Xlib.h>
#include <X11/Xmd.h>
#else
typedef unsigned long DWORD; // as Windows code ported to Linux often has it
enum { FALSE, TRUE };
enum class Answer { FALSE, TRUE };
template <class T> class CircularBuffer
{
public:
    T items[4] = {};
};
#endif
