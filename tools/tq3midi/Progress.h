#pragma once

#include <QString>

namespace tq3midi {

// "1.2 KiB", "64.0 KiB", "3.4 MiB".
QString byteSize(qint64 bytes);

// One line of a progress bar, at most `width` characters:
// "[#########.........]  45%  28.8 KiB of 64.0 KiB  3.0 KiB/s  0:12 left".
QString progressLine(qint64 done, qint64 total, double seconds, int width);

// The line for a message of unknown length under way, at most `width` characters:
// "Receiving System Exclusive: 28.8 KiB so far  3.0 KiB/s".
QString receivingLine(qint64 done, double seconds, int width);

} // namespace tq3midi
