#pragma once

#include "transport/TMIDIEvent.h"
#include "transport/TMIDIReaderRefConInterface.h"

#include <QList>

// The observers of one transport and the System Exclusive message it is assembling.
struct TMIDIObserverList
{
    // Borrowed, in registration order, each at most once. The list only grows.
    QList<TMIDIReaderRefConInterface*> observers;
    // Owned; null while no assembly is pending.
    TMIDIEvent* pending = nullptr;

    TMIDIObserverList() = default;
    TMIDIObserverList(const TMIDIObserverList&) = delete;
    TMIDIObserverList& operator=(const TMIDIObserverList&) = delete;
    ~TMIDIObserverList() { delete pending; }
};
