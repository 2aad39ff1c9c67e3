#pragma once

#include "transport/TMIDIEvent.h"
#include "transport/TMIDIReaderRefConInterface.h"

#include <QList>

#include <atomic>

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
    TMIDIEvent* pending = nullptr;
    // The size of `pending`, for threads that must not wait for the parser's lock.
    std::atomic<qsizetype> pendingBytes{0};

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
};
