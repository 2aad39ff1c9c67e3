/*
 * Formats sizes and progress as text, without printing or keeping any state. Both line builders
 * use byteSize and cut their result to the width given.
 */
#include "Progress.h"

#include <algorithm>

namespace tq3midi {

QString byteSize(qint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KiB").arg(bytes / 1024.0, 0, 'f', 1);
    return QStringLiteral("%1 MiB").arg(bytes / (1024.0 * 1024.0), 0, 'f', 1);
}

QString progressLine(qint64 done, qint64 total, double seconds, int width)
{
    // Keeps the fraction within 0 to 1; a total of 0 or less is shown as 100%.
    done = std::clamp<qint64>(done, 0, std::max<qint64>(total, 0));
    const double fraction = total > 0 ? double(done) / double(total) : 1.0;
    QString figures = QStringLiteral("%1%  %2 of %3")
                          .arg(int(fraction * 100), 3)
                          .arg(byteSize(done), byteSize(total));
    if (seconds > 0)
        figures += QStringLiteral("  %1/s").arg(byteSize(qint64(done / seconds)));
    // Assumes the average speed so far: 16 of 64 bytes in 5 s leave 48 * 5 / 16 = 15 s, "0:15
    // left".
    if (seconds > 0 && done > 0 && done < total) {
        const qint64 left = qint64(double(total - done) * seconds / double(done) + 0.5);
        figures += QStringLiteral("  %1:%2 left").arg(left / 60).arg(left % 60, 2, 10, QLatin1Char('0'));
    }
    // The 3 stands for two brackets and a space. With fewer than 5 cells left, the bar gives way
    // to the figures alone.
    const int barWidth = std::min(40, width - int(figures.size()) - 3);
    if (barWidth < 5)
        return figures.left(std::max(width, 0));
    const int filled = int(fraction * barWidth);
    return QStringLiteral("[%1%2] %3")
        .arg(QString(filled, u'#'), QString(barWidth - filled, u'.'), figures);
}

QString receivingLine(qint64 done, double seconds, int width)
{
    QString line = QStringLiteral("Receiving System Exclusive: %1 so far").arg(byteSize(done));
    if (seconds > 0)
        line += QStringLiteral("  %1/s").arg(byteSize(qint64(done / seconds)));
    return line.left(std::max(width, 0));
}

} // namespace tq3midi
