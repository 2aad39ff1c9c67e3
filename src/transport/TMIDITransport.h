#pragma once
/// @file
/// The abstract MIDI transport that every concrete transport (TWinMIDI) derives from.

#include "tq3_export.h"
#include "transport/TMIDIEvent.h"
#include "transport/TMIDIReaderRefConInterface.h"
#include "transport/TMIDISendOptions.h"
#include "win32api/Win32Types.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <atomic>
#include <mutex>

class IMIDIPortAccessor;
class IMIDIPortObserver;
class IMIDISendObserver;
struct TMIDISendQueue;
class TMIDIEventPushThread;
struct TMIDIObserverList;
struct TMIDIPortNotifier;

/// @brief One MIDI input and one MIDI output port, with the observers that hear the input.
///
/// A transport opens at most one input and one output port at a time (openInput(),
/// openOutput(), by port number), puts System Exclusive messages that arrive in pieces back
/// together, and hands every incoming message to its observers (registerMIDIobserver()) on a
/// thread of its own, the push thread, which runs while the input is open. It sends with
/// outputData(). Make one with MIDITransportInstance().
///
/// @par Threads
/// - Observers are called on the push thread, one message after another, each with the bytes
///   valid only during the call (see TMIDIReaderRefConInterface). An observer may send, open
///   the output, register and remove observers, and call messageTime(); it must not release
///   the last reference or close the input of its own transport.
/// - Observers run at the push thread's priority, which is above normal and never real-time:
///   on Linux nice -10 where the process may lower niceness (else the niceness it was started
///   with), on Windows THREAD_PRIORITY_HIGHEST in the process's class. An observer that spins
///   thus slows other threads of the application but does not stop them; still, an observer
///   returns quickly, and long work belongs on a thread of the application's (TMIDINotifier
///   hands messages to one).
/// - Over JACK the push thread takes the input from JACK's real-time thread itself. While it
///   waits for the next period, and while it takes that period's input, it runs at the lowest
///   real-time priority where the process may (an rtprio limit, as JACK users have), held on the
///   processor where JACK's thread runs (its wake-up is quickest there); it gets back its own
///   priority and the processors it may use before any observer is called.
/// - Over the ALSA sequencer the push thread takes the input from the backend's input thread,
///   which reads the kernel's events, decodes them, queues them and wakes the push thread, and
///   runs no application code: it runs at the lowest real-time priority where the process may
///   (else nice -10 where it may, else as started), so that a busy machine does not overflow the
///   kernel's small pool of incoming events. It takes only what the kernel holds and waits
///   again, so it cannot starve ordinary threads. The push thread waits at its own priority,
///   held on the processor where that thread last woke, and runs behind it there. (An input
///   opened without the transport, whose callbacks that thread calls itself, has them called
///   at ordinary priority.) No other thread of the library runs real-time on ALSA.
/// - openInput(), closeInput(), openOutput(), closeOutput() and outputData() may be called from
///   any thread; they are serialised inside.
/// - Port observers (registerPortObserver()) are called on another thread of the transport,
///   never on a device's or real-time thread.
/// - AddRef(), Release() and the construction of transports are not made for concurrent
///   callers: the application serialises them (normally they all come from one thread).
///
/// @par Lifetimes
/// - A transport ends when Release() brings its reference count to 0: it closes its ports,
///   waits for the push thread and is deleted. Its destructor is protected.
/// - The port accessor given to the constructor is borrowed: release it after every transport
///   that uses it.
/// - An observer must stay valid until unregisterMIDIobserver() has returned for it, or until
///   the transport has ended.
class TQ3_EXPORT TMIDITransport : public QObject, public TMIDIReaderRefConInterface
{
public:
    /// A transport over `accessor`'s ports (borrowed; may be null), with one reference.
    explicit TMIDITransport(IMIDIPortAccessor* accessor);
    TMIDITransport(const TMIDITransport&) = delete;
    TMIDITransport& operator=(const TMIDITransport&) = delete;

    /// Adds a reference; returns the new count.
    unsigned int AddRef();
    /// Drops a reference; at 0 the transport closes its ports and is deleted. Returns the new
    /// count. Never from one of the transport's own observers when it is the last one.
    unsigned int Release();
    /// From now on the parser hands nothing more to the observers; ports stay open.
    void terminate();
    /// Always true.
    bool valid() const;

    /// What an observer asks for beyond channel and System Exclusive messages.
    enum ObserverOption : unsigned {
        /// System Common messages on their own: F1 (time code), F2 (song position),
        /// F3 (song select), F6 (tune request), delivered with their 1 to 3 bytes.
        observeSystemCommon = 1u << 0,
        /// Real-time messages: F8 (clock), FA, FB, FC (start, continue, stop),
        /// FE (active sensing), FF (reset), delivered as the one byte.
        observeRealTime = 1u << 1,
    };

