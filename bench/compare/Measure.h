#pragma once
// Clocks, summaries and the process's own accounting (CPU time, wake-ups) for the comparison
// driver.

#include <QJsonArray>
#include <QJsonObject>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tq3bench {

using Clock = std::chrono::steady_clock;

std::int64_t nowNs();
void sleepSeconds(double seconds);
// Keeps the compiler from dropping work whose result is never read.
void keep(const void* p);

double median(std::vector<double> values);
// The value below which a fraction q of the values lie (nearest rank).
double quantile(std::vector<double> values, double q);
// Least-squares slope of log(y) over log(x): how y grows with x (1 = in proportion).
double logSlope(const std::vector<double>& x, const std::vector<double>& y);

// What this process has used so far, over all its threads, dead ones included.
struct Usage
{
    double cpuSeconds = 0;   // user and system
    long voluntary = 0;      // a thread blocked and was woken again: a wake-up
    long involuntary = 0;    // a thread was preempted
    long ownVoluntary = 0;   // the calling thread's share of `voluntary`
    std::int64_t wallNs = 0; // when this was taken
};
Usage usage();

// CPU per second and wake-ups per second between two snapshots, the calling thread's own
// wake-ups left out (it only sleeps through the interval).
struct Rate
{
    double cpuPerSecond = 0;
    double wakeupsPerSecond = 0;
};
Rate rateBetween(const Usage& from, const Usage& to);

// Every thread of this process with its name and counters, for telling where wake-ups go.
struct ThreadSample
{
    int tid = 0;
    std::string name;
    long voluntary = 0;
    double cpuSeconds = 0;
};
std::vector<ThreadSample> threads();
// Wake-ups per second and CPU per second of each thread that ran between two samples.
QJsonArray threadRates(const std::vector<ThreadSample>& from, const std::vector<ThreadSample>& to,
                       double seconds);

QJsonArray toJson(const std::vector<double>& values);
std::vector<double> fromJson(const QJsonArray& values);

} // namespace tq3bench
