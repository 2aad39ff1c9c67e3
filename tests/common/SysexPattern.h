#pragma once
// The System Exclusive message the tests send: F0, `payload` data bytes, F7. The data bytes
// follow `seed` in a pattern in which a byte that is lost, doubled or misplaced shows.

#include <QByteArray>

QByteArray sysexMessage(qsizetype payload, int seed = 0);
// The same, `total` bytes long with its F0 and F7.
QByteArray sysexOfSize(qsizetype total, int seed = 0);
