#pragma once

#include "ParserOnlyTransport.h"
#include "TestSemaphore.h"
#include "win32api/Win32Api_p.h"

#include <QByteArray>
#include <QList>
#include <QThread>

#include <atomic>
#include <functional>
#include <mutex>

// A transport without devices. Its drainInput() plays the part of a device transport's: each
// wake-up of the push thread is counted, may be held there, and feeds the chunks that post()
// queued to the parser.
class TestTransport : public ParserOnlyTransport
{
public:
    // Queues a chunk and wakes the push thread, as a device callback does.
    void post(const QByteArray& chunk, bool strict = true)
    {
        {
            std::lock_guard lock(m_inboxMutex);
            m_inbox.append({chunk, strict});
        }
        SetEvent(wakeupEvent());
    }

    void start() { startPusherThread(); }
    void stop() { stopPusherThread(); }
    bool hasThread() const { return hasPusherThread(); }
    HANDLE event() const { return wakeupEvent(); }

    std::atomic<int> reads{0};
    std::atomic<int> readPriority{-1};
    std::atomic<QThread*> readThread{nullptr};
    // While set, each wake-up announces itself on `entered` and waits for `leave`.
    std::atomic<bool> holdReads{false};
    TestSemaphore entered;
    TestSemaphore leave;
    // Called first by the destructor, with the terminate flag already set by Release.
    std::function<void()> onDestroy;

protected:
    ~TestTransport() override
    {
        if (onDestroy)
            onDestroy();
        // As a device transport does when it closes its input: the thread that runs this
        // object's read() ends before the object does.
        stopPusherThread();
    }

    void drainInput() override
    {
        readThread = QThread::currentThread();
        readPriority = QThread::currentThread()->priority();
        reads.fetch_add(1);
        if (holdReads) {
            entered.release();
            leave.acquire();
        }
        for (;;) {
            Chunk chunk;
            {
                std::lock_guard lock(m_inboxMutex);
                if (m_inbox.isEmpty())
                    break;
                chunk = m_inbox.takeFirst();
            }
            TMIDITransport::read(static_cast<int>(chunk.bytes.size()), chunk.bytes.constData(),
                                 chunk.strict, false);
        }
    }

private:
    struct Chunk
    {
        QByteArray bytes;
        bool strict = true;
    };
    std::mutex m_inboxMutex;
    QList<Chunk> m_inbox;
};

// One call of an observer's read().
struct Delivery
{
    int observer = 0;
    QByteArray bytes;
    const void* data = nullptr;
    int length = 0;
    bool strict = false;
    bool reserved = true;
    QThread* thread = nullptr;
};

// Observers that write every delivery, in call order, into one shared journal.
class Journal
{
public:
    void add(const Delivery& d)
    {
        std::lock_guard lock(m_mutex);
        m_entries.append(d);
    }
    QList<Delivery> entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    qsizetype size() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries.size();
    }

private:
    mutable std::mutex m_mutex;
    QList<Delivery> m_entries;
};

class JournalObserver : public TMIDIReaderRefConInterface
{
public:
    JournalObserver(int id, Journal& journal) : m_id(id), m_journal(journal) {}

    int read(int length, const void* data, bool strict, bool reserved) override
    {
        Delivery d;
        d.observer = m_id;
        d.bytes = length > 0 ? QByteArray(static_cast<const char*>(data), length) : QByteArray();
        d.data = data;
        d.length = length;
        d.strict = strict;
        d.reserved = reserved;
        d.thread = QThread::currentThread();
        m_journal.add(d);
        if (action)
            action();
        return -1; // ignored by the transport
    }

    // Runs inside the delivery, after it has been journalled.
    std::function<void()> action;

private:
    int m_id;
    Journal& m_journal;
};

inline QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray result;
    for (int v : values)
        result.append(static_cast<char>(v));
    return result;
}

// A test transport released through its reference count, as users must.
struct OwnedTransport
{
    TestTransport* t = new TestTransport;
    ~OwnedTransport() { t->Release(); }
    OwnedTransport() = default;
    OwnedTransport(const OwnedTransport&) = delete;
    OwnedTransport& operator=(const OwnedTransport&) = delete;
    TestTransport* operator->() const { return t; }
};
