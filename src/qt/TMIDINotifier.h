#pragma once

#include "tq3_export.h"
#include "transport/IMIDIPortObserver.h"
#include "transport/IMIDISendObserver.h"
#include "transport/TMIDIReaderRefConInterface.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QUuid>

#include <mutex>

class QTimer;
class TMIDITransport;

/// @brief The transport seen from a Qt application: what arrives, as signals.
///
/// A TMIDINotifier registers itself as an observer of a transport and turns every message
/// that arrives into a messageReceived() signal, with a copy of its bytes that a slot may keep.
/// The transport hands it each message on its push thread; the notifier queues the signal to
/// its own thread (the thread it lives in, which must run an event loop) and emits it there.
/// So a notifier made on the GUI thread calls the slots of widgets on the GUI thread, and a
/// receiver that lives in another thread gets its slot called in that thread by Qt's queued
/// connection, as for any signal.
///
/// @code
/// TMIDITransport& midi = MIDITransportInstance(ports);
/// TMIDINotifier notifier(midi);
/// QObject::connect(&notifier, &TMIDINotifier::messageReceived, window,
///                  [](const QByteArray& message, qint64 time) { ... });
/// midi.openInput(port);
/// @endcode
///
/// Sends: the transport's asynchronous sends (TMIDITransport::sendAsync()) are reported as
/// sendProgress(), sent() and sendFailed(), on the notifier's thread too, so that a progress bar
/// needs no thread of the application's:
///
/// @code
/// QObject::connect(&notifier, &TMIDINotifier::sendProgress, bar,
///                  [bar](quint64, qint64 done, qint64 total) { bar->setValue(100 * done / total);
///                  });
/// midi.sendAsync(bank); // returns at once
/// @endcode
///
/// Lifetime: the notifier holds a reference to the transport (AddRef) and releases it when it
/// is destroyed, so the transport outlives it. Its destructor removes it from the transport
/// first; once the destructor has returned it emits nothing more: messages that had arrived
/// but whose signal had not been emitted yet are dropped with it. Create and destroy it on the
/// thread that owns the transport (AddRef and Release are not made for concurrent callers),
/// never inside one of the transport's deliveries. A slot connected to one of its signals may
/// delete it (`delete notifier` or deleteLater()), on the notifier's thread, as when a port is
/// lost: nothing more is emitted from it, and what it still held is dropped.
///
/// While its thread is busy, what arrives waits in a queue of at most queueLimit() bytes (each
/// message's bytes and its bookkeeping). A message that comes to a full queue is dropped and
/// counted, and inputLost() tells of it in its place; one that comes to an empty queue is
/// always taken, however long. Notices of ports and sends are never dropped.
class TQ3_EXPORT TMIDINotifier : public QObject, private TMIDIReaderRefConInterface
{
    Q_OBJECT

public:
    /// Observes `transport`. `options` are TMIDITransport::ObserverOption bits: without them,
    /// System Common and real-time messages are not reported, as for any observer.
    explicit TMIDINotifier(TMIDITransport& transport, unsigned options = 0,
                           QObject* parent = nullptr);
    ~TMIDINotifier() override;
    TMIDINotifier(const TMIDINotifier&) = delete;
    TMIDINotifier& operator=(const TMIDINotifier&) = delete;

    TMIDITransport& transport() const { return m_transport; }

