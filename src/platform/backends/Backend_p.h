#pragma once
// What a MIDI backend offers the WinMM layer. A backend only moves bytes: it enumerates
// devices, delivers incoming bytes of an open input to a sink, and sends bytes on an open
// output. Header flags, buffer queues, callbacks and error semantics live in the layer above.

#include "platform/backends/Results_p.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tq3::backend {

// The result codes (MMSYSERR_*) are what a backend answers.
using namespace tq3::win;

// Receives what arrives on an open input, on a thread of the backend, in arrival order.
class IInputSink
{
public:
    virtual ~IInputSink() = default;
    // MIDI bytes in wire order: whole short messages, real-time bytes, System Exclusive in
    // pieces of any size (a piece may end anywhere inside the message). `time`: when they
    // arrived, on platform::monotonicMicroseconds()'s clock; the backend's own stamp where it
    // gives one (which may lie before the call, or a little after it: see the backend), else
    // when the backend read them. A stamp may be earlier than an earlier call's (a clock
    // corrected between periods); the layer keeps them in order.
    virtual void receive(const std::uint8_t* bytes, std::size_t length, std::int64_t time) = 0;
    // The backend lost input before it could pass it on (its buffer was full, the server skipped
    // it for periods): `messages` messages lost whole and `bytes` bytes in all, both counted in
    // MIDI bytes as they came over the wire. With `cut`, the System Exclusive message under way
    // lost part of itself: what came of it so far ends as a message cut short (the backend drops
    // and counts the rest). `reason` (a static text) says why in words. Called in order with
    // receive(), on the same thread.
    virtual void lost(std::uint64_t messages, std::uint64_t bytes, bool cut, const char* reason)
    {
        (void)messages, (void)bytes, (void)cut, (void)reason;
    }
    // The device went away (server shut down, port removed); nothing more will arrive. The
    // backend also tells its listener that the devices changed.
    virtual void failed() {}
};

// An open input. Destroying it closes it: once the destructor has returned, the sink is not
// called again.
class IInputPort
{
public:
    virtual ~IInputPort() = default;
    // Whether the device has gone away (its sink hears failed() as well, perhaps later). From
    // any thread, and takes no lock: the layer asks while it holds its own.
    virtual bool lost() const { return false; }

    // Optional: from now on the sink is called only inside pump(), on the thread that calls it,
    // instead of on a thread of the backend's (a thread switch fewer). `notify(context)` is
    // called whenever something waits for pump() (failed() included); it may be called on a
    // real-time thread, so it must neither block nor take a lock. Once this has returned true
    // the backend's own thread calls the sink no more. False: the port cannot; nothing changed.
    using PumpNotify = void (*)(void* context);
    virtual bool deliverOnPump(PumpNotify notify, void* context)
    {
        (void)notify, (void)context;
        return false;
    }
    // Passes what waits to the sink, stopping before the next piece once `bytes` have gone
    // (so that the caller can make room between calls); true if more waits. Calls are
    // serialised; none may be under way when the port is destroyed.
    virtual bool pump(std::size_t bytes)
    {
        (void)bytes;
        return false;
    }
    // With pump(): the processor whose thread calls notify() (the backend's real-time thread),
    // as last seen; -1 if unknown. A thread woken by notify() on a processor of its own waits
    // first for that processor to wake (on a virtual machine tens of microseconds); one that
    // waits on this one runs as soon as the notifying thread is done.
    virtual int notifyingProcessor() const { return -1; }
    // With pump(): whether notify() comes from a real-time thread, behind which a pumping thread
    // that waits at real-time priority runs at once. From an ordinary thread it stays at its own
    // priority: a real-time wake-up would preempt the notifier in the middle of its work.
    virtual bool notifiesFromRealTime() const { return true; }
};

