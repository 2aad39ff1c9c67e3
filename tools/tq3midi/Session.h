#pragma once
// The tool's hold on the library: the port accessor, one transport, and the observer that
// collects what arrives. Only the library's public API is used here, as an editor would.

#include "Inbox.h"
#include "PortSelect.h"

#include <transport/IMIDIPortObserver.h>
#include <transport/TMIDISendOptions.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <mutex>

class IMIDIPortAccessor;
class IMIDISendObserver;
class TMIDITransport;

namespace tq3midi {

// What the transport tells of ports that come and go, for the main thread.
class PortWatch final : public IMIDIPortObserver
{
public:
    void portsChanged() override;
    void portLost(bool direction, const QUuid& port) override;
    // Whether the ports changed since the last call, waiting up to `wait` for a change.
    bool takeChange(std::chrono::milliseconds wait);
    // Whether the device of the open port of that direction went away.
    bool lost(bool output) const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_change = false;
    bool m_lost[2] = {false, false};
};

class Session
{
public:
    Session() = default;
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Starts the backend and reads the ports with their identities, kept under
    // `domain`/`product`. False with a one-line reason when no backend can serve.
    bool start(QString* error, const QString& domain = QStringLiteral("tq3"),
               const QString& product = QStringLiteral("tq3midi"));
    static QString backendName();
    // Why the MIDI system stopped serving since it started (a server that no longer answers,
    // which the library gave up on); empty while it serves.
    static QString backendFault();

    // The ports of one direction, by port number.
    QList<PortEntry> ports(bool output) const;
    // Picks a port as the user named it; false with the reason.
    bool choose(const QString& given, bool output, PortEntry* port, QString* error) const;

    // Makes a port of our own called `name` that other programs connect to, and lists it;
    // false with the reason.
    bool createPort(const QString& name, bool output, PortEntry* port, QString* error);
    // How many programs are connected to a port that createPort() made; -1 when the MIDI
    // system does not tell.
    int connections(const PortEntry& port) const;
    // The whole name by which other programs see a port ("client:port"), where the list shows
    // it cut.
    QString fullName(const PortEntry& port) const;

    bool openInput(const PortEntry& port, QString* error);
    bool openOutput(const PortEntry& port, QString* error);
    bool send(const QByteArray& message);
    // Queues whole messages to go out on the transport's own thread; `watch` hears how it
    // goes. Returns the send's identifier, 0 with the reason when it is refused.
    quint64 sendAsync(const QByteArray& messages, const TMIDISendOptions& options,
                      IMIDISendObserver* watch, QString* error);
    void cancelSend(quint64 send);
    // What the output has been handed and not sent yet, in bytes, and how long that takes to
    // go out at the pace the library sends at. Closing the output lets it go out first; the
    // tool waits for it before, where the user can see why and end the wait.
    qint64 queuedOutputBytes() const;
    double outputDrainSeconds() const;
    Inbox& inbox() { return m_inbox; }
    // From now on the transport tells portWatch() of ports that come and go.
    void watchPorts();
    PortWatch& portWatch() { return m_portWatch; }
    // Reads the system's ports again, after a change; ports() then lists them.
    void refreshPorts();
    // When input last reached the transport, a piece of a message included, on
    // TMIDITransport::clockMicroseconds(); -1 before any.
    qint64 lastInputTime() const;
    // The bytes of a System Exclusive message that is still arriving, also those the device
    // holds in a buffer it has not handed back yet, where the MIDI system tells.
    qsizetype incomingBytes() const;
    // Input lost on the way since the input opened (the device lost it, no buffer was free for
    // it, no room in the transport's ring, a message came cut short), and why, where the
    // device says; asked while the input is open.
    struct Loss
    {
        unsigned long long messages = 0;
        unsigned long long bytes = 0;
        QString reason;
    };
    Loss inputLoss() const;
    // Closes the input. Returns the bytes of the message that was still arriving, which
    // closing cut off (the transport counts them as lost only then); 0 when none was.
    unsigned long long closeInput();
    // Input buffers the transport has handed to the device so far.
    unsigned long inputBuffersQueued() const;

    // Ends the transport and then the accessor, which saves the identities of new ports.
    void close();

private:
    TMIDITransport& transport();

    Inbox m_inbox;         // outlives the transport, which delivers to it until it ends
    PortWatch m_portWatch; // likewise
    IMIDIPortAccessor* m_accessor = nullptr;
    TMIDITransport* m_transport = nullptr;
    void* m_input = nullptr; // the open input's handle
    int m_outputPort = 0;
    Loss m_lostBefore;

    Loss lostSoFar() const;
    unsigned long long transportLost() const;
};

} // namespace tq3midi
