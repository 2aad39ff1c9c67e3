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
    // The transport whose push thread the caller is; null on any other thread. Cheaper than
    // comparing QThread::currentThread(), for checks made for every message.
    static const TMIDITransport* runningFor() { return t_runningFor; }

protected:
    void run() override;

private:
    TMIDITransport* m_transport;
    static thread_local const TMIDITransport* t_runningFor;
    std::atomic<bool> m_stop{false};
    // Set as the body's last act and read after the join: an ordering that race checkers see
    // even where the thread library's own join is hidden from them.
    std::atomic<bool> m_finished{false};
};
