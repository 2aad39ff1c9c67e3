#pragma once
// The process's one client of the ALSA sequencer. It lists the other clients' ports, opens our
// own ports towards them, and runs the thread that reads everything that comes in: MIDI for the
// open inputs, and the system's announcements, which tell when a device goes away.
//
// Threads. Every function may be called from any thread. alsa-lib's handle is not made for
// concurrent writes (they share one buffer), so writes are serialised here; queries, port and
// subscription calls are plain kernel requests and need no lock. Only the input thread reads.

#include "platform/backends/Backend_p.h"
#include "platform/backends/alsa/AlsaDecoder_p.h"
#include "platform/backends/alsa/AlsaPortList_p.h"

#include <alsa/asoundlib.h>

#include <QString>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tq3::backend {

class AlsaSequencer : public std::enable_shared_from_this<AlsaSequencer>
{
public:
    // The client, opened at the first call and kept while anyone holds it. Null, with the
    // reason in *error (when given), when the sequencer cannot be opened.
    static std::shared_ptr<AlsaSequencer> instance(QString* error);

    // Why no sequencer can be opened through the device at `path`, or an empty string when the
    // device is there and usable. Asked before opening, so that the common case (no sound
    // support, module not loaded, no permission) gets a plain answer.
    static QString unavailableReason(const char* path);
    static constexpr const char* kDevicePath = "/dev/snd/seq";

    // The name other programs see: "tq3midi", unless TQ3_ALSA_CLIENT_NAME or setClientName()
    // says otherwise. Setting it renames an open client at once.
    static void setClientName(const QString& name);
    // The name from the settings (TQ3_ALSA_CLIENT_NAME), for a client opened later; it does not
    // override setClientName().
    static void setDefaultClientName(const QString& name);
    static QString clientName();
    // How many events the kernel keeps for us while the input thread is busy (from the
    // settings), for a client opened later; 0 for the most it grants.
    static void setInputPool(int cells);

    ~AlsaSequencer();
    AlsaSequencer(const AlsaSequencer&) = delete;
    AlsaSequencer& operator=(const AlsaSequencer&) = delete;

    int clientId() const { return m_client; }
    // Our client's name as the sequencer shows it to others now.
    QString shownName() const;

    // Hears, on the sequencer's thread, that other clients or their ports came, went or
    // changed. One for the process; it outlives every sequencer.
    static void setListener(IBackendListener* listener);

    // Every port of every client, ours included, as the sequencer lists them.
    QList<AlsaPort> ports() const;
    // The port at that address now; false when there is none.
    bool port(int client, int port, AlsaPort* info) const;

    // Opens our port towards a device found by ports(); `label` names our port. The device must
    // still be the one listed (same address and names), else MIDIERR_NODEVICE. MMRESULTs.
    unsigned openInput(const AlsaPort& source, const QString& label, IInputSink* sink,
                       std::unique_ptr<IInputPort>* port);
    unsigned openOutput(const AlsaPort& dest, const QString& label,
                        std::unique_ptr<IOutputPort>* port);

    // Ports of our own that other clients subscribe to: an input (others write to it, any of
    // them) or an output (what we send goes to every subscriber). Named `name` under our
    // client's name; it lasts until removePort() or the end of the client. MMRESULTs.
    unsigned createPort(const QString& name, bool output, int* localPort);
    unsigned removePort(int localPort);
    // How many ports of other clients subscribe to one of our own.
    unsigned subscribers(int localPort, unsigned* count) const;
    // Our own ports of a direction, in the order made, with their names.
    QList<std::pair<int, QString>> ownPorts(bool output) const;
    // Opens one of them as a device: what arrives on it goes to `sink`; what is sent on it goes
    // to its subscribers. Closing it leaves the port.
    unsigned openOwnInput(int localPort, IInputSink* sink, std::unique_ptr<IInputPort>* port);
    unsigned openOwnOutput(int localPort, std::unique_ptr<IOutputPort>* port);

