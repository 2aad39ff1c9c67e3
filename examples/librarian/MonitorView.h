#pragma once
// Every message that arrives, with its time, in hex and in words. It keeps up with a fast
// source: arrivals wait in a bounded list and reach the view a batch at a time, the view keeps
// the newest rows only, and what it had no room for is counted and said.

#include <QByteArray>
#include <QList>
#include <QWidget>

class QLabel;
class QPushButton;
class QTimer;
class QTreeWidget;

namespace librarian {

class MonitorView : public QWidget
{
    Q_OBJECT

public:
    // Rows the view keeps, and arrivals that may wait for the next batch.
    static constexpr int kMaxRows = 5000;
    static constexpr int kMaxWaiting = 20000;

    explicit MonitorView(QWidget* parent = nullptr);

    void addMessage(const QByteArray& message, qint64 timeUs);
    void addLoss(quint64 records, quint64 bytes);
    void clear();
    void setPaused(bool paused);
    bool isPaused() const { return m_paused; }

    QTreeWidget* tree() const { return m_tree; }
    QPushButton* clearButton() const { return m_clear; }
    QPushButton* pauseButton() const { return m_pause; }
    // Messages that arrived but are not shown (paused, or more than the view keeps up with).
    quint64 notShown() const { return m_notShown; }
    // Messages that reached the view since the last clear (the oldest rows may have gone).
    quint64 shown() const { return m_shown; }
    // Messages (or pieces of one) that the library reported lost on the way.
    quint64 lost() const { return m_lost; }
    // Shows what waits now, on the GUI thread (the batch timer does it too).
    void flush();

private:
    struct Arrival
    {
        QByteArray message; // empty for a loss
        qint64 time = 0;
        quint64 records = 0, bytes = 0;
    };
    void append(const Arrival& arrival);
    void updateCount();

    QTreeWidget* m_tree;
    QPushButton* m_clear;
    QPushButton* m_pause;
    QLabel* m_count;
    QTimer* m_batch;
    QList<Arrival> m_waiting;
    qint64 m_firstTime = -1;
    quint64 m_notShown = 0;
    quint64 m_shown = 0;
    quint64 m_lost = 0;
    bool m_paused = false;
};

} // namespace librarian
