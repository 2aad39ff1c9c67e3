#pragma once
// Another JACK client, written here on libjack alone, that the backend talks to: it offers
// source ports (what it writes there is the backend's input) and sink ports (where it records
// what the backend sends). Its process callback is as real-time safe as ours: storage is set up
// before it runs.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

class JackPeer
{
public:
    JackPeer(const QString& clientName, const QStringList& sources, const QStringList& sinks);
    ~JackPeer();

    bool isOpen() const { return m_client != nullptr; }
    jack_client_t* client() const { return m_client; }
    QString sourceName(int i) const;
    QString sinkName(int i) const;
    jack_port_t* sourcePort(int i) const { return m_sources[i]->port; }
    jack_port_t* sinkPort(int i) const { return m_sinks[i]->port; }
    // Full names of the ports of our own client that a port of this peer is connected to.
    QStringList connections(jack_port_t* port) const;
    // The device index that the backend gives the port `name` of another client: its place
    // among the sources (inputs) or sinks of every client but the backend's, by full name.
    // Found by the port's full name, as display names are not unique and JACK shares pretty
    // names across servers; -1 when there is no such port.
    int deviceIndex(const QString& name, bool input) const;

    // Writes the events on source i from the next period on, in order, as many in each period
    // as its buffer takes (each must fit an empty buffer); with `framesApart`, one event each
    // time that many frames have passed, as a device that paces its dump.
    void send(int source, const QList<QByteArray>& events, int framesApart = 0);
    // Passes what arrives on sink `sink` on, unchanged and in the same period, on source
    // `source`, as an echo client does (and records it too).
    void echo(int sink, int source);
    // Writes the events on source i in one period, the next, each at its frame offset in it
    // (offsets in order, below the period's length), and notes JACK's times of that period.
    void sendAt(int source, const QList<QPair<jack_nframes_t, QByteArray>>& events);
    // JACK's times (jack_frames_to_time, on JACK's clock) of each event's frame, by the timing
    // of the period that sendAt() wrote in; and how many periods have begun since. False until
    // it has been written.
    struct PeriodTimes
    {
        QList<jack_time_t> events;
        std::uint64_t periodsSince = 0;
        // The events' times again, as the next period's timing and the one after's give them
        // (JACK's frame timer then extrapolates back): what a client that runs late for the
        // period, after the server has begun the next, gets. As many as periods have begun.
        QList<QList<jack_time_t>> later;
    };
    bool sentAt(int source, PeriodTimes* times) const;
    jack_nframes_t sampleRate() const { return jack_get_sample_rate(m_client); }
    bool sent(int source) const;
    // Makes the peer an overloaded client once: its process callback stalls for `milliseconds`
    // after writing event `event` of the next send() on that source.
    void stallAfter(int source, int event, int milliseconds);
    // Events of the last send() written so far.
    int written(int source) const;

    QList<QByteArray> received(int sink) const;
    QByteArray receivedBytes(int sink) const;
    std::size_t receivedByteCount(int sink) const;
    std::size_t receivedEventCount(int sink) const;
    // The recording storage ran out (the test sent more than it can keep).
    bool overflowed(int sink) const;

    // Periods the server reported late (xruns) since the peer opened: in such a period JACK may
    // drop what clients wrote, before any client sees it.
    int xruns() const { return m_xruns.load(std::memory_order_acquire); }

private:
    struct Job
    {
        QList<QByteArray> events;
        jack_nframes_t framesApart = 0;
        int next = 0;              // real-time thread's own
        jack_nframes_t waited = 0; // real-time thread's own: frames since the last event
        std::atomic<int> written{0};
        std::atomic<bool> done{false};
        // For sendAt(): every event in one period, at these offsets; the times noted there.
        std::vector<jack_nframes_t> offsets;
        std::vector<jack_time_t> times;
        jack_nframes_t startFrame = 0;
        std::vector<jack_time_t> later; // kLaterPeriods rows of the events' times
        std::atomic<std::uint64_t> periodsSince{0};
    };
    struct Source
    {
        jack_port_t* port = nullptr;
        std::atomic<Job*> job{nullptr};
        std::atomic<int> stallAfter{-1};
        std::atomic<int> stallFor{0};
    };
    struct Sink
    {
        jack_port_t* port = nullptr;
        std::unique_ptr<std::uint8_t[]> bytes;
        std::unique_ptr<std::size_t[]> ends; // end offset of each event
        std::size_t used = 0;                // real-time thread's own
        std::atomic<std::size_t> events{0};
        std::atomic<bool> overflowed{false};
        std::atomic<int> echoTo{-1};
    };
    static int process(jack_nframes_t frames, void* self);
    static void shutdown(jack_status_t code, const char* reason, void* self);
    static int xrun(void* self);

    static constexpr std::size_t kLaterPeriods = 2;
    static constexpr std::size_t kSinkBytes = 16 * 1024 * 1024;
    static constexpr std::size_t kSinkEvents = 1024 * 1024;

    jack_client_t* m_client = nullptr;
    // Its server went away: libjack frees such a client at the process's next open, so closing
    // it could touch freed memory.
    std::atomic<bool> m_lost{false};
    std::atomic<int> m_xruns{0};
    std::vector<std::unique_ptr<Source>> m_sources;
    std::vector<std::unique_ptr<Sink>> m_sinks;
    std::list<std::unique_ptr<Job>> m_jobs; // freed only after the client has closed
};