// An open output. Calls are serialised by the layer.
class IOutputPort
{
public:
    virtual ~IOutputPort() = default;
    // Sends `length` bytes (one short message, or a run of System Exclusive bytes) and returns
    // once they have gone out (paced as the port requires). Returns an MMRESULT: 0 on success.
    virtual unsigned send(const std::uint8_t* bytes, std::size_t length) = 0;
    // Sends as send() does if that needs no wait at all (no pace, no hold, no full queue), and
    // returns true with send()'s result in *result; otherwise sends nothing and returns false,
    // and the caller uses send(). The layer calls it with its own lock held, so that a short
    // message takes that lock once: it must never block. A port that cannot tell says false.
    virtual bool trySend(const std::uint8_t* /*bytes*/, std::size_t /*length*/,
                         unsigned* /*result*/)
    {
        return false;
    }
    // From another thread: makes a send that is under way return early (reset, close).
    // Called while no send is under way, it cuts nothing that is sent later.
    virtual void cancel() = 0;
    // About how many bytes a second the port takes, for callers that wait for queued output to
    // go out. Unless a backend knows better: a little below a DIN cable's 3125, as a sequencer
    // port that may lead to one is fed.
    virtual double bytesPerSecond() const { return 2800; }
    // Whether the device has gone away; sends then fail. From any thread, and takes no lock:
    // the layer asks while it holds its own.
    virtual bool lost() const { return false; }
};

// Hears that devices came or went, or that an open one was lost. Called on a thread of the
// backend that is not a real-time one, with none of the backend's locks held that its
// enumeration or opening takes; it returns at once.
class IBackendListener
{
public:
    virtual void devicesChanged() = 0;

protected:
    ~IBackendListener() = default;
};

// One device of a listing.
struct DeviceInfo
{
    QString name;     // as the system shows it, whole (WinMM's capability structure cuts it)
    QString key;      // the system's own name for it, unique while it is there; empty if none
    QString identity; // the device's own identity (serial, socket, alias); empty if none

    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

class IBackend
{
public:
    virtual ~IBackend() = default;
    virtual const char* name() const = 0;
    // Device names in a stable order; index i of the list is device index i.
    virtual QStringList inputNames() = 0;
    virtual QStringList outputNames() = 0;
    // The devices of a direction in one listing, in the order of the names; an open that follows
    // opens device i of this listing. Unless a backend knows more: the names, each its own key.
    virtual QList<DeviceInfo> devices(bool output);
    // Return an MMRESULT; on success *port holds the open port.
    virtual unsigned openInput(int index, IInputSink* sink, std::unique_ptr<IInputPort>* port) = 0;
    virtual unsigned openOutput(int index, std::unique_ptr<IOutputPort>* port) = 0;
    // True if the threads on which this backend calls an IInputSink hold none of the backend's
    // locks and may run application code (never a thread that calls the WinMM functions): the
    // layer then makes input callbacks right there, sparing a thread switch.
    virtual bool callbacksOnInputThreads() const { return false; }
    // Why the backend cannot serve now, though it started (its server stopped answering); empty
    // while it serves. From any thread, without waiting.
    virtual std::string fault() const { return {}; }
    // Set once, right after the backend is made; the listener outlives the backend. A backend
    // that cannot tell keeps the default, and devices are then seen only when enumerated again.
    virtual void setListener(IBackendListener* listener) { (void)listener; }

    // Ports of our own that other programs connect to: a port of our client named `name`, that
    // others send to (an input of ours) or receive from (an output, which sends to every
    // receiver connected at the time). It is listed after the devices of its direction, in the
    // order the ports were made, and opened as they are; it lasts until removePort() or the end
    // of the backend. On success *id names it for removePort() and ownPortAt(), and *fullName
    // (may be null) is the name other programs see, "client:port". An MMRESULT;
    // MMSYSERR_NOTSUPPORTED where the MIDI system has no such ports.
    virtual unsigned createPort(const QString& name, bool output, int* id, QString* fullName)
    {
        (void)name, (void)output, (void)id, (void)fullName;
        return MMSYSERR_NOTSUPPORTED;
    }
    // Takes a port of ours away; an open input of it hears failed(), sends on an open output of
    // it fail, and closing them stays safe.
    virtual unsigned removePort(int id)
    {
        (void)id;
        return MMSYSERR_NOTSUPPORTED;
    }
    // How many ports of other programs are connected to a port of ours now (its subscribers);
    // an MMRESULT.
    virtual unsigned portConnections(int id, unsigned* count)
    {
        (void)id, (void)count;
        return MMSYSERR_NOTSUPPORTED;
    }
    // The id of the port of ours at device index `index` of the latest listing in that direction,
    // with its full name; -1 when that device is not one of ours.
    virtual int ownPortAt(bool output, int index, QString* fullName)
    {
        (void)output, (void)index, (void)fullName;
        return -1;
    }
};

} // namespace tq3::backend