    /// What the queue holds by default: a few seconds of a dense stream of notes for a thread
    /// that is held up, or a large dump.
    static constexpr qint64 kDefaultQueueLimit = 64 * 1024 * 1024;
    /// The queue's limit in bytes (at least one message is always taken); from any thread.
    void setQueueLimit(qint64 bytes);
    qint64 queueLimit() const;

Q_SIGNALS:
    /// One whole message as it came over the wire: a channel, System Common or real-time
    /// message with its 1 to 3 bytes, or a System Exclusive message from F0 to F7. `time` is
    /// when its last byte arrived, as TMIDITransport::messageTime() tells it (the MIDI
    /// system's own stamp where it gives one), on TMIDITransport::clockMicroseconds().
    void messageReceived(const QByteArray& message, qint64 time);
    /// The system's MIDI ports changed (a device came or went); the port accessor can read
    /// them again.
    void portsChanged();
    /// The device of an open port went away: its input delivers nothing more, or its output
    /// fails. `output` tells the direction; `port` is the UUID the port had when it was opened.
    void portLost(bool output, const QUuid& port);
    /// Input was lost on the way to the application since the last report (no room for it in
    /// the transport, or its device dropped it): how many messages or pieces of one, and how
    /// many MIDI bytes.
    void inputLost(quint64 records, quint64 bytes);
    /// More of asynchronous send `send` has been handed to the device: `bytesSent` of
    /// `bytesTotal` bytes, `messagesSent` of `messagesTotal` whole messages. The figures never go
    /// back; a send that goes out whole reports its total last, before sent().
    void sendProgress(quint64 send, qint64 bytesSent, qint64 bytesTotal, int messagesSent,
                      int messagesTotal);
    /// Every byte of `send` has been handed to the device.
    void sent(quint64 send);
    /// `send` ended before all of it went out: `reason` in words; `cancelled` when it was
    /// cancelled (cancelSend, the output closed, the transport released) rather than failed.
    void sendFailed(quint64 send, const QString& reason, bool cancelled);

private Q_SLOTS:
    // On the notifier's thread: emits what the transport's threads had queued when it began,
    // in order (a slot that runs an event loop may flush on inside it: the order holds).
    void flushPending();

private:
    int read(int length, const void* data, bool strict, bool reserved) override;
    // The transport's port notices, queued on to the signals of the same names.
    struct PortRelay final : IMIDIPortObserver
    {
        TMIDINotifier* notifier;
        explicit PortRelay(TMIDINotifier* n) : notifier(n) {}
        void portsChanged() override;
        void portLost(bool direction, const QUuid& port) override;
    };
    // The transport's send reports, queued on to the signals of the same names.
    struct SendRelay final : IMIDISendObserver
    {
        TMIDINotifier* notifier;
        explicit SendRelay(TMIDINotifier* n) : notifier(n) {}
        void sendProgress(quint64 send, const TMIDISendProgress& progress) override;
        void sent(quint64 send) override;
        void sendFailed(quint64 send, TMIDISendError error, const QString& reason) override;
    };
    // Something to emit on the notifier's thread.
    struct Pending
    {
        enum Kind { Message, Lost, PortsChanged, PortLost, SendProgress, Sent, SendFailed } kind;
        explicit Pending(Kind k) : kind(k) {}
        QByteArray message;
        qint64 time = 0;      // Message
        quint64 a = 0, b = 0; // Lost: records, bytes
        bool output = false;  // PortLost; SendFailed: cancelled
        QUuid port;
        TMIDISendProgress progress; // SendProgress (a: the send)
        QString reason;             // SendFailed
    };
    // From any thread: queues it, and asks the notifier's thread to flush when the queue was
    // empty. The queue, not the posted call, carries the data: one lock of ours orders it.
    // A message that does not fit is counted in a loss report at the queue's end instead.
    void enqueue(Pending item);
    static qint64 charge(const Pending& item);
    // Queues inputLost for what the transport has counted since the last report.
    void reportLosses();

    TMIDITransport& m_transport;
    PortRelay m_ports{this};
    SendRelay m_sends{this};
    QTimer* m_lossTimer = nullptr;
    mutable std::mutex m_mutex;
    QList<Pending> m_pending;
    qint64 m_held = 0; // bytes charged for what m_pending holds
    qint64 m_limit = kDefaultQueueLimit;
    bool m_droppedLast = false; // m_pending ends with the report of messages dropped here
    // On the notifier's thread only: what a flush took from m_pending and has not emitted yet,
    // from m_next on. A flush inside a slot's event loop goes on with it, so order holds.
    QList<Pending> m_batch;
    qsizetype m_next = 0;
    quint64 m_reportedRecords = 0;
    quint64 m_reportedBytes = 0;
};
