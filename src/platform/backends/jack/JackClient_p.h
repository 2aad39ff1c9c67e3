#pragma once
// The process's JACK clients: one for the outputs (which also lists the devices) and one for the
// inputs. Kept apart, our output -> another client -> our input is no cycle in the server's
// graph, so what comes back arrives in the same period rather than the next. Every backend
// object and every open port of a role shares its client; it closes when the last of them lets
// go, or when the process ends. It never starts a server.

#include "platform/backends/Backend_p.h"
#include "platform/backends/Settings_p.h"
#include "platform/backends/jack/IJackPort_p.h"
#include "platform/backends/jack/JackPeriodEvents_p.h"

#include <QString>

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tq3::backend {

class JackClient
{
public:
    enum class Role
    {
        Outputs, // and listing; named after the application
        Inputs,  // named "<application> in"
    };
    // The live client of that role, opened here if there is none (or the last one's server went
    // away). Null, with the reason in *error, when no server answers.
    static std::shared_ptr<JackClient> acquire(const platform::Settings& settings, Role role,
                                               QString* error);
    // The name the client of a role asks the server for: the application's name (the
    // override's, the one set through the library, else "tq3midi"), cut to what JACK takes.
    static QByteArray clientName(const platform::Settings& settings, Role role);
    ~JackClient();
    JackClient(const JackClient&) = delete;
    JackClient& operator=(const JackClient&) = delete;

    // Held around every libjack call of ours other than the real-time ones. Once a server has
    // gone away, libjack's next jack_client_open in the process closes and frees every client
    // that lost it; this keeps such an open from freeing a client that another of our threads
    // is using at that moment.
    static std::recursive_mutex& callMutex();

    // How long a libjack call that waits for the server's answer may take: a server that is
    // frozen (stopped, hung) would otherwise hold the caller for as long as it stays so. Longer
    // than a busy server takes to answer: one that waits for a client that went away gives it
    // up to its client time-out (5 s where it is set long, for loaded machines).
    static constexpr std::chrono::milliseconds kAnswerLimit{6000};
    // Runs such a call, with callMutex() held by the caller. False when it gave up (and said
    // so in the log): the call goes on by itself on a thread of its own, and `abandoned` runs
    // there with its result if it ever returns. `*result`: what the call returned.
    static bool withAnswer(const char* what, const QString& server,
                           const std::function<std::intptr_t()>& call,
                           std::intptr_t* result = nullptr,
                           const std::function<void(std::intptr_t)>& abandoned = {});
    // Why the server cannot serve now (it stopped answering); empty while it serves.
    static std::string fault();
    // withAnswer() for a call on this client; one that gives up leaves the client dead (its
    // ports lost, nothing more asked of its server), so that later calls do not wait again.
    bool ask(const char* what, const std::function<std::intptr_t()>& call,
             std::intptr_t* result = nullptr);

    // Hears from JACK's notification thread that other clients' MIDI ports came, went or were
    // renamed, or that the server went away. One for the process; it outlives every client.
    static void setListener(IBackendListener* listener);
    // Tells the listener that the devices changed (a server came back).
    static void announceChange() { announce(); }

    // Only while !dead(): a client whose server went away must never be touched again.
    jack_client_t* handle() const { return m_client; }
    // The server has gone away (or dropped this client); nothing more will be processed.
    bool dead() const { return m_dead.load(std::memory_order_acquire); }
    // The real-time thread's: how many periods the server ran without us before the current
    // call, as far as its frame time tells (at least 1 once a call was judged Missed).
    std::uint32_t periodsMissed() const { return m_periodsMissed; }
    // The processor the real-time thread last ran on; -1 before it ran.
    int processor() const { return m_processor.load(std::memory_order_relaxed); }

    // A new MIDI port of ours (`flags`: JackPortIsInput or JackPortIsOutput), named after
    // `prefix`; null when the server would not make it. A client runs in the server's periods
    // only while it has ports: once the port is unregistered, call endPort().
    jack_port_t* registerPort(const char* prefix, unsigned long flags);
    // The same with the port's own name, for a port that other clients connect to.
    jack_port_t* registerNamedPort(const std::string& name, unsigned long flags);
    void endPort();
    // Every attached port that serves `port` (one of our own, taken away) hears lost().
    void loseOwn(jack_port_t* port);

    // Closes the client now (at process exit): its ports then fail as if the server had gone.
    void closeNow();

    // A port of any client of ours (of either role).
    bool isOurs(jack_port_t* port) const;

    // Bytes in the MIDI buffer of one port for one period.
    std::size_t midiBufferSize() const { return m_midiBufferSize; }
    // The largest event that an empty port buffer takes, as the real-time thread has seen it; 0
    // before the first period.
    std::size_t largestEvent() const { return m_largestEvent.load(std::memory_order_relaxed); }
    void noteLargestEvent(std::size_t bytes)
    {
        if (m_largestEvent.load(std::memory_order_relaxed) != bytes)
            m_largestEvent.store(bytes, std::memory_order_relaxed);
    }

    // A short port name that no port of this client has had yet.
    std::string newPortName(const char* prefix);

    // From attach() on, the real-time thread calls port->process() every period and the port
    // hears of its device going away; false when too many ports are open.
    bool attach(IJackPort* port);
    // Once this returns, neither happens any more.
    void detach(IJackPort* port);

    // The server applies a new connection from a later period on: what either end writes in the
    // period under way when jack_connect returns goes nowhere. Waits until the server's graph
    // has `port` connected and two periods have ended since (or the server is gone, or a
    // second has passed).
    void waitForConnection(jack_port_t* port);

private:
    explicit JackClient(Role role) : m_role(role) {}
    static int process(jack_nframes_t frames, void* self);
    static void shutdown(jack_status_t code, const char* reason, void* self);
    static void portRegistration(jack_port_id_t id, int registered, void* self);
    static void portRename(jack_port_id_t id, const char* oldName, const char* newName, void* self);
    // Whether a change of this port changes the devices: another client's MIDI port.
    bool isDevice(jack_port_t* port) const;
    // Runs in the server's periods (with a process callback) or not; the client must have no
    // ports. Announces the device changes it could not hear of meanwhile.
    bool setRealTime(bool on);
    // Tells every attached port that its device is gone; m_portsMutex held.
    void losePorts();
    bool beginPort();
    std::vector<std::string> otherMidiPorts() const;
    void forgetName();
    static void announce();
    // Announces the change once the ports list no longer shows `gone` (a port on its way out:
    // JACK tells of it before its client's ports leave the list), or after a second.
    static void announceWhenGone(std::string gone);
    static void settleLoop();

    static constexpr std::size_t kMaxPorts = 128;

    const Role m_role;
    QString m_server; // the server's name, as the user knows it
    jack_client_t* m_client = nullptr;
    std::string m_name; // as the server gave it
    std::size_t m_midiBufferSize = 0;
    std::atomic<bool> m_dead{false};
    bool m_closeWhenDead = false; // dropped by a server that still runs: ours to close
    std::atomic<std::size_t> m_largestEvent{0};
    // Guarded by callMutex(): whether the process callback is set, and the ports in use.
    bool m_realTime = false;
    int m_users = 0;

    // The ports the real-time thread serves. The slots are read without a lock on that thread;
    // attach and detach (and JACK's notification thread) hold m_portsMutex.
    std::array<std::atomic<IJackPort*>, kMaxPorts> m_ports{};
    std::mutex m_portsMutex;
    unsigned m_portNumber = 0;
    // Lets detach() see when the real-time thread can no longer hold a port it removed.
    std::atomic<bool> m_inProcess{false};
    std::atomic<std::uint64_t> m_periods{0};
    std::atomic<int> m_processor{-1};
    // The real-time thread's own: the last period we ran (its frame time and length), to see how
    // the next call stands against it.
    JackPeriod judge(jack_nframes_t frames);
    JackPeriodSeen m_lastPeriod;
    bool m_periodSeen = false;
    std::uint32_t m_periodsMissed = 1;
};

} // namespace tq3::backend
