#pragma once
// The measurements. Each runs in a child process of the driver, so that CPU time and wake-ups
// are the process's own, and so that each child picks its own MIDI backend (the WinMM layer
// chooses one per process). Each returns what it measured as JSON.

#include <QJsonObject>
#include <QString>

namespace tq3bench {

// How much of each measurement to do: 1 for the published run, less for a quick look.
struct Scale
{
    double factor = 1;
    long count(long full, long least = 1) const;
    double seconds(double full) const;
};

// The System Exclusive sizes of the sweep: one data byte, then 4 B to 4 MiB by fours.
inline constexpr long kSweepSizes[] = {3,     4,      16,      64,      256,     1024,
                                       4096,  16384,  65536,   262144,  1048576, 4194304};

// Latency, throughput and size growth over the virtual loopback, with the floor and memcpy.
QJsonObject virtualRound(int round, const Scale& scale);
// The short-message rate alone (ours, the ring-and-event floor, the batching queue), as in a
// round: for a quick look or a profiler (bench_compare --child shorts, or shorts-ours for ours
// alone, with the virtual backend).
QJsonObject shortsRound(int round, const Scale& scale, bool oursOnly = false);
// `size`-byte System Exclusive messages over the loopback in a process that has sent nothing
// before: CPU time per byte, page faults of the first message included.
QJsonObject freshSysex(long size, const Scale& scale);
// Round trips and System Exclusive over JACK, ours against RtMidi, through a relay client.
QJsonObject jackRound(int round, const Scale& scale);
// Our output to RtMidi's input with no input of ours open, against RtMidi to RtMidi.
QJsonObject jackOneWay(int round, const Scale& scale);
// One cost figure: CPU time and wake-ups per second of this process. `what` names it.
QJsonObject costFigure(const QString& what, const Scale& scale);

} // namespace tq3bench
