#pragma once
// The process's one client of the ALSA sequencer. It lists the other clients' ports, opens our
// own ports towards them, and runs the thread that reads everything that comes in: MIDI for the
// open inputs, and the system's announcements, which tell when a device goes away.
//
// Threads. Every function may be called from any thread. alsa-lib's handle is not made for
// concurrent writes (they share one buffer), so writes are serialised here; queries, port and
// subscription calls are plain kernel requests and need no lock. Only the input thread reads.

#include "platform/backends/MidiBackend.h"
#include "platform/backends/alsa/TAlsaDecoder_p.h"
#include "platform/backends/alsa/TAlsaPortList_p.h"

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

class TAlsaSequencer : public std::enable_shared_from_this<TAlsaSequencer>
{
public:
    // The client, opened at the first call and kept while anyone holds it. Null, with the
    // reason in *error (when given), when the sequencer cannot be opened.
    static std::shared_ptr<TAlsaSequencer> instance(QString* error);

    // Why no sequencer can be opened through the device at `path`, or an empty string when the
    // device is there and usable. Asked before opening, so that the common case (no sound
    // support, module not loaded, no permission) gets a plain answer.
    static QString unavailableReason(const char* path);
    static constexpr const char* kDevicePath = "/dev/snd/seq";

    // The name other programs see: "tq3midi", unless TQ3_ALSA_CLIENT_NAME or setClientName()
    // says otherwise. Setting it renames an open client at once.
    static void setClientName(const QString& name);
    static QString clientName();

    ~TAlsaSequencer();
    TAlsaSequencer(const TAlsaSequencer&) = delete;
    TAlsaSequencer& operator=(const TAlsaSequencer&) = delete;

    int clientId() const { return client_; }

    // Every port of every client, ours included, as the sequencer lists them.
    QList<TAlsaPort> ports() const;
    // The port at that address now; false when there is none.
    bool port(int client, int port, TAlsaPort* info) const;

    // Opens our port towards a device found by ports(); `label` names our port. The device must
    // still be the one listed (same address and names), else MIDIERR_NODEVICE. MMRESULTs.
    unsigned openInput(const TAlsaPort& source, const QString& label, IInputSink* sink,
                       std::unique_ptr<IInputPort>* port);
    unsigned openOutput(const TAlsaPort& dest, const QString& label,
                        std::unique_ptr<IOutputPort>* port);

    // For the output ports: sends one event directly; alsa-lib's result.
    int write(snd_seq_event_t* event);
    // For the ports' destructors.
    void closeInput(int localPort);
    void closeOutput(int localPort);

    // How often the kernel dropped our incoming events because we did not read in time.
    std::uint64_t inputOverruns() const { return overruns_.load(); }

    // An errno from alsa-lib as an MMRESULT.
    static unsigned result(int error);

private:
    struct Route;
    struct Watch;

    explicit TAlsaSequencer(snd_seq_t* seq);
    bool start(QString* error);
    int createPort(const QString& name, unsigned capability);
    bool isCurrent(const TAlsaPort& device) const;

    static void run(std::weak_ptr<TAlsaSequencer> self, std::vector<pollfd> fds);
    void drain();
    void dispatch(const snd_seq_event_t& event);
    void announced(const snd_seq_event_t& event);
    void arm(std::uint64_t marker);
    void armed(std::uint64_t marker);
    void fail(const std::shared_ptr<Route>& route);
    void failAll();

    snd_seq_t* seq_;
    int client_ = -1;
    int announcePort_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> overruns_{0};
    std::atomic<std::uint64_t> markers_{0};

    std::mutex writeMutex_;

    mutable std::mutex routesMutex_;
    std::map<int, std::shared_ptr<Route>> routes_;  // open inputs, by our port
    std::map<int, std::shared_ptr<Watch>> watches_; // open outputs, by our port
};

} // namespace tq3::backend
