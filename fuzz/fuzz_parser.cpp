// The parser against a model of its chunk rules, written here from the rules alone: random
// chunks (first and last bytes, lengths, strict), observers that register others or terminate
// the transport from inside a delivery, and doEvent in between. Any difference in what the
// observers receive, or in what read returns, aborts.

#include "FuzzCheck.h"

#include "ParserOnlyTransport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct Delivery
{
    int observer = 0;
    std::vector<std::uint8_t> bytes;
    bool strict = false;
    bool reserved = true;
    bool inPlace = false; // the data pointer was the caller's own chunk

    bool operator==(const Delivery&) const = default;
};

struct World;

// An observer that journals what it gets and may act at a chosen call of its own.
class Observer final : public TMIDIReaderRefConInterface
{
public:
    Observer(int id, World& world) : m_id(id), m_world(world) {}
    int read(int length, const void* data, bool strict, bool reserved) override;

    int id() const { return m_id; }
    int calls = 0;
    int terminateAtCall = 0; // 0: never
    int registerAtCall = 0;  // 0: never; registers the next observer of the pool

private:
    int m_id;
    World& m_world;
};

constexpr int kPool = 6;

struct World
{
    ParserOnlyTransport* transport = nullptr;
    std::vector<std::unique_ptr<Observer>> pool;
    std::vector<Delivery> journal;
    const void* chunk = nullptr; // the chunk being parsed, for the in-place test
    int nextToRegister = 0;

    // The model.
    std::vector<int> registered; // observer ids in registration order
    bool terminated = false;
    bool pending = false;
    std::vector<std::uint8_t> assembly;
    std::vector<Delivery> expected;

    void registerObserver(int id)
    {
        transport->registerMIDIobserver(pool[id].get());
        modelRegister(id);
    }
    void modelRegister(int id)
    {
        for (int r : registered)
            if (r == id)
                return;
        registered.push_back(id);
    }

    // One delivery as the model sees it: to the observers registered when it begins, with
    // the terminate test before each when `stoppable`. Observer actions run in the model too.
    void modelDeliver(const std::uint8_t* bytes, int length, bool strict, bool inPlace,
                      bool stoppable)
    {
        const std::vector<int> now = registered;
        for (int id : now) {
            if (stoppable && terminated)
                return;
            Observer& o = *pool[id];
            expected.push_back(
                {id, std::vector<std::uint8_t>(bytes, bytes + length), strict, false, inPlace});
            modelActions(o, expected.size());
        }
    }

    // What an observer's action does to the model, run in step with the real call: the model
    // journal and the real one are compared entry by entry, so call k of observer o in the
    // model is call k in reality too.
    void modelActions(Observer& o, std::size_t expectedCount);
    std::vector<int> modelCalls = std::vector<int>(kPool, 0);
    int modelNextToRegister = 0;

    void modelParse(const std::uint8_t* b, int length, bool strict)
    {
        if (terminated || length <= 0)
            return;
        const std::uint8_t first = b[0];
        const std::uint8_t last = b[length - 1];
        if (first >= 0x80 && first < 0xF0) {
            modelDeliver(b, length, true, true, true);
            return;
        }
        if (!pending) {
            if (strict && first != 0xF0)
                return;
            if (last == 0xF7) {
                modelDeliver(b, length, strict, true, true);
                return;
            }
            pending = true;
            assembly.clear();
        }
        assembly.insert(assembly.end(), b, b + length);
        if (last == 0xF7) {
            const std::vector<std::uint8_t> whole = std::move(assembly);
            assembly.clear();
            pending = false;
            modelDeliver(whole.data(), int(whole.size()), strict, false, true);
        }
    }
};

void World::modelActions(Observer& o, std::size_t)
{
    const int call = ++modelCalls[o.id()];
    if (o.terminateAtCall == call)
        terminated = true;
    if (o.registerAtCall == call && modelNextToRegister < kPool)
        modelRegister(modelNextToRegister++);
}

int Observer::read(int length, const void* data, bool strict, bool reserved)
{
    ++calls;
    Delivery d;
    d.observer = m_id;
    if (length > 0)
        d.bytes.assign(static_cast<const std::uint8_t*>(data),
                       static_cast<const std::uint8_t*>(data) + length);
    d.strict = strict;
    d.reserved = reserved;
    d.inPlace = data == m_world.chunk;
    m_world.journal.push_back(std::move(d));
    if (terminateAtCall == calls)
        m_world.transport->terminate();
    if (registerAtCall == calls && m_world.nextToRegister < kPool)
        m_world.transport->registerMIDIobserver(m_world.pool[m_world.nextToRegister++].get());
    return -1; // ignored
}

