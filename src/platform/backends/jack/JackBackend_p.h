#pragma once
// MIDI over JACK. Input devices are the MIDI ports that other clients offer as sources, output
// devices the ones they offer as sinks, sorted by full port name so that the numbering stays the
// same for the same set of ports. Our client's own ports are never devices.

#include "platform/backends/Backend_p.h"
#include "platform/backends/Settings_p.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tq3::backend {

class JackClient;
class JackOwnPort;

class JackBackend final : public IBackend
{
public:
    JackBackend(std::shared_ptr<JackClient> client, const platform::Settings& settings);
    ~JackBackend() override;

    const char* name() const override { return "jack"; }
    // Each input's delivery thread calls its sink with no lock held and runs nothing else.
    bool callbacksOnInputThreads() const override { return true; }
    std::string fault() const override;
    void setListener(IBackendListener* listener) override;
    QStringList inputNames() override;
    QStringList outputNames() override;
    // Keyed on the full port name; a port's first alias is its device's identity.
    QList<DeviceInfo> devices(bool output) override;
    // Index i is the port at index i of the last listing in that direction (a listing is made
    // first if there has been none), so that a port appearing in between shifts nothing.
    unsigned openInput(int index, IInputSink* sink, std::unique_ptr<IInputPort>* port) override;
    unsigned openOutput(int index, std::unique_ptr<IOutputPort>* port) override;
    // Ports of ours that other clients connect to, listed after the devices by full name: an
    // output on the client named after the application, an input on the inputs' client (so
    // that our own output connected to our own input makes no cycle in the server's graph).
    unsigned createPort(const QString& name, bool output, int* id, QString* fullName) override;
    unsigned removePort(int id) override;
    int ownPortAt(bool output, int index, QString* fullName) override;
    unsigned portConnections(int id, unsigned* count) override;

    // The name a device is shown by: the port's pretty name or first alias where one is set,
    // else its full name; at most 31 UTF-16 units (a surrogate pair is never cut).
    static QString deviceName(const QString& prettyName, const QStringList& aliases,
                              const QString& fullName);
    // The same, whole.
    static QString fullDeviceName(const QString& prettyName, const QStringList& aliases,
                                  const QString& fullName);

private:
    struct Listing
    {
        bool made = false;
        std::vector<std::string> ports; // full names
        std::vector<int> own;           // for each, the id of a port of ours, else -1
    };
    struct Own
    {
        int id;
        std::shared_ptr<JackOwnPort> port;
    };
    // These three run with m_mutex held.
    QList<DeviceInfo> list(bool inputs);
    static QStringList namesOf(const QList<DeviceInfo>& devices);
    // The client to use, reopened when its server has gone away and another may have come
    // (tried at most once a second); null when there is none.
    std::shared_ptr<JackClient> client();
    unsigned portAt(bool inputs, int index, std::shared_ptr<JackClient>* client, std::string* name,
                    std::shared_ptr<JackOwnPort>* own);
    // The inputs' client, opened with the first port that needs it and kept.
    std::shared_ptr<JackClient> inputClient();
    // Once the server has gone, looks for one of that name once a second, and announces its
    // ports when it is back: an application that only waits for notices hears of it too.
    void watchForServer();

    std::mutex m_mutex;
    std::shared_ptr<JackClient> m_client;      // lists, and carries the outputs
    std::shared_ptr<JackClient> m_inputClient; // carries the inputs
    const platform::Settings m_settings; // for reopening the client
    bool m_reopened = false;
    std::chrono::steady_clock::time_point m_lastReopen{};
    Listing m_inputs;
    Listing m_outputs;
    std::vector<Own> m_own; // in the order made
    int m_nextOwnId = 1;
    bool m_listening = false; // a listener is set: someone waits for notices
    std::mutex m_watchMutex;
    std::condition_variable m_watchWake;
    bool m_watchStop = false;
    std::thread m_watch;
};

} // namespace tq3::backend
