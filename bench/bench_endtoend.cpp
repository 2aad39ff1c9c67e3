// End to end over the virtual loopback pair, from outputData to the observer's read: latency of
// single short messages, throughput of short messages and of 64 KiB System Exclusive messages.
// In the same run, the floor this machine allows for the same path: one thread hands 8-byte
// records to another through a ring and an automatic-reset event, as the input callback wakes
// the push thread. Each figure is printed with its ratio to the floor.
#include "transport/TMIDIReaderRefConInterface.h"
#include "utilities/CircularBuffer.h"
#include "win32api/Win32Api_p.h"
#include "winmidi/TWinMIDI.h"

#include <benchmark/benchmark.h>

#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLatencySamples = 20000;
constexpr int kShortMessages = 200000;
constexpr int kSysexMessages = 64;
constexpr int kSysexBytes = 65536;
constexpr auto kGiveUp = std::chrono::seconds(120);

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

struct Latency
{
    double median = 0;
    double p99 = 0;
};

Latency summarise(std::vector<std::int64_t>& samples)
{
    if (samples.empty())
        return {};
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        const auto i = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
        return static_cast<double>(samples[i]);
    };
    return {at(0.5), at(0.99)};
}

// What the run measured; 0 where a benchmark did not run or failed.
struct Figures
{
    Latency floorLatency;
    double floorRecordsPerSecond = 0;
    Latency shortLatency;
    double shortsPerSecond = 0;
    double sysexBytesPerSecond = 0;
} g_figures;

// ---------------------------------------------------------------------------------------------
// The floor

class HandOff
{
public:
    HandOff() : m_ring(0x80000), m_event(CreateEventW(nullptr, FALSE, FALSE, nullptr))
    {
        m_consumer = std::thread([this] { consume(); });
    }
    ~HandOff()
    {
        m_stop.store(true);
        SetEvent(m_event);
        m_consumer.join();
        CloseHandle(m_event);
    }

    // Writer side, as the input callback: one record, then the signal.
    bool post(std::int64_t value)
    {
        const tq3::CircularBuffer::Piece piece{&value, sizeof value};
        if (m_ring.writeRecord(&piece, 1) == 0)
            return false;
        SetEvent(m_event);
        return true;
    }

    std::atomic<long> received{0};
    std::vector<std::int64_t>* latencies = nullptr; // when set: delivery time minus the value

private:
    void consume()
    {
        while (!m_stop.load()) {
            WaitForMultipleObjects(1, &m_event, TRUE, INFINITE);
            std::int64_t value = 0;
            while (m_ring.avail() >= long(sizeof value)) {
                m_ring.read(reinterpret_cast<unsigned char*>(&value), sizeof value);
                if (latencies)
                    latencies->push_back(nowNs() - value);
                received.fetch_add(1, std::memory_order_release);
            }
        }
    }

    tq3::CircularBuffer m_ring;
    HANDLE m_event;
    std::atomic<bool> m_stop{false};
    std::thread m_consumer;
};

