/*
 * Carries what arrives on a virtual input to its sink, and keeps the table of virtual pairs.
 * Senders file bytes and synth replies in an InputCore's queue; the core's one thread takes them
 * out in order and calls the sink with the core's mutex released, so a slow sink does not hold up
 * a sender. SynthParser picks out the messages that earn a reply, and the reply's bytes are made
 * only on delivery. World builds the pairs at first use, numbers them and retires them. Where both
 * locks are needed, the pair's mutex is taken before the core's.
 */
#include "platform/backends/virtual/VirtualWorld_p.h"

#include "platform/backends/MonotonicClock_p.h"

#include <QtGlobal>

#include <algorithm>
#include <chrono>

using namespace tq3::win;

namespace tq3::virtualmidi::detail {

namespace {

constexpr std::size_t kChunk = 4096; // bytes handed to the layer at once when unpaced

using Clock = std::chrono::steady_clock;

// When `count` bytes at `rate` bytes a second have gone, counted from `start`.
Clock::time_point afterBytes(Clock::time_point start, std::uint64_t count, std::uint32_t rate)
{
    // Rounded up, so that bytesBy() at the returned time already counts the last byte. One byte at
    // rate 3 is due after 333,333,334 ns; at 333,333,333 it would still count as 0, and the pacing
    // loop would spin.
    const unsigned __int128 ns =
        (static_cast<unsigned __int128>(count) * 1000000000u + rate - 1) / rate;
    return start + std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

// How many bytes at `rate` have gone `elapsed` after the start.
std::uint64_t bytesBy(Clock::duration elapsed, std::uint32_t rate)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    if (ns <= 0)
        return 0;
    // The product needs 128 bits: at 4,000,000,000 bytes a second, 64 bits would overflow in under
    // five seconds. Rounds down, so a byte counts only once it has gone completely.
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(ns) * rate / 1000000000u);
}

} // namespace

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// ---------------------------------------------------------------------------------------------
// InputCore

InputCore::InputCore(tq3::backend::IInputSink* sink, PairState* pair) : m_sink(sink), m_pair(pair)
{
}

InputCore::~InputCore()
{
    stop();
}

void InputCore::start()
{
    m_thread = std::thread([this] { run(); });
}

// May run twice, once from the port and again from the destructor: the second call finds no thread
// to join. Entries still queued are dropped. Not for the core's own thread, which cannot join
// itself.
void InputCore::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
        // Ends a reply between two chunks, where the delivery loop looks at this flag without
        // taking the mutex; m_quit is read under it.
        m_stopping = true;
    }
    m_wake.notify_all();
    m_idle.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

// Drops what is queued and leaves the failure as the last entry the sink will get, since m_failed
// turns away later pushes. A second call does nothing. An entry already being delivered is not
// interrupted here.
void InputCore::fail()
{
    std::lock_guard lock(m_mutex);
    if (m_quit || m_failed)
        return;
    m_failed = true;
    m_queue.clear();
    Entry e;
    e.isFailure = true;
    m_queue.push_back(std::move(e));
    m_wake.notify_one();
}

void InputCore::pushBytes(const std::uint8_t* bytes, std::size_t length, std::int64_t time)
{
    if (length == 0)
        return;
    std::lock_guard lock(m_mutex);
    if (m_quit || m_failed)
        return;
    // Bytes waiting together go to the layer together.
    if (m_queue.empty() || m_queue.back().isReply) {
        m_queue.emplace_back();
        // Reuses the storage that run() put aside, so steady traffic need not allocate for each
        // entry. Appending to the last entry is safe from the reader, because run() removes an
        // entry from the queue before it reads it.
        m_queue.back().bytes.swap(m_spare);
        m_queue.back().runs.swap(m_spareRuns);
        m_wake.notify_one();
    }
    Entry& e = m_queue.back();
    // Room for the run first: bytes queued without their run would go out with the next
    // send's, after this one was told it failed.
    if (e.runs.size() == e.runs.capacity())
        e.runs.reserve(std::max<std::size_t>(8, 2 * e.runs.size()));
    e.bytes.insert(e.bytes.end(), bytes, bytes + length);
    // A run holds the end offset of bytes that share one time. Three bytes at time 10, two more at
    // 10 and one at 12 give the runs {5, 10} and {6, 12}, which reach the sink as two calls of 5
    // bytes and 1 byte.
    if (!e.runs.empty() && e.runs.back().time == time)
        e.runs.back().end = e.bytes.size();
    else
        e.runs.push_back({e.bytes.size(), time});
}

