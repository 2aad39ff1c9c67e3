// The virtual backend: in-process port pairs, a loopback cable and a simulated synthesizer.

#include "platform/backends/Backends_p.h"
#include "platform/backends/virtual/VirtualWorld_p.h"
#include "platform/winmm/winmm.h"

#include <chrono>
#include <mutex>
#include <new>
#include <system_error>

namespace tq3::virtualmidi::detail {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxRecords = 1024;

class VirtualInputPort final : public tq3::backend::IInputPort
{
public:
    VirtualInputPort(std::shared_ptr<PairState> pair, std::shared_ptr<InputCore> core)
        : m_pair(std::move(pair)), m_core(std::move(core))
    {
    }
    ~VirtualInputPort() override
    {
        if (!m_live)
            return; // never had the pair's input
        {
            std::lock_guard lock(m_pair->mutex);
            m_pair->input.reset(); // nothing more is pushed
        }
        m_core->stop();
    }

    // From now on the pair's input is this port's to end.
    void takeOver() { m_live = true; }

private:
    std::shared_ptr<PairState> m_pair;
    std::shared_ptr<InputCore> m_core;
    bool m_live = false;
};

class VirtualOutputPort final : public tq3::backend::IOutputPort
{
public:
    explicit VirtualOutputPort(std::shared_ptr<PairState> pair) : m_pair(std::move(pair)) {}
    ~VirtualOutputPort() override
    {
        std::lock_guard lock(m_pair->mutex);
        m_pair->outputOpen = false;
    }

    unsigned send(const std::uint8_t* bytes, std::size_t length) override;
    void cancel() override
    {
        std::lock_guard lock(m_pair->mutex);
        if (m_pair->sending)
            m_pair->cancel = true;
        m_pair->held = false; // a reset lets a held output go
        m_pair->changed.notify_all();
    }

private:
    unsigned sendLocked(std::unique_lock<std::mutex>& lock, const std::uint8_t* bytes,
                        std::size_t length);
    // Bytes reach the far end of the cable (with the pair's lock held).
    void arrive(const std::uint8_t* bytes, std::size_t length);

    std::shared_ptr<PairState> m_pair;
};

void VirtualOutputPort::arrive(const std::uint8_t* bytes, std::size_t length)
{
    PairState& p = *m_pair;
    if (p.capture)
        p.captured.append(reinterpret_cast<const char*>(bytes), qsizetype(length));
    if (p.config.kind == PortKind::Loopback) {
        if (p.input)
            p.input->pushBytes(bytes, length);
    } else {
        p.synth.feed(bytes, length, [&p](const Reply& reply) {
            if (p.input)
                p.input->pushReply(reply);
        });
    }
}

unsigned VirtualOutputPort::send(const std::uint8_t* bytes, std::size_t length)
{
    PairState& p = *m_pair;
    std::unique_lock lock(p.mutex);
    try {
        return sendLocked(lock, bytes, length);
    } catch (const std::bad_alloc&) {
        // Out of memory on the way: what had not reached the far end is lost, as on a cable
        // pulled mid-message, and the port stays usable. The layer above takes no exception.
        p.sending = false;
        p.cancel = false;
        return MMSYSERR_NOMEM;
    }
}

unsigned VirtualOutputPort::sendLocked(std::unique_lock<std::mutex>& lock,
                                       const std::uint8_t* bytes, std::size_t length)
{
    PairState& p = *m_pair;
    p.sending = true;
    p.cancel = false;
    p.changed.wait(lock, [&p] { return !p.held || p.cancel; });

    SendRecord record;
    record.length = length;
    record.startNs = nowNs();
    const std::uint32_t rate = p.rate.load();
    if (p.cancel) {
        // cut short while held: nothing went out
    } else if (rate == 0) {
        arrive(bytes, length);
        record.sent = length;
    } else {
        // Byte i has gone at start + (i + 1) / rate; it reaches the far end then.
        const Clock::time_point start = Clock::now();
        const std::size_t step = std::max<std::size_t>(1, rate / 1000); // about a millisecond
        std::size_t sent = 0;
        while (sent < length) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
            const auto due = std::min<std::size_t>(
                length, static_cast<std::size_t>(static_cast<unsigned __int128>(elapsed.count()) *
                                                 rate / 1000000000u));
            if (due > sent) {
                arrive(bytes + sent, due - sent);
                sent = due;
                continue;
            }
            const std::size_t next = std::min(length, sent + step);
            const auto wait = std::chrono::nanoseconds(static_cast<std::int64_t>(
                (static_cast<unsigned __int128>(next) * 1000000000u + rate - 1) / rate));
            if (p.changed.wait_until(lock, start + wait, [&p] { return p.cancel; }))
                break;
        }
        record.sent = sent;
    }
    record.cancelled = record.sent < length;
    record.endNs = nowNs();
    p.records.push_back(record);
    while (p.records.size() > kMaxRecords)
        p.records.pop_front();
    p.sending = false;
    p.cancel = false;
    return MMSYSERR_NOERROR;
}