std::uint8_t pickEdgeByte(FuzzedDataProvider& in)
{
    static constexpr std::uint8_t interesting[] = {0xF0, 0xF7, 0x90, 0x80, 0xEF, 0xF8,
                                                   0xF1, 0xF2, 0xFF, 0x00, 0x7F, 0xC0};
    if (in.ConsumeBool())
        return interesting[in.ConsumeIntegralInRange<std::size_t>(0, sizeof interesting - 1)];
    return in.ConsumeIntegral<std::uint8_t>();
}

std::vector<std::uint8_t> makeChunk(FuzzedDataProvider& in)
{
    std::vector<std::uint8_t> chunk;
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: { // raw bytes from the input
        const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, 16);
        chunk = in.ConsumeBytes<std::uint8_t>(n);
        break;
    }
    case 1: // one byte
        chunk.push_back(pickEdgeByte(in));
        break;
    default: { // chosen first and last bytes around a filler of any length
        const std::size_t n = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::size_t>(2, 8)
                                               : in.ConsumeIntegralInRange<std::size_t>(2, 70000);
        const std::uint8_t fill = in.ConsumeIntegral<std::uint8_t>();
        chunk.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            chunk[i] = static_cast<std::uint8_t>((fill + i * 7) & (fill & 0x80 ? 0xFF : 0x7F));
        chunk.front() = pickEdgeByte(in);
        chunk.back() = pickEdgeByte(in);
        break;
    }
    }
    return chunk;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    World w;
    auto* transport = new ParserOnlyTransport;
    w.transport = transport;
    for (int i = 0; i < kPool; ++i)
        w.pool.push_back(std::make_unique<Observer>(i, w));
    w.nextToRegister = w.modelNextToRegister = 1;
    w.registerObserver(0);

    std::size_t total = 0;
    constexpr std::size_t kMaxBytes = 4u << 20; // keeps one input's assembly bounded
    while (in.remaining_bytes() > 0 && total < kMaxBytes) {
        switch (in.ConsumeIntegralInRange(0, 15)) {
        case 0: { // register the next observer, or one that is there already
            const int id = in.ConsumeBool() ? w.nextToRegister : in.ConsumeIntegralInRange(0, 5);
            if (id < kPool) {
                if (id == w.nextToRegister)
                    w.nextToRegister = w.modelNextToRegister = id + 1;
                w.registerObserver(id);
            }
            break;
        }
        case 1: { // arm an observer to act at a later call of its own
            Observer& o = *w.pool[in.ConsumeIntegralInRange(0, kPool - 1)];
            const int at = o.calls + in.ConsumeIntegralInRange(1, 4);
            if (in.ConsumeIntegralInRange(0, 3) == 0)
                o.terminateAtCall = at;
            else
                o.registerAtCall = at;
            break;
        }
        case 2: { // doEvent delivers whatever the flag says, to everyone
            const std::vector<std::uint8_t> bytes = makeChunk(in);
            TMIDIEvent event(reinterpret_cast<const char*>(bytes.data()),
                             in.ConsumeBool() ? qsizetype(bytes.size()) : 0);
            w.chunk = event.constData();
            transport->doEvent(event);
            w.modelDeliver(reinterpret_cast<const std::uint8_t*>(event.constData()),
                           int(event.size()), true, true, false);
            break;
        }
        case 3: { // lengths of 0 and below do nothing and come back
            const int length = -in.ConsumeIntegralInRange(0, 3);
            const std::uint8_t byte = 0xF7;
            w.chunk = &byte;
            FUZZ_CHECK(transport->parse(length, &byte, in.ConsumeBool(), false) == length);
            break;
        }
        default: {
            const std::vector<std::uint8_t> chunk = makeChunk(in);
            if (chunk.empty())
                break;
            const bool strict = in.ConsumeIntegralInRange(0, 3) != 0;
            const bool reserved = in.ConsumeBool();
            total += chunk.size();
            w.chunk = chunk.data();
            const int length = int(chunk.size());
            FUZZ_CHECK(transport->parse(length, chunk.data(), strict, reserved) == length);
            w.modelParse(chunk.data(), length, strict);
            break;
        }
        }
        // Compared after every step, so a difference names the step that made it.
        FUZZ_CHECK(w.journal.size() == w.expected.size());
        for (std::size_t i = 0; i < w.journal.size(); ++i)
            FUZZ_CHECK(w.journal[i] == w.expected[i]);
    }
    FUZZ_CHECK(transport->terminated() == w.terminated);
    transport->Release();
    return 0;
}
