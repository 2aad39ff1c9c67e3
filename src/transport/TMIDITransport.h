#pragma once

#include "platform/win32/win32.h"
#include "tq3_export.h"
#include "transport/TMIDIEvent.h"
#include "transport/TMIDIReaderRefConInterface.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <atomic>
#include <mutex>

class IMIDIPortAccessor;
class IMIDIPortObserver;
class TMIDIEventPushThread;
struct TMIDIObserverList;
struct TMIDIPortNotifier;

// The abstract transport: observers, the parser that reassembles System Exclusive messages,
// the push thread that delivers input, reference counting and the port directory queries.
// Concrete transports implement the nine device operations.
class TQ3_EXPORT TMIDITransport : public QObject, public TMIDIReaderRefConInterface
{
public:
    explicit TMIDITransport(IMIDIPortAccessor* accessor);
    TMIDITransport(const TMIDITransport&) = delete;
    TMIDITransport& operator=(const TMIDITransport&) = delete;

    unsigned int AddRef();
    unsigned int Release();
    void terminate();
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
    int midi_msg_length(unsigned char status) const;

    /// The clock of every time this library gives: monotonic, in microseconds, with an
    /// arbitrary epoch (the same for every transport of the process).
    static qint64 clockMicroseconds();
    /// Inside an observer's read: when the message being delivered arrived, that is when the
    /// library received its last byte (clockMicroseconds()). For doEvent, the time of the call.
    /// Outside a delivery, and on any other thread than the delivering one, -1.
    qint64 messageTime() const;
    /// The bytes of a System Exclusive message that have arrived but not yet been delivered,
    /// because its end has not arrived yet; 0 when none is under way. From any thread.
    qsizetype incomingBytes() const;
    /// When input last reached the transport (any message, or a piece of one), on
    /// clockMicroseconds(); -1 before the first. From any thread.
    qint64 lastInputTime() const;

    // Port directory queries over an accessor's maps.
    static void MIDIPorts(IMIDIPortAccessor* accessor, bool direction, void* list);
    QString friendlyName(const QUuid& uuid) const;
    int getInpDescriptorPort(const QUuid& uuid) const;
    int getOutDescriptorPort(const QUuid& uuid) const;

    virtual int numberOfInputs() const = 0;
    virtual int numberOfOutputs() const = 0;
    virtual QUuid getInpPortDescriptor(int port) const = 0;
    virtual QUuid getOutPortDescriptor(int port) const = 0;
    virtual void* openInput(int port) = 0;
    virtual int closeInput() = 0;
    virtual void* openOutput(int port) = 0;
    virtual int closeOutput() = 0;
    virtual bool outputData(int length, const void* data) = 0;

protected:
    ~TMIDITransport() override;

    // The parser: one call handles one chunk. Returns `length`.
    int read(int length, const void* data, bool strict, bool reserved) override;
    // The parser, for a concrete transport that knows when the chunk arrived (`time` on
    // clockMicroseconds()). read() passes the time of the call.
    int parseChunk(int length, const void* data, bool strict, bool reserved, qint64 time);
    // Hands one System Common or real-time message (1 to 3 bytes, status first) to the
    // observers that asked for its kind, past the parser: such a message is never part of
    // System Exclusive. Others never see it.
    void deliverSystemMessage(int length, const void* data, qint64 time);

    void startPusherThread();
    void stopPusherThread();

    // For concrete transports: the event that wakes the push thread.
    HANDLE wakeupEvent() const { return m_event; }
    IMIDIPortAccessor* accessor() const { return m_accessor; }
    bool isTerminated() const { return m_terminate.load(std::memory_order_acquire); }
    bool hasPusherThread() const { return m_pushThread != nullptr; }
    // Drops a System Exclusive message being assembled, undelivered: for a concrete transport
    // whose device reports that the message was cut short. Returns how many bytes it held.
    qsizetype discardAssembly();
    // Whether a System Exclusive message is being assembled. While none is, the parser drops a
    // strict chunk that neither begins one nor is a channel message.
    bool assembling();

    // For concrete transports, from any thread (each returns at once): the system's ports
    // changed; the device of an open port left.
    void notifyPortsChanged();
    void notifyPortLost(bool direction, const QUuid& port);
    // Called on the port thread after each notice of a change, before the observers hear of
    // it: a concrete transport looks whether its open devices are still there.
    virtual void pollPorts() {}
    // Ends the port thread. A concrete transport calls it first in its destructor, since the
    // thread calls pollPorts.
    void stopPortThread();

private:
    void runPortThread();

    friend class TMIDIEventPushThread;

    IMIDIPortAccessor* m_accessor;
    unsigned int m_refCount;
    std::atomic<bool> m_terminate;
    TMIDIObserverList* m_observers;
    TMIDIEventPushThread* m_pushThread;
    HANDLE m_event;
    std::recursive_mutex m_mutex;
    TMIDIPortNotifier* m_ports;
    std::atomic<qint64> m_lastInput{-1};
};
