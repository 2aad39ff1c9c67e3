#pragma once

#include "transport/TMIDIAssembly_p.h"
#include "transport/TMIDIReaderRefConInterface.h"

#include <QList>

#include <atomic>
#include <memory>

// The observers of one transport and the System Exclusive message it is assembling.
struct TMIDIObserverList
{
    struct Entry
    {
        // Borrowed. Null once removed while a delivery was walking the list: entries keep
        // their places until the outermost delivery has ended.
        TMIDIReaderRefConInterface* observer;
        unsigned options; // TMIDITransport::ObserverOption bits
    };
    // In registration order, each observer at most once.
    QList<Entry> observers;
    // Deliveries under way (an observer may deliver again through doEvent).
    int delivering = 0;
    // Arrival time of the message being delivered, microseconds; -1 outside a delivery.
    qint64 time = -1;
    // Owned; null while no assembly is pending.
    TMIDIAssembly* pending = nullptr;
    // The size of `pending`, for threads that must not wait for the parser's lock.
    std::atomic<qsizetype> pendingBytes{0};
    // The storage of the last message, kept for the next one.
    std::unique_ptr<TMIDIAssembly> spare;
    // The rest of a message that passed the limit (or found no memory) is being skipped, up to
    // its end.
    bool skipping = false;
    // The largest System Exclusive message the parser delivers.
    qsizetype limit = 0;
    // Messages, and their bytes, that the parser dropped for passing the limit or for want of
    // memory. Read without the parser's lock.
    std::atomic<quint64> droppedMessages{0};
    std::atomic<quint64> droppedBytes{0};

    // Messages that go past the parser (channel, System Common, real-time) reach the observers
    // from the push thread without the transport's lock; everything else that walks or changes
    // `observers` keeps such a walk out first (Exclusive) and then takes the lock. Both sides write
    // their flag before they read the other's.
    // Set while the push thread walks without the lock.
    std::atomic<bool> pushWalk{false};
    // Threads that keep the push thread's unlocked walk out.
    std::atomic<int> excluding{0};

    // On the push thread: whether it may walk without the lock; endWalk() after it when true.
    bool beginWalk()
    {
        pushWalk.store(true);
        if (excluding.load() == 0)
            return true;
        endWalk();
        return false;
    }
    void endWalk()
    {
        pushWalk.store(false);
        if (excluding.load() > 0)
            pushWalk.notify_all();
    }

    // Keeps the push thread's unlocked walk out for its lifetime, once one under way has ended
    // (not waited for when the caller is inside it: `insideWalk`); does nothing unless
    // `needed`. Taken before the lock: an observer in that walk may take the lock itself.
    class Exclusive
    {
    public:
        Exclusive(TMIDIObserverList& list, bool insideWalk, bool needed = true)
            : m_list(needed ? &list : nullptr)
        {
            if (!m_list)
                return;
            m_list->excluding.fetch_add(1);
            if (!insideWalk)
                while (m_list->pushWalk.load())
                    m_list->pushWalk.wait(true);
        }
        ~Exclusive()
        {
            if (m_list)
                m_list->excluding.fetch_sub(1);
        }
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;

    private:
        TMIDIObserverList* m_list;
    };

    TMIDIObserverList() = default;
    TMIDIObserverList(const TMIDIObserverList&) = delete;
    TMIDIObserverList& operator=(const TMIDIObserverList&) = delete;
    ~TMIDIObserverList() { delete pending; }

    qsizetype indexOf(const TMIDIReaderRefConInterface* observer) const
    {
        for (qsizetype i = 0; i < observers.size(); ++i)
            if (observers.at(i).observer == observer)
                return i;
        return -1;
    }

    // Storage for a new message: the kept one when it fits the limit.
    TMIDIAssembly* startAssembly()
    {
        if (spare && spare->limit() == limit)
            return spare.release();
        spare.reset();
        return new TMIDIAssembly(limit);
    }
    // Storage whose message has ended (delivered or not) is kept for the next one.
    void keep(std::unique_ptr<TMIDIAssembly> assembly)
    {
        if (!assembly)
            return;
        assembly->clear();
        if (!spare && assembly->limit() == limit)
            spare = std::move(assembly);
    }
    void noteDropped(qsizetype bytes, bool newMessage)
    {
        if (newMessage)
            droppedMessages.fetch_add(1, std::memory_order_relaxed);
        droppedBytes.fetch_add(static_cast<quint64>(bytes), std::memory_order_relaxed);
    }
};