    // For the output ports: sends one event directly; alsa-lib's result.
    int write(snd_seq_event_t* event);
    // For an open input's deliverOnPump(): from now on what arrives on it waits in its queue
    // for pump(). False when the input is closed or lost, or on the input thread.
    bool deliverOnPump(int localPort, const void* own, IInputPort::PumpNotify notify,
                       void* context);
    // The processor that the input thread last woke on; -1 if unknown.
    int inputProcessor() const { return m_processor.load(std::memory_order_relaxed); }
    // For the ports' destructors. `own`: the route or watch of one of our own ports, which
    // stays; null for the port opened towards a device, which goes.
    void closeInput(int localPort, const void* own = nullptr);
    void closeOutput(int localPort, const void* own = nullptr);

    // How often the kernel dropped our incoming events because we did not read in time.
    std::uint64_t inputOverruns() const { return m_overruns.load(); }

    // An errno from alsa-lib as an MMRESULT.
    static unsigned result(int error);

private:
    struct Route;
    struct Watch;

    explicit AlsaSequencer(snd_seq_t* seq);
    bool start(QString* error);
    // `stamped`: the kernel stamps what arrives on the port with our queue's real time.
    int createPort(const QString& name, unsigned capability, bool stamped = false);
    // Starts our queue for the first open input and stops it after the last (a running queue
    // keeps a kernel timer ticking).
    void queueUsers(int change);
    // Makes the queue (once), so that a port made now can be stamped by it.
    void ensureQueue();
    void makeQueueLocked(); // m_queueMutex held
    // When an event arrived, on our clock: the kernel's stamp where it has one, else `readAt`.
    std::int64_t arrival(const snd_seq_event_t& event, std::int64_t readAt);
    bool isCurrent(const AlsaPort& device) const;

    static void run(std::weak_ptr<AlsaSequencer> self, std::vector<pollfd> fds);
    void drain();
    void dispatch(const snd_seq_event_t& event);
    void announced(const snd_seq_event_t& event);
    void arm(std::uint64_t marker);
    void armed(std::uint64_t marker);
    void fail(const std::shared_ptr<Route>& route);
    void failAll();
    // Our queue of incoming events overflowed: tells every open input.
    void overrun();

    snd_seq_t* m_seq;
    int m_client = -1;
    int m_announcePort = -1;
    int m_wakeFd = -1;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_processor{-1};
    std::atomic<std::uint64_t> m_overruns{0};
    std::atomic<std::uint64_t> m_markers{0};

    std::mutex m_writeMutex;

    // The queue whose real time stamps our inputs' events, -1 without one. Its time counts
    // from its start, in the kernel's timer ticks with CLOCK_MONOTONIC in between.
    std::atomic<int> m_queue{-1};
    std::mutex m_queueMutex;
    bool m_queueTried = false;                   // under m_queueMutex
    int m_queueUsers = 0;                        // open inputs; under m_queueMutex
    std::atomic<std::uint64_t> m_queueStarts{0}; // counted once each start has taken effect
    std::atomic<bool> m_queueRunning{false};
    snd_seq_queue_status_t* m_queueStatus = nullptr; // made with the queue, for the input thread
    // The input thread's own: what to add to the queue's time to get ours, measured after each
    // start and again every second, since the timer's ticks and our clock may run apart.
    std::int64_t m_queueOffset = 0;
    std::int64_t m_offsetMeasuredAt = 0;
    std::uint64_t m_offsetForStart = 0; // m_queueStarts when it was measured (0: never)
    std::int64_t m_lastArrival = 0;     // times stay in order when the offset is measured anew

    mutable std::mutex m_routesMutex;
    std::map<int, std::shared_ptr<Route>> m_routes;  // open inputs, by our port
    std::map<int, std::shared_ptr<Watch>> m_watches; // open outputs, by our port
    struct OwnPort
    {
        QString name;
        bool output;
        std::uint64_t order;
    };
    std::map<int, OwnPort> m_ownPorts; // under m_routesMutex
    std::uint64_t m_ownOrder = 0;      // under m_routesMutex
};

} // namespace tq3::backend