void InputCore::pushReply(const Reply& reply)
{
    std::lock_guard lock(m_mutex);
    if (m_quit || m_failed)
        return;
    Entry e;
    e.isReply = true;
    e.reply = reply;
    m_queue.push_back(std::move(e));
    m_wake.notify_one();
}

// Also waits for entries that are pushed while it waits, and stop() releases it. Called on the
// core's own thread it would wait for itself, as m_delivering stays set until the sink returns.
void InputCore::flush()
{
    std::unique_lock lock(m_mutex);
    ++m_flushing;
    m_idle.wait(lock, [this] { return m_quit || (m_queue.empty() && !m_delivering); });
    --m_flushing;
}

void InputCore::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_quit || !m_queue.empty(); });
        // Quitting comes before a filled queue: what is left is not delivered.
        if (m_quit)
            break;
        Entry e = std::move(m_queue.front());
        m_queue.pop_front();
        // Covers the time when the entry is in neither the queue nor the sink's hands for good;
        // without it flush() could return with the entry still under way.
        m_delivering = true;
        lock.unlock();
        if (e.isFailure)
            m_sink->failed();
        else if (e.isReply)
            deliverReply(e.reply);
        else
            for (std::size_t i = 0, begin = 0; i < e.runs.size(); begin = e.runs[i++].end)
                m_sink->receive(e.bytes.data() + begin, e.runs[i].end - begin, e.runs[i].time);
        lock.lock();
        m_delivering = false;
        // Keeps only the larger buffer, and none above this capacity, so one huge message does not
        // tie up its memory for as long as the port is open. For the runs the limit counts
        // elements, not bytes.
        constexpr std::size_t kKeep = std::size_t(1) << 20;
        if (e.bytes.capacity() > m_spare.capacity() && e.bytes.capacity() <= kKeep) {
            e.bytes.clear();
            m_spare.swap(e.bytes);
        }
        if (e.runs.capacity() > m_spareRuns.capacity() && e.runs.capacity() <= kKeep) {
            e.runs.clear();
            m_spareRuns.swap(e.runs);
        }
        if (m_queue.empty() && m_flushing > 0)
            m_idle.notify_all();
    }
    m_delivering = false;
    m_idle.notify_all();
}

// True when the deadline came, false when stop() cut the sleep short. A push also signals m_wake,
// but the predicate sends the thread back to sleep, and run() finds the new entry afterwards.
bool InputCore::sleepUntil(Clock::time_point deadline)
{
    std::unique_lock lock(m_mutex);
    return !m_wake.wait_until(lock, deadline, [this] { return m_quit; });
}