    /// Adds `observer` at the end of the list; an observer that is already registered keeps
    /// its place and its options. It receives channel messages (as the 4-byte word of the
    /// device: status, data, zero padding) and whole System Exclusive messages, on the push
    /// thread, and must stay valid until it is removed or the transport has ended.
    void registerMIDIobserver(TMIDIReaderRefConInterface* observer);
    /// As above, with `options` (ObserverOption bits): also for an observer that is already
    /// registered, whose options are replaced. Without options, System Common and real-time
    /// messages are dropped, as they always were.
    void registerMIDIobserver(TMIDIReaderRefConInterface* observer, unsigned options);
    /// Removes `observer`; false if it was not registered. Safe from any thread, and from
    /// inside a delivery (also the observer's own). When it returns, the observer is not
    /// called again: from another thread it waits for a delivery under way to end, so it must
    /// not be called while holding anything that an observer's read waits for.
    bool unregisterMIDIobserver(TMIDIReaderRefConInterface* observer);
    /// Observers of ports that come and go (see IMIDIPortObserver). Unregistering waits for a
    /// call in progress to that observer, unless it is made from inside that call.
    void registerPortObserver(IMIDIPortObserver* observer);
    void unregisterPortObserver(IMIDIPortObserver* observer);
    /// Hands the event's bytes to every observer, on the calling thread.
    void doEvent(TMIDIEvent& event);
    /// The length of a message by its status byte, status included (1 for a data byte, and
    /// for F0 and F1 by the historical table).
    int midi_msg_length(unsigned char status) const;

    /// The clock of every time this library gives: monotonic, in microseconds, with an
    /// arbitrary epoch (the same for every transport of the process).
    static qint64 clockMicroseconds();
    /// Inside an observer's read: when the message being delivered arrived, that is when its
    /// last byte reached the library (for a System Exclusive message that came in pieces, the
    /// time of the last piece), in microseconds on clockMicroseconds()'s clock: CLOCK_MONOTONIC
    /// on Linux, the steady clock (QueryPerformanceCounter) on Windows. Where the MIDI system
    /// stamps what it delivers, its stamp is taken:
    /// - JACK: the time of the event's frame in its period, by the server's frame timer
    ///   (jack_frames_to_time), moved from JACK's clock (CLOCK_MONOTONIC_RAW in JACK2 on Linux)
    ///   to ours to within a few microseconds; steps between the events of one period are
    ///   JACK's own, to the microsecond (when the library's client runs late for a period, by
    ///   the timing of the period the server has begun meanwhile, which differs by the server's
    ///   correction of its period). JACK spreads a period's events over the period, so a
    ///   message may be delivered before its time, by less than one period.
    /// - ALSA: the sequencer's stamp of when it passed the event on to the library (the real
    ///   time of a queue of the library's), put on our clock to within the lateness of the
    ///   kernel timer's tick (microseconds to a fraction of a millisecond); never later than the
    ///   library read the event, so events that waited in the kernel keep their time. Without
    ///   such a queue, the time the library read the event.
    /// - WinMM on Windows: for a short message, the driver's stamp (milliseconds since the input
    ///   started, from the message's dwParam2) added to the time the input was started, so a
    ///   millisecond resolution; for System Exclusive, the time of the callback that brought
    ///   its last buffer (Windows stamps a buffer with its first byte).
    /// - The virtual ports (tests): the time the sender put the bytes on the virtual cable.
    ///
    /// Times never go back: a stamp earlier than that of the message before is raised to it.
    /// For doEvent, the time of the call. Outside a delivery, and on any other thread than the
    /// delivering one, -1.
    qint64 messageTime() const;
    /// The bytes of a System Exclusive message that have arrived but not yet been delivered,
    /// because its end has not arrived yet; 0 when none is under way. From any thread.
    qsizetype incomingBytes() const;
    /// When input last reached the transport (any message, or a piece of one), by the same
    /// times as messageTime(); -1 before the first. From any thread.
    qint64 lastInputTime() const;

    /// The largest System Exclusive message the transport delivers: one that passes it is
    /// dropped whole (never delivered cut short) and counted in droppedMessages() and
    /// droppedBytes(), and the next message is unaffected. A safeguard against a device that
    /// never ends its message; far above any real dump by default. Clamped to 1 .. INT_MAX; a
    /// lower limit applies at once, a higher one from the next message on. From any thread.
    static constexpr qsizetype kDefaultSysexLimit = qsizetype(64) << 20;
    void setSysexLimit(qsizetype bytes);
    qsizetype sysexLimit() const;
    /// System Exclusive messages the parser dropped (over the limit, or out of memory), and
    /// their bytes. From any thread.
    quint64 droppedMessages() const;
    quint64 droppedBytes() const;

