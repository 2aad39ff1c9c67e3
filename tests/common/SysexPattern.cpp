#include "SysexPattern.h"

QByteArray sysexMessage(qsizetype payload, int seed)
{
    QByteArray out(payload + 2, Qt::Uninitialized);
    out[0] = char(0xF0);
    // A mix of place and seed that does not repeat within any message a test sends, so that a
    // piece that went missing, came twice or swapped places never lines up by chance.
    for (qsizetype i = 0; i < payload; ++i) {
        quint32 x = quint32(i) * 2654435761u + quint32(seed) * 0x9E3779B9u;
        x ^= x >> 15;
        x *= 0x2C1B3C6Du;
        x ^= x >> 12;
        out[1 + i] = char(x & 0x7F);
    }
    out[payload + 1] = char(0xF7);
    return out;
}

QByteArray sysexOfSize(qsizetype total, int seed)
{
    return sysexMessage(total - 2, seed);
}
