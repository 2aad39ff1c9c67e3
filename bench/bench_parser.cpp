// Cost of the inbound parser: per channel chunk, and per KiB of System Exclusive assembled from
// full 4096-byte input buffers.
#include "ParserOnlyTransport.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QList>

namespace {

// Touches what it receives, as a real observer would at least once.
class SumObserver : public TMIDIReaderRefConInterface
{
public:
    int read(int length, const void* data, bool, bool) override
    {
        const auto* b = static_cast<const unsigned char*>(data);
        sum += static_cast<unsigned>(length) + b[0] + b[length - 1];
        ++messages;
        return 0;
    }
    unsigned sum = 0;
    long messages = 0;
};

struct Fixture
{
    ParserOnlyTransport* transport = new ParserOnlyTransport;
    SumObserver observers[2];
    explicit Fixture(int count)
    {
        for (int i = 0; i < count; ++i)
            transport->registerMIDIobserver(&observers[i]);
    }
    ~Fixture() { transport->Release(); }
};

void BM_ChannelChunk(benchmark::State& state)
{
    Fixture f(static_cast<int>(state.range(0)));
    const QByteArray chunk("\x90\x3C\x64\x00", 4);
    for (auto _ : state)
        benchmark::DoNotOptimize(f.transport->parse(chunk));
    benchmark::DoNotOptimize(f.observers[0].sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelChunk)->ArgName("observers")->Arg(1)->Arg(2);

// One message of range(0) KiB, handed over in 4096-byte chunks, assembled and delivered.
void BM_SysExAssembled(benchmark::State& state)
{
    const long kib = state.range(0);
    const QByteArray whole = [kib] {
        QByteArray b(kib * 1024, '\x11');
        b[0] = '\xF0';
        b[b.size() - 1] = '\xF7';
        return b;
    }();
    QList<QByteArray> chunks;
    for (qsizetype at = 0; at < whole.size(); at += 4096)
        chunks.append(whole.mid(at, 4096));

    Fixture f(1);
    for (auto _ : state) {
        for (const QByteArray& c : chunks)
            f.transport->parse(c);
    }
    if (f.observers[0].messages != static_cast<long>(state.iterations()))
        state.SkipWithError("a message was not delivered whole");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * whole.size());
    state.counters["per_KiB"] =
        benchmark::Counter(static_cast<double>(kib) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SysExAssembled)->ArgName("KiB")->Arg(8)->Arg(64)->Arg(1024);

} // namespace

BENCHMARK_MAIN();