    /// Lists the ports of one direction (`direction` false: inputs, true: outputs) of
    /// `accessor` into the TMIDIPortInfoList that `list` points to, whose array must be null.
    /// The caller owns the array and every name in it: free each name, then the array, with
    /// CoTaskMemFree().
    static void MIDIPorts(IMIDIPortAccessor* accessor, bool direction, void* list);
    /// The name of the port with that UUID, without direction marker; the UUID's text when no
    /// port has it or its name is empty.
    QString friendlyName(const QUuid& uuid) const;
    /// The number of the input port with that UUID, or 0.
    int getInpDescriptorPort(const QUuid& uuid) const;
    /// The number of the output port with that UUID, or 0.
    int getOutDescriptorPort(const QUuid& uuid) const;

    /// The number of input ports of the accessor.
    virtual int numberOfInputs() const = 0;
    /// The number of output ports of the accessor.
    virtual int numberOfOutputs() const = 0;
    /// The UUID of the input port with that number, or the null UUID.
    virtual QUuid getInpPortDescriptor(int port) const = 0;
    /// The UUID of the output port with that number, or the null UUID.
    virtual QUuid getOutPortDescriptor(int port) const = 0;
    /// Opens input port `port` (1-based; an open input is closed first) and starts the push
    /// thread. Returns the device handle, null on failure; for a port of 0 or below, the
    /// handle of the input that is open, or null.
    virtual void* openInput(int port) = 0;
    /// Closes the input: waits for the push thread to end. 0, or -1 when none was open.
    virtual int closeInput() = 0;
    /// Opens output port `port` (as openInput()). Returns the handle, null on failure.
    virtual void* openOutput(int port) = 0;
    /// Lets what was queued go out (while the device keeps taking it), then closes the output.
    /// 0, or -1 when none was open.
    virtual int closeOutput() = 0;
    /// Sends one whole message of `length` bytes, status first. A channel message of up to 4
    /// bytes goes out at once; anything else (System Exclusive of any length, other system
    /// messages) is queued in buffers of 4,096 bytes, waiting while all are in use. False when
    /// no output is open, the device refused it, or it took no buffer back for 2 s.
    virtual bool outputData(int length, const void* data) = 0;

    /// What was lost of the input on the way, for any transport: records that did not fit or
    /// came back cut short (and System Exclusive messages dropped over the size limit), and the
    /// bytes of input that reached the transport but were not delivered. 0 for a transport that
    /// loses nothing it could count. From any thread.
    virtual unsigned long lostInputRecords() const { return 0; }
    virtual unsigned long lostInputBytes() const { return 0; }

    /// @name Sending without waiting
    /// sendAsync() queues whole messages and returns at once; a thread of the transport's own
    /// sends them, send after send in the order they were queued, and the send observers hear
    /// how each goes (IMIDISendObserver). A System Exclusive message goes out without anything
    /// of another send, or of outputData() from any thread, between its bytes; the two ways of
    /// sending may be used together. Long messages go out a piece at a time with little queued
    /// ahead, so that progress tells what has gone and a cancel takes effect at once. All of
    /// these may be called from any thread, observers' included.
    /// @{

    /// What may wait to be sent at most, by default: far above any patch bank or sample dump.
    static constexpr qsizetype kDefaultSendQueueLimit = qsizetype(64) << 20;
    /// Queues `messages`, one or more whole MIDI messages back to back (a .syx file's bytes;
    /// running status is allowed), paced by `options`. Returns the send's identifier (never 0)
    /// at once, or 0 when it is refused, with the reason in `refusal` if given: nothing to
    /// send, not whole MIDI messages, no output open, more than the queue's limit would wait,
    /// or 65,536 sends wait already (to be sent, or to be told to the observers).
    quint64 sendAsync(const QByteArray& messages, const TMIDISendOptions& options = {},
                      QString* refusal = nullptr);
    /// Ends a send: if it has not begun, nothing of it goes out; if it is under way, nothing
    /// more of it goes out, and a System Exclusive message it had begun is ended with F7. It is
    /// reported as failed with TMIDISendError::Cancelled. False when no such send is pending.
    bool cancelSend(quint64 send);
    /// Cancels every pending send.
    void cancelAllSends();
    /// The most bytes that may wait in sends not yet sent (the rest of the send under way
    /// counts); past it sendAsync() refuses. Clamped to 1 .. the largest qsizetype.
    void setSendQueueLimit(qsizetype bytes);
    qsizetype sendQueueLimit() const;
    /// The bytes of pending sends not yet handed to the device.
    qsizetype queuedSendBytes() const;
    /// Observers of sends. Unregistering waits for a call in progress to that observer, unless
    /// it is made from inside that call. An observer must stay valid until it is unregistered
    /// or the transport has ended.
    void registerSendObserver(IMIDISendObserver* observer);
    void unregisterSendObserver(IMIDISendObserver* observer);
    /// @}

protected:
    ~TMIDITransport() override;

