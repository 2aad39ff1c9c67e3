#pragma once
// The library's logging categories. Messages below warnings are off unless the application
// turns them on, e.g. QT_LOGGING_RULES="tq3.*.debug=true".

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcTq3Backend) // tq3.backend: which MIDI backend, and why not another
Q_DECLARE_LOGGING_CATEGORY(lcTq3Device)  // tq3.device: ports opened and closed, and failures
Q_DECLARE_LOGGING_CATEGORY(lcTq3Input)   // tq3.input: input lost on the way