void BM_Floor_Latency(benchmark::State& state)
{
    std::vector<std::int64_t> samples;
    samples.reserve(kLatencySamples);
    for (auto _ : state) {
        HandOff handOff;
        handOff.latencies = &samples;
        for (long i = 0; i < kLatencySamples; ++i) {
            handOff.post(nowNs());
            while (handOff.received.load(std::memory_order_acquire) <= i)
                std::this_thread::yield();
        }
    }
    g_figures.floorLatency = summarise(samples);
    state.counters["median_ns"] = g_figures.floorLatency.median;
    state.counters["p99_ns"] = g_figures.floorLatency.p99;
}
BENCHMARK(BM_Floor_Latency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Floor_Throughput(benchmark::State& state)
{
    double seconds = 0;
    for (auto _ : state) {
        HandOff handOff;
        const auto t0 = Clock::now();
        for (long i = 0; i < kShortMessages; ++i) {
            while (!handOff.post(i))
                std::this_thread::yield();
        }
        while (handOff.received.load(std::memory_order_acquire) < kShortMessages)
            std::this_thread::yield();
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    g_figures.floorRecordsPerSecond = kShortMessages / seconds;
    state.counters["records/s"] = g_figures.floorRecordsPerSecond;
}
BENCHMARK(BM_Floor_Throughput)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// End to end

int portNamed(bool output, const QString& name)
{
    const UINT count = output ? midiOutGetNumDevs() : midiInGetNumDevs();
    for (UINT i = 0; i < count; ++i) {
        QString found;
        if (output) {
            MIDIOUTCAPSW caps{};
            if (midiOutGetDevCapsW(i, &caps, sizeof caps) == MMSYSERR_NOERROR)
                found = QString::fromUtf16(caps.szPname);
        } else {
            MIDIINCAPSW caps{};
            if (midiInGetDevCapsW(i, &caps, sizeof caps) == MMSYSERR_NOERROR)
                found = QString::fromUtf16(caps.szPname);
        }
        if (found == name)
            return static_cast<int>(i) + 1;
    }
    return 0;
}

class Observer : public TMIDIReaderRefConInterface
{
public:
    int read(int length, const void*, bool, bool) override
    {
        if (latencies)
            latencies->push_back(nowNs() - sentAt.load(std::memory_order_acquire));
        bytes.fetch_add(length, std::memory_order_relaxed);
        messages.fetch_add(1, std::memory_order_release);
        return length;
    }

    std::atomic<long> messages{0};
    std::atomic<long long> bytes{0};
    std::atomic<std::int64_t> sentAt{0};
    std::vector<std::int64_t>* latencies = nullptr;
};

// A transport on the loopback pair with one observer; empty when the pair cannot be opened.
class Loopback
{
public:
    Loopback()
    {
        transport = &static_cast<TWinMIDI&>(MIDITransportInstance(nullptr));
        transport->registerMIDIobserver(&observer);
        const int in = portNamed(false, QStringLiteral("Virtual Loopback"));
        const int out = portNamed(true, QStringLiteral("Virtual Loopback"));
        ok = in > 0 && out > 0 && transport->openInput(in) && transport->openOutput(out);
    }
    ~Loopback() { transport->Release(); }

    // Waits until `count` messages have arrived or been counted lost by the transport.
    bool awaitMessages(long count)
    {
        const auto deadline = Clock::now() + kGiveUp;
        while (observer.messages.load(std::memory_order_acquire) +
                   static_cast<long>(transport->lostInputRecords()) <
               count) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

    Observer observer; // outlives the transport
    TWinMIDI* transport = nullptr;
    bool ok = false;
};

void BM_EndToEnd_ShortLatency(benchmark::State& state)
{
    std::vector<std::int64_t> samples;
    samples.reserve(kLatencySamples);
    for (auto _ : state) {
        Loopback loop;
        if (!loop.ok) {
            state.SkipWithError("the virtual loopback pair cannot be opened");
            return;
        }
        loop.observer.latencies = &samples;
        for (long i = 0; i < kLatencySamples; ++i) {
            const unsigned char note[] = {0x90, static_cast<unsigned char>(i & 0x7F), 0x40};
            loop.observer.sentAt.store(nowNs(), std::memory_order_release);
            loop.transport->outputData(3, note);
            if (!loop.awaitMessages(i + 1)) {
                state.SkipWithError("a message did not arrive");
                return;
            }
        }
    }
    g_figures.shortLatency = summarise(samples);
    state.counters["median_ns"] = g_figures.shortLatency.median;
    state.counters["p99_ns"] = g_figures.shortLatency.p99;
}
BENCHMARK(BM_EndToEnd_ShortLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EndToEnd_ShortThroughput(benchmark::State& state)
{
    double seconds = 0;
    unsigned long lost = 0;
    for (auto _ : state) {
        Loopback loop;
        if (!loop.ok) {
            state.SkipWithError("the virtual loopback pair cannot be opened");
            return;
        }
        const auto t0 = Clock::now();
        for (long i = 0; i < kShortMessages; ++i) {
            const unsigned char note[] = {0x90, static_cast<unsigned char>(i & 0x7F), 0x40};
            loop.transport->outputData(3, note);
        }
        if (!loop.awaitMessages(kShortMessages)) {
            state.SkipWithError("messages did not arrive");
            return;
        }
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        lost = loop.transport->lostInputRecords();
    }
    g_figures.shortsPerSecond = (kShortMessages - static_cast<double>(lost)) / seconds;
    state.counters["messages/s"] = g_figures.shortsPerSecond;
    state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_EndToEnd_ShortThroughput)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EndToEnd_SysexThroughput(benchmark::State& state)
{
    std::vector<unsigned char> message(kSysexBytes);
    message.front() = 0xF0;
    for (int i = 1; i < kSysexBytes - 1; ++i)
        message[i] = static_cast<unsigned char>(i & 0x7F);
    message.back() = 0xF7;

    double seconds = 0;
    for (auto _ : state) {
        Loopback loop;
        if (!loop.ok) {
            state.SkipWithError("the virtual loopback pair cannot be opened");
            return;
        }
        const auto t0 = Clock::now();
        for (int i = 0; i < kSysexMessages; ++i) {
            // Two messages in flight at most, as an editor paces its dumps: the loopback sends
            // without limit, and more than the 64 input buffers in flight would be lost.
            if (!loop.awaitMessages(i - 1)) {
                state.SkipWithError("a System Exclusive message did not arrive");
                return;
            }
            loop.transport->outputData(kSysexBytes, message.data());
        }
        if (!loop.awaitMessages(kSysexMessages) ||
            loop.observer.bytes.load() != static_cast<long long>(kSysexMessages) * kSysexBytes) {
            state.SkipWithError("System Exclusive messages did not arrive whole");
            return;
        }
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    g_figures.sysexBytesPerSecond = double(kSysexMessages) * kSysexBytes / seconds;
    state.counters["bytes/s"] = g_figures.sysexBytesPerSecond;
}
BENCHMARK(BM_EndToEnd_SysexThroughput)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void printRatio(const char* what, double value, const char* unit, double floor, bool higherIsBetter)
{
    if (value <= 0) {
        std::printf("  %-34s %14s\n", what, "not measured");
        return;
    }
    if (floor <= 0) {
        std::printf("  %-34s %14.0f %-9s (no floor)\n", what, value, unit);
        return;
    }
    // Ratios read "times the floor's cost": above 1 is slower than the bare hand-off.
    const double ratio = higherIsBetter ? floor / value : value / floor;
    std::printf("  %-34s %14.0f %-9s %8.2fx the floor (%.0f)\n", what, value, unit, ratio, floor);
}

} // namespace

int main(int argc, char** argv)
{
    // The loopback pair is the virtual backend's.
    setenv("TQ3_MIDI_BACKEND", "virtual", 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const Figures& f = g_figures;
    std::printf("\nEnd to end over the virtual loopback, against the ring-and-event floor\n"
                "(each ratio is the cost against the bare hand-off: 1.00x is as fast, higher is "
                "slower;\n the floor moves 8 bytes per hand-off):\n");
    printRatio("short message latency, median", f.shortLatency.median, "ns", f.floorLatency.median,
               false);
    printRatio("short message latency, 99th pct", f.shortLatency.p99, "ns", f.floorLatency.p99,
               false);
    printRatio("short messages per second", f.shortsPerSecond, "msg/s", f.floorRecordsPerSecond,
               true);
    // The floor moves 8 bytes per record.
    printRatio("System Exclusive bytes per second", f.sysexBytesPerSecond, "B/s",
               f.floorRecordsPerSecond * 8, true);
    return 0;
}
