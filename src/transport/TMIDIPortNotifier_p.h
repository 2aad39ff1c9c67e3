#pragma once
// Private: the port observers of a transport and the thread that calls them.

#include "transport/IMIDIPortObserver.h"

#include <QList>
#include <QUuid>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

struct TMIDIPortNotifier
{
    // Held for the list and for every call of an observer: unregistering waits for a call in
    // progress. Recursive, so an observer may unregister itself from inside its call.
    std::recursive_mutex callMutex;
    QList<IMIDIPortObserver*> observers;

    // What is to be told, and the thread's wake-up.
    std::mutex mutex;
    std::condition_variable wake;
    bool changed = false;
    bool quit = false;
    std::deque<std::pair<bool, QUuid>> lost;

    std::thread thread;
    std::thread::id threadId;
};