// A reply goes out as one continuous stream, at the rate of the synth's cable.
void InputCore::deliverReply(const Reply& reply)
{
    std::vector<std::uint8_t> whole;
    std::uint64_t total = 0;
    if (!reply.dump) {
        const QByteArray r = synth::identityReply();
        whole.assign(r.begin(), r.end());
        total = whole.size();
    } else {
        // A dump is never held whole in memory. For size 3 the total is 13: positions 0 to 3 are
        // the head, 4 to 7 the size, 8 to 10 the payload 0, 37, 74, then the checksum 17 (111 + 17
        // = 128) and F7.
        total = std::uint64_t(reply.size) + synth::kDumpReplyOverhead;
    }
    const std::uint32_t size = reply.size;
    unsigned sum = 0;
    // Byte `pos` of the reply; called in order, so the checksum is summed on the way.
    const auto byteAt = [&](std::uint64_t pos) -> std::uint8_t {
        if (!reply.dump)
            return whole[pos];
        if (pos < 4) {
            static constexpr std::uint8_t head[4] = {0xF0, synth::kManufacturerId, synth::kDeviceId,
                                                     0x02};
            return head[pos];
        }
        // Position 4 takes the top group (shift 21), position 7 the lowest. Size 200 goes out as
        // 0, 0, 1, 72.
        if (pos < 8)
            return (size >> (7 * (7 - pos))) & 0x7F;
        if (pos < 8 + std::uint64_t(size)) {
            const std::uint8_t b = synth::dumpPayloadByte(static_cast<std::uint32_t>(pos - 8));
            sum = (sum + b) & 0x7F;
            return b;
        }
        if (pos == 8 + std::uint64_t(size))
            return static_cast<std::uint8_t>((128 - sum) & 0x7F);
        return 0xF7;
    };

    std::vector<std::uint8_t> chunk;
    chunk.reserve(kChunk);
    // Ranges must follow on from each other without gap or overlap, or the running checksum goes
    // wrong. Unpaced, the whole reply is one range, and the chunks give stop() a chance to end it.
    const auto deliver = [&](std::uint64_t from, std::uint64_t to) {
        while (from < to && !m_stopping) {
            chunk.clear();
            const std::uint64_t end = std::min<std::uint64_t>(to, from + kChunk);
            for (std::uint64_t p = from; p < end; ++p)
                chunk.push_back(byteAt(p));
            // The synth puts its reply on the cable as it is made.
            m_sink->receive(chunk.data(), chunk.size(), platform::monotonicMicroseconds());
            from = end;
        }
    };

    // Read once: a rate changed during a reply applies from the next one.
    const std::uint32_t rate = m_pair->rate.load();
    if (rate == 0) {
        deliver(0, total);
        return;
    }
    const Clock::time_point start = Clock::now();
    const std::uint64_t step = std::max<std::uint32_t>(1, rate / 1000); // about a millisecond
    std::uint64_t sent = 0;
    while (sent < total) {
        // Reckoned from the start of the reply, not from the last wake-up, so a late wake-up is
        // made good by a larger piece and delays do not add up. At 3,125 bytes a second the step
        // is 3 bytes, or 0.96 ms.
        const std::uint64_t due = std::min(total, bytesBy(Clock::now() - start, rate));
        if (due > sent) {
            deliver(sent, due);
            sent = due;
            continue;
        }
        if (!sleepUntil(afterBytes(start, std::min(total, sent + step), rate)))
            return;
    }
}

// ---------------------------------------------------------------------------------------------
// SynthParser