class VirtualBackend final : public tq3::backend::IBackend
{
public:
    const char* name() const override { return "virtual"; }
    // Its delivery threads call the sink with no lock held.
    bool callbacksOnInputThreads() const override { return true; }
    QStringList inputNames() override { return names(true); }
    QStringList outputNames() override { return names(false); }

    unsigned openInput(int index, tq3::backend::IInputSink* sink,
                       std::unique_ptr<tq3::backend::IInputPort>* port) override
    {
        World& w = world();
        std::lock_guard worldLock(w.mutex);
        const std::shared_ptr<PairState> pair = w.inputPair(index);
        if (!pair)
            return MMSYSERR_BADDEVICEID;
        std::lock_guard lock(pair->mutex);
        if (pair->input)
            return MMSYSERR_ALLOCATED;
        auto core = std::make_shared<InputCore>(sink, pair.get());
        // Made before the input starts: out of memory afterwards, a started input that no port
        // owns would keep the pair taken and its thread running for good.
        auto made = std::make_unique<VirtualInputPort>(pair, core);
        try {
            core->start();
        } catch (const std::system_error&) {
            return MMSYSERR_NOMEM;
        }
        pair->input = core;
        made->takeOver();
        *port = std::move(made);
        return MMSYSERR_NOERROR;
    }

    unsigned openOutput(int index, std::unique_ptr<tq3::backend::IOutputPort>* port) override
    {
        World& w = world();
        std::lock_guard worldLock(w.mutex);
        const std::shared_ptr<PairState> pair = w.outputPair(index);
        if (!pair)
            return MMSYSERR_BADDEVICEID;
        std::lock_guard lock(pair->mutex);
        if (pair->outputOpen)
            return MMSYSERR_ALLOCATED;
        // Made first: out of memory, the pair must not stay taken by a port that is not there.
        auto made = std::make_unique<VirtualOutputPort>(pair);
        pair->outputOpen = true;
        *port = std::move(made);
        return MMSYSERR_NOERROR;
    }

private:
    static QStringList names(bool inputs)
    {
        World& w = world();
        std::lock_guard lock(w.mutex);
        QStringList list;
        for (const auto& p : w.pairs)
            if (inputs ? p->config.hasInput : p->config.hasOutput)
                list << p->config.name;
        return list;
    }
};

} // namespace

} // namespace tq3::virtualmidi::detail

namespace tq3::backend {

std::unique_ptr<IBackend> createVirtualBackend(QString* error)
{
    auto& w = tq3::virtualmidi::detail::world();
    {
        std::lock_guard lock(w.mutex);
        if (!w.configError.isEmpty()) {
            if (error)
                *error = w.configError;
            return nullptr;
        }
    }
    return std::make_unique<tq3::virtualmidi::detail::VirtualBackend>();
}

} // namespace tq3::backend
