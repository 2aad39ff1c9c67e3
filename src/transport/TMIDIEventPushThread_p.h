#pragma once

#include <QThread>

#include <atomic>

class TMIDITransport;

// Sleeps on its transport's wake-up event and, after every wake-up, lets the transport read
// its queued input.
class TMIDIEventPushThread : public QThread
{
public:
    explicit TMIDIEventPushThread(TMIDITransport* transport);
    ~TMIDIEventPushThread() override = default;

    void requestStop(bool stop = true) { m_stop.store(stop, std::memory_order_release); }
    bool stopRequested() const { return m_stop.load(std::memory_order_acquire); }
    // Waits for the thread to end, without time-out.
    void join();

protected:
    void run() override;

private:
    TMIDITransport* m_transport;
    std::atomic<bool> m_stop{false};
    // Set as the body's last act and read after the join: an ordering that race checkers see
    // even where the thread library's own join is hidden from them.
    std::atomic<bool> m_finished{false};
};