bool SynthParser::recognise(Reply* reply) const
{
    // The lengths leave out the closing F7: the identity request is 6 bytes on the wire and
    // matches at 5, the dump request 9 and matches at 8.
    const std::uint8_t* b = m_buffer;
    const bool forUs = m_length >= 3 && (b[2] == synth::kDeviceId || b[2] == synth::kAllDevices);
    if (m_length == 5 && b[1] == 0x7E && forUs && b[3] == 0x06 && b[4] == 0x01) {
        reply->dump = false;
        return true;
    }
    if (m_length == 8 && b[1] == synth::kManufacturerId && forUs && b[3] == 0x01) {
        reply->dump = true;
        // Joins four 7-bit groups, the highest first: 0, 0, 1, 72 gives 128 + 72 = 200.
        reply->size = (std::uint32_t(b[4]) << 21) | (std::uint32_t(b[5]) << 14) |
                      (std::uint32_t(b[6]) << 7) | b[7];
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// World

World& world()
{
    static World* w = [] {
        auto* made = new World; // ports may be open on other threads until the very end
        made->configure(platform::Settings::fromEnvironment());
        return made;
    }();
    return *w;
}

// The count moves on only at pairs that have an input, so with an output-only pair ahead of a
// loopback, input 0 is the loopback. The application's own ports are numbered after the configured
// pairs. Null for a negative index or one past the end.
std::shared_ptr<PairState> World::inputPair(int input)
{
    int i = 0;
    for (const auto& p : pairs)
        if (p->config.hasInput && i++ == input)
            return p;
    for (const auto& [id, p] : ownPorts)
        if (p->config.hasInput && i++ == input)
            return p;
    return nullptr;
}

std::shared_ptr<PairState> World::outputPair(int output)
{
    int i = 0;
    for (const auto& p : pairs)
        if (p->config.hasOutput && i++ == output)
            return p;
    for (const auto& [id, p] : ownPorts)
        if (p->config.hasOutput && i++ == output)
            return p;
    return nullptr;
}

bool World::holds(const std::shared_ptr<PairState>& pair) const
{
    return std::find(pairs.begin(), pairs.end(), pair) != pairs.end() ||
           std::any_of(ownPorts.begin(), ownPorts.end(),
                       [&pair](const auto& own) { return own.second == pair; });
}

// The device number of an own port, in the numbering of inputPair() or outputPair(), by the end it
// has. With two full pairs and own ports in, out, in, the last one is input 2 + 1 = 3. Returns -1
// for an unknown id.
int World::ownIndex(int id)
{
    const auto it = std::find_if(ownPorts.begin(), ownPorts.end(),
                                 [id](const auto& own) { return own.first == id; });
    if (it == ownPorts.end())
        return -1;
    const bool input = it->second->config.hasInput;
    int i = 0;
    for (const auto& p : pairs)
        i += (input ? p->config.hasInput : p->config.hasOutput) ? 1 : 0;
    for (auto own = ownPorts.begin(); own != it; ++own)
        i += (input ? own->second->config.hasInput : own->second->config.hasOutput) ? 1 : 0;
    return i;
}

void World::retire(PairState& pair)
{
    // Set before the sender is woken, so that a send cut short here reports MIDIERR_NODEVICE
    // rather than success.
    pair.removed.store(true);
    std::lock_guard lock(pair.mutex);
    if (pair.input)
        pair.input->fail();
    pair.cancel = pair.sending; // a send under way ends as on a pulled cable
    // A send waiting on a hold sleeps until it is signalled, so the notification below is what
    // lets it return.
    pair.held = false;
    pair.changed.notify_all();
}

bool World::anyOpen()
{
    for (const auto& p : pairs) {
        std::lock_guard lock(p->mutex);
        if (p->input || p->outputOpen)
            return true;
    }
    for (const auto& [id, p] : ownPorts) {
        std::lock_guard lock(p->mutex);
        if (p->input || p->outputOpen)
            return true;
    }
    return false;
}

void World::announce()
{
    // Loaded once, so the check and the call use the same pointer even if the listener is changed
    // in between.
    if (tq3::backend::IBackendListener* l = listener.load())
        l->devicesChanged();
}

void World::setPairs(const QList<PortPair>& list)
{
    pairs.clear();
    // Each pair gets a new state, so nothing of the old one carries over; whoever still shares an
    // old state keeps it alive. The application's own ports are left alone.
    for (const PortPair& p : list)
        pairs.push_back(std::make_shared<PairState>(p));
    configError.clear();
}

void World::configure(const platform::Settings& settings)
{
    // Unset and empty differ: unset gives the default ports, empty gives no ports and no error.
    if (!settings.virtualPortsSet) {
        setPairs(defaultPorts());
        return;
    }
    QList<PortPair> list;
    QString why;
    if (parsePorts(settings.virtualPorts, &list, &why)) {
        setPairs(list);
    } else {
        setPairs({});
        // Has to follow setPairs(), which clears the error.
        configError = QStringLiteral("TQ3_VIRTUAL_PORTS: ") + why;
    }
}

} // namespace tq3::virtualmidi::detail

namespace tq3::virtualmidi {

QList<PortPair> defaultPorts()
{
    return {
        PortPair{QStringLiteral("Virtual Loopback"), PortKind::Loopback, true, true},
        PortPair{QStringLiteral("Virtual Synth"), PortKind::Synth, true, true},
    };
}

bool parsePorts(const QString& text, QList<PortPair>* pairs, QString* error)
{
    QList<PortPair> result;
    const QStringList entries = text.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString& entry : entries) {
        PortPair pair;
        // Only the first colon divides, so a name after a kind may contain more of them. The kind
        // ignores case and outer spaces, while the name is kept exactly: " Synth : A:B" is a synth
        // named " A:B".
        const qsizetype colon = entry.indexOf(QLatin1Char(':'));
        if (colon < 0) {
            pair.name = entry;
        } else {
            const QString kind = entry.left(colon).trimmed().toLower();
            pair.name = entry.mid(colon + 1);
            if (kind == QLatin1String("loopback")) {
                pair.kind = PortKind::Loopback;
            } else if (kind == QLatin1String("synth")) {
                pair.kind = PortKind::Synth;
            } else if (kind == QLatin1String("in")) {
                pair.hasOutput = false;
            } else if (kind == QLatin1String("out")) {
                pair.hasInput = false;
            } else {
                if (error)
                    *error = QStringLiteral("unknown port kind \"%1\" in \"%2\" (known: loopback, "
                                            "synth, in, out)")
                                 .arg(entry.left(colon), entry);
                return false;
            }
        }
        result.append(pair);
    }
    // Written only when every entry was good; after an error the caller's list is as it was.
    // Either pointer may be null.
    if (pairs)
        *pairs = result;
    return true;
}

} // namespace tq3::virtualmidi
