#pragma once
// Private: the asynchronous sends of a transport, the thread that sends them and the thread
// that tells the send observers.

#include "transport/IMIDISendObserver.h"
#include "transport/TMIDISendOptions.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

struct TMIDISendJob
{
    quint64 id = 0;
    QByteArray bytes;
    QList<qsizetype> ends; // where each message ends in `bytes`
    TMIDISendOptions options;
    // Set by whoever ends the send early; the sender stops at its next step. `error` and
    // `reason` are then under the queue's mutex.
    std::atomic<bool> stop{false};
    TMIDISendError error = TMIDISendError::Cancelled;
    QString reason;
};

// One thing to tell the observers.
struct TMIDISendReport
{
    enum Kind { Progress, Sent, Failed } kind = Progress;
    quint64 id = 0;
    TMIDISendProgress progress;
    TMIDISendError error = TMIDISendError::Cancelled;
    QString reason;
};

struct TMIDISendQueue
{
    std::mutex mutex;
    std::condition_variable senderWake;
    std::condition_variable reportWake;
    std::deque<std::shared_ptr<TMIDISendJob>> queue; // front: the send under way, if any
    bool sending = false;                            // the front is under way
    qsizetype queuedBytes = 0;                       // of the queue, not yet sent
    qsizetype limit = 0;
    quint64 nextId = 1;
    bool quit = false;
    // Set when the output's device left; cleared by the next byte that goes out.
    bool outputLost = false;

    // Reports of sends that have ended (and their last progress), in order; and the latest
    // progress of the send under way, told when the reporter comes to it.
    std::deque<TMIDISendReport> reports;
    std::optional<TMIDISendReport> live;
    bool reportsQuit = false;
    std::thread::id reporterId;

    // Held for the observer list and for every call of an observer: unregistering waits for a
    // call in progress. Recursive, so an observer may unregister itself inside its call.
    std::recursive_mutex callMutex;
    QList<IMIDISendObserver*> observers;

    std::thread sender;
    std::thread reporter;
};
