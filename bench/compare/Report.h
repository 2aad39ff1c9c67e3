#pragma once
// Turns what the rounds measured into the table: one row per figure with ours, the reference,
// their ratio and the spread over the rounds; and prints it as text and as Markdown.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace tq3bench {

struct Raw
{
    QJsonArray virtualRounds;
    QJsonArray jackRounds;
    QJsonArray jackOneWayRounds;
    QJsonObject cost; // figure name -> one result per round
};

// The rows, the growth tables and `machine`, as JSON.
QJsonObject report(const Raw& raw, const QJsonObject& machine, int rounds);
QString renderText(const QJsonObject& report);
QString renderMarkdown(const QJsonObject& report);

} // namespace tq3bench
