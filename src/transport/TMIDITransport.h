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

    void registerMIDIobserver(TMIDIReaderRefConInterface* observer);
    // Observers of ports that come and go (see IMIDIPortObserver). Unregistering waits for a
    // call in progress to that observer, unless it is made from inside that call.
    void registerPortObserver(IMIDIPortObserver* observer);
    void unregisterPortObserver(IMIDIPortObserver* observer);
    void doEvent(TMIDIEvent& event);
    int midi_msg_length(unsigned char status) const;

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
};
