#include "MonitorView.h"

#include "MessageText.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace librarian {

namespace {

// A System Exclusive message shows this much hex in its row; its child row has all of it.
constexpr int kSummaryBytes = 16;
// ... and its child at most this much, so that a sample dump does not make a row of megabytes.
constexpr int kDetailBytes = 64 * 1024;
constexpr int kBatchMs = 50;

} // namespace

MonitorView::MonitorView(QWidget* parent)
    : QWidget(parent), m_tree(new QTreeWidget(this)), m_clear(new QPushButton(tr("Clear"), this)),
      m_pause(new QPushButton(tr("Pause"), this)), m_count(new QLabel(this)),
      m_batch(new QTimer(this))
{
    m_tree->setColumnCount(3);
    m_tree->setHeaderLabels({tr("Time (s)"), tr("Bytes"), tr("Message")});
    m_tree->setUniformRowHeights(true);
    m_tree->setRootIsDecorated(true);
    m_tree->header()->setStretchLastSection(true);
    m_tree->setColumnWidth(0, 90);
    m_tree->setColumnWidth(1, 260);
    m_pause->setCheckable(true);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_clear);
    buttons->addWidget(m_pause);
    buttons->addWidget(m_count, 1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_tree);
    layout->addLayout(buttons);

    connect(m_clear, &QPushButton::clicked, this, &MonitorView::clear);
    connect(m_pause, &QPushButton::toggled, this, &MonitorView::setPaused);
    m_batch->setInterval(kBatchMs);
    connect(m_batch, &QTimer::timeout, this, &MonitorView::flush);
    m_batch->start();
    updateCount();
}

void MonitorView::addMessage(const QByteArray& message, qint64 timeUs)
{
    if (m_paused) {
        ++m_notShown;
        return;
    }
    // Behind a source faster than the view, the newest messages matter: the oldest waiting one
    // makes room.
    if (m_waiting.size() >= kMaxWaiting) {
        m_waiting.removeFirst();
        ++m_notShown;
    }
    m_waiting.append({message, timeUs, 0, 0});
}

void MonitorView::addLoss(quint64 records, quint64 bytes)
{
    // A loss is always shown: it says that what the monitor shows is not all that was sent.
    m_lost += records;
    m_waiting.append({QByteArray(), 0, records, bytes});
}

void MonitorView::flush()
{
    if (m_waiting.isEmpty())
        return;
    const QList<Arrival> batch = std::exchange(m_waiting, {});
    m_tree->setUpdatesEnabled(false);
    for (const Arrival& arrival : batch)
        append(arrival);
    // The newest rows stay; the oldest go.
    const int excess = m_tree->topLevelItemCount() - kMaxRows;
    for (int i = 0; i < excess; ++i)
        delete m_tree->takeTopLevelItem(0);
    m_tree->setUpdatesEnabled(true);
    m_tree->scrollToBottom();
    updateCount();
}

void MonitorView::append(const Arrival& arrival)
{
    auto* row = new QTreeWidgetItem;
    if (arrival.message.isEmpty()) {
        row->setText(2,
                     tr("— input lost on the way: %n message(s)", nullptr, int(arrival.records)) +
                         tr(", %1 bytes —").arg(arrival.bytes));
        row->setForeground(2, QBrush(Qt::red));
        m_tree->addTopLevelItem(row);
        return;
    }
    ++m_shown;
    if (m_firstTime < 0)
        m_firstTime = arrival.time;
    row->setText(0, QString::number(double(arrival.time - m_firstTime) / 1e6, 'f', 6));
    const bool sysex = static_cast<unsigned char>(arrival.message.at(0)) == 0xF0;
    row->setText(1, hexBytes(arrival.message, sysex ? kSummaryBytes : -1));
    row->setText(2, describe(arrival.message));
    if (sysex && arrival.message.size() > kSummaryBytes) {
        auto* bytes = new QTreeWidgetItem(row);
        bytes->setText(2, hexBytes(arrival.message, kDetailBytes));
    }
    m_tree->addTopLevelItem(row);
}

void MonitorView::clear()
{
    m_tree->clear();
    m_waiting.clear();
    m_notShown = 0;
    m_shown = 0;
    m_lost = 0;
    m_firstTime = -1;
    updateCount();
}

void MonitorView::setPaused(bool paused)
{
    m_paused = paused;
    if (m_pause->isChecked() != paused)
        m_pause->setChecked(paused);
    m_pause->setText(paused ? tr("Resume") : tr("Pause"));
    updateCount();
}

void MonitorView::updateCount()
{
    QString text = tr("%n message(s) shown", nullptr, m_tree->topLevelItemCount());
    if (m_notShown)
        text += tr(", %1 not shown").arg(m_notShown);
    if (m_paused)
        text += tr(" (paused)");
    m_count->setText(text);
}

} // namespace librarian
