// Throughput of the input ring with one writer and one reader thread, against a plain memcpy of
// the same bytes in the same pieces, measured in the same run. The ratio counter is ring time
// over memcpy time.
#include "utilities/CircularBuffer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kRingSize = 0x80000; // as the input ring
constexpr std::size_t kTotal = 64u << 20;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

void BM_RingVersusMemcpy(benchmark::State& state)
{
    const long piece = state.range(0);
    std::vector<unsigned char> source(kTotal), sink(kTotal);
    for (std::size_t i = 0; i < kTotal; ++i)
        source[i] = static_cast<unsigned char>(i * 13);
    const std::size_t pieces = kTotal / static_cast<std::size_t>(piece);
    tq3::CircularBuffer ring(kRingSize);

    double ringTime = 0, copyTime = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::thread writer([&] {
            for (std::size_t k = 0; k < pieces; ++k) {
                while (ring.write(source.data() + k * piece, piece) == 0)
                    std::this_thread::yield();
            }
        });
        std::size_t got = 0;
        while (got < pieces * piece) {
            const long n = ring.read(sink.data() + got, piece);
            if (n == 0)
                std::this_thread::yield();
            got += static_cast<std::size_t>(n);
        }
        writer.join();
        const auto t1 = Clock::now();
        for (std::size_t k = 0; k < pieces; ++k)
            std::memcpy(sink.data() + k * piece, source.data() + k * piece,
                        static_cast<std::size_t>(piece));
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        ringTime += seconds(t1 - t0);
        copyTime += seconds(t2 - t1);
    }
    if (std::memcmp(source.data(), sink.data(), pieces * piece) != 0)
        state.SkipWithError("the ring changed the bytes");

    const double bytes = static_cast<double>(pieces * piece) * state.iterations();
    state.counters["ring_GB/s"] = bytes / ringTime / 1e9;
    state.counters["memcpy_GB/s"] = bytes / copyTime / 1e9;
    state.counters["ring/memcpy_time"] = ringTime / copyTime;
}
// Short-message records, full input-buffer records, and large pieces.
BENCHMARK(BM_RingVersusMemcpy)
    ->ArgName("piece")
    ->Arg(8)
    ->Arg(4104)
    ->Arg(65536)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