    /// The parser: one call handles one chunk. Returns `length`.
    int read(int length, const void* data, bool strict, bool reserved) override;
    /// The parser, for a concrete transport that knows when the chunk arrived (`time` on
    /// clockMicroseconds()). read() passes the time of the call.
    int parseChunk(int length, const void* data, bool strict, bool reserved, qint64 time);
    /// Hands one System Common or real-time message (1 to 3 bytes, status first) to the
    /// observers that asked for its kind, past the parser: such a message is never part of
    /// System Exclusive. Others never see it.
    void deliverSystemMessage(int length, const void* data, qint64 time);

    void startPusherThread();
    void stopPusherThread();
    /// Called on the push thread after every wake-up: a concrete transport passes on the input
    /// it has queued since. By default it hands read() an empty chunk, so that a transport
    /// whose read() drains, as the reader interface allows, needs nothing more.
    virtual void drainInput();

    /// For concrete transports: the event that wakes the push thread.
    tq3::win::HANDLE wakeupEvent() const { return m_event; }
    IMIDIPortAccessor* accessor() const { return m_accessor; }
    bool isTerminated() const { return m_terminate.load(std::memory_order_acquire); }
    bool hasPusherThread() const { return m_pushThread != nullptr; }
    /// Whether the calling thread is the push thread.
    bool onPushThread() const;
    /// Drops a System Exclusive message being assembled, undelivered: for a concrete transport
    /// whose device reports that the message was cut short. Returns how many bytes it held.
    qsizetype discardAssembly();
    /// Whether a System Exclusive message is being assembled. While none is, the parser drops a
    /// strict chunk that neither begins one nor is a channel message.
    bool assembling();

    /// For concrete transports, from any thread (each returns at once): the system's ports
    /// changed; the device of an open port left.
    void notifyPortsChanged();
    void notifyPortLost(bool direction, const QUuid& port);
    /// Called on the port thread after each notice of a change, before the observers hear of
    /// it: a concrete transport looks whether its open devices are still there.
    virtual void pollPorts() {}
    /// Ends the port thread. A concrete transport calls it first in its destructor, since the
    /// thread calls pollPorts.
    void stopPortThread();

    /// What the library's sender asks of a concrete transport to send one System Exclusive
    /// message in pieces. holdOutput() keeps every other sender out of the output until
    /// releaseOutput(); false when it cannot (then each message goes out whole through
    /// outputData(), and a cancel takes effect between messages). outputPiece() sends bytes of
    /// the held message, waiting while much is queued; it gives up with Stopped, nothing sent,
    /// once `stop` is set.
    enum class PieceResult { Sent, Stopped, Failed };
    virtual bool holdOutput() { return false; }
    virtual PieceResult outputPiece(int length, const void* data, const std::atomic<bool>& stop);
    virtual void releaseOutput() {}
    /// Ends every pending send as cancelled, with `reason`; the one under way stops at its next
    /// piece. For a concrete transport that closes its output. Returns at once.
    void cancelSendsFor(const QString& reason);
    /// Ends the sender's threads, pending sends reported as cancelled. A concrete transport
    /// calls it first in its destructor, since the sender calls the hooks above (and then
    /// stopPortThread(): sending starts the port thread, which hears that the output left).
    void stopSending();

private:
    void runPortThread();
    // Also for sends, which must hear that the output's device left.
    void startPortThread();
    void runSender(TMIDISendQueue& q);
    void runSendReports(TMIDISendQueue& q);
    void endSendsForLostOutput();
    TMIDISendQueue& sendQueue();
    void startSendThreads(TMIDISendQueue& q);

    friend class TMIDIEventPushThread;

    IMIDIPortAccessor* m_accessor;
    unsigned int m_refCount;
    std::atomic<bool> m_terminate;
    TMIDIObserverList* m_observers;
    TMIDIEventPushThread* m_pushThread;
    tq3::win::HANDLE m_event;
    TMIDIPortNotifier* m_ports;
    std::atomic<TMIDISendQueue*> m_sends{nullptr}; // made at the first send
    std::mutex m_sendsMade;
    // Written by the push thread for every message: a cache line of their own, so that a thread
    // that sends, reading the fields above and a concrete transport's, does not miss its cache.
    alignas(64) mutable std::recursive_mutex m_mutex;
    std::atomic<qint64> m_lastInput{-1};
};
