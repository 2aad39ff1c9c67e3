// The control functions of the virtual backend (those of the WinMM layer's call log and faults
// are in platform/winmm/CallTrace.cpp).

#include "VirtualMidi.h"

#include "platform/backends/MonotonicClock_p.h"
#include "platform/backends/virtual/VirtualWorld_p.h"
#include "platform/winmm/CallTrace_p.h"
#include "platform/winmm/WinMMLayer_p.h"

using namespace tq3::win;

namespace tq3::virtualmidi {

using detail::PairState;
using detail::world;

namespace {

// The world's lock covers only the lookup. The shared pointer keeps the pair alive afterwards,
// even when removePorts() takes it out of the list, so callers can lock the pair's own mutex
// without holding the world's. They treat null as a bad index.
std::shared_ptr<PairState> inputPair(int input)
{
    auto& w = world();
    std::lock_guard lock(w.mutex);
    return w.inputPair(input);
}

std::shared_ptr<PairState> outputPair(int output)
{
    auto& w = world();
    std::lock_guard lock(w.mutex);
    return w.outputPair(output);
}

} // namespace

QList<PortPair> ports()
{
    auto& w = world();
    std::lock_guard lock(w.mutex);
    // A snapshot in pair order. portIndex() counts through it after the lock is gone, so a number
    // it gives holds only until the ports change.
    QList<PortPair> list;
    for (const auto& p : w.pairs)
        list.append(p->config);
    return list;
}

bool setPorts(const QList<PortPair>& pairs)
{
    auto& w = world();
    {
        std::lock_guard lock(w.mutex);
        if (w.anyOpen())
            return false;
        w.setPairs(pairs);
    }
    // Announced once the lock is released, as in addPorts() and removePorts(), so that whoever
    // hears of it can ask for the ports, which takes the same mutex.
    w.announce();
    return true;
}

bool addPorts(const PortPair& pair, int position)
{
    auto& w = world();
    {
        std::lock_guard lock(w.mutex);
        // With two pairs, position 0 inserts before the first and 1 between them; 2 is begin() +
        // 2, which is the end already, and -1 or 5 go to the end through the test.
        const auto at = position < 0 || std::size_t(position) > w.pairs.size()
                            ? w.pairs.end()
                            : w.pairs.begin() + position;
        w.pairs.insert(at, std::make_shared<PairState>(pair));
    }
    w.announce();
    return true;
}

bool setDeviceIdentity(const QString& name, const QString& identity)
{
    auto& w = world();
    std::lock_guard lock(w.mutex);
    // The loop goes on after a match, since several pairs may share a name and all of them get the
    // identity.
    bool found = false;
    for (const auto& p : w.pairs) {
        if (p->config.name == name) {
            p->identity = identity;
            found = true;
        }
    }
    return found;
}

bool removePorts(const QString& name)
{
    auto& w = world();
    // Pairs leave the list under the world's lock and are retired after it. This vector keeps them
    // alive in between, when a lookup by number no longer finds them.
    std::vector<std::shared_ptr<PairState>> gone;
    {
        std::lock_guard lock(w.mutex);
        for (auto it = w.pairs.begin(); it != w.pairs.end();) {
            if ((*it)->config.name == name) {
                gone.push_back(*it);
                // erase() returns the element after the erased one, so only the other branch
                // advances; advancing here too would skip a neighbour of the same name.
                it = w.pairs.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& pair : gone)
        detail::World::retire(*pair);
    if (!gone.empty())
        w.announce();
    return !gone.empty();
}

bool reset()
{
    auto& w = world();
    {
        // Not held below: the WinMM layer calls into the backend with its own lock held.
        std::lock_guard lock(w.mutex);
        // A refusal returns before anything is touched, so the call log, the faults and the
        // lost-byte counts stay as well.
        if (w.anyOpen())
            return false;
        // The environment is read again at each reset, so a variable changed since the last one
        // takes effect here.
        w.configure(tq3::platform::Settings::fromEnvironment());
        w.ownPorts.clear();
    }
    tq3::winmm::trace::resetAll();
    tq3::winmm::resetLostBytes();
    return true;
}

namespace {

int ownIndex(const QString& fullName, bool output)
{
    auto& w = world();
    std::lock_guard lock(w.mutex);
    // An own port is told apart by name and direction together, so an input and an output may
    // share a full name. The index comes from the port's id, not from its place in this loop.
    for (const auto& [id, p] : w.ownPorts)
        if (p->config.name == fullName && p->config.hasOutput == output)
            return w.ownIndex(id);
    return -1;
}

} // namespace

int ownInput(const QString& fullName)
{
    return ownIndex(fullName, false);
}

int ownOutput(const QString& fullName)
{
    return ownIndex(fullName, true);
}

int portIndex(const QString& name, bool output)
{
    int index = 0;
    for (const PortPair& pair : ports()) {
        // Pairs without the wanted end are not counted. With A (output only) before B (both ends),
        // B is input 0 but output 1.
        if (!(output ? pair.hasOutput : pair.hasInput))
            continue;
        if (pair.name == name)
            return index;
        ++index;
    }
    return -1;
}

bool isInputOpen(int input)
{
    const auto pair = inputPair(input);
    if (!pair)
        return false;
    std::lock_guard lock(pair->mutex);
    return pair->input != nullptr;
}

bool isOutputOpen(int output)
{
    const auto pair = outputPair(output);
    if (!pair)
        return false;
    std::lock_guard lock(pair->mutex);
    return pair->outputOpen;
}

bool inject(int input, const QByteArray& bytes)
{
    return inject(input, reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                  static_cast<std::size_t>(bytes.size()));
}

bool inject(int input, const std::uint8_t* bytes, std::size_t length)
{
    return injectAt(input, bytes, length, platform::monotonicMicroseconds());
}

bool injectAt(int input, const QByteArray& bytes, std::int64_t time)
{
    return injectAt(input, reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                    static_cast<std::size_t>(bytes.size()), time);
}

bool injectAt(int input, const std::uint8_t* bytes, std::size_t length, std::int64_t time)
{
    const auto pair = inputPair(input);
    if (!pair)
        return false;
    std::lock_guard lock(pair->mutex);
    // The pair's mutex is held during the push, so the bytes of two injecting threads do not mix.
    // A closed input or null bytes push nothing and still return true, as the index was good.
    if (pair->input && bytes)
        pair->input->pushBytes(bytes, length, time);
    return true;
}

bool flushInput(int input)
{
    const auto pair = inputPair(input);
    if (!pair)
        return false;
    std::shared_ptr<detail::InputCore> core;
    {
        std::lock_guard lock(pair->mutex);
        // Only the pointer is copied under the lock. Flushing waits, and holding the mutex
        // meanwhile would block inject() and the others that need it; the copy keeps the core
        // alive if the input closes during the wait.
        core = pair->input;
    }
    if (core)
        core->flush();
    return true;
}

std::uint64_t lostInputBytes(int input)
{
    // A negative index must not reach lostBytes(), where -1 asks for the sum over all inputs.
    return input < 0 ? 0 : tq3::winmm::lostBytes(input);
}

std::uint64_t lostInputBytes()
{
    return tq3::winmm::lostBytes(-1);
}

bool setRate(int output, std::uint32_t bytesPerSecond)
{
    const auto pair = outputPair(output);
    if (!pair)
        return false;
    // Set without the pair's mutex, unlike the hold and the capture, because the rate is an atomic
    // that rate() loads the same way.
    pair->rate = bytesPerSecond;
    return true;
}

std::uint32_t rate(int output)
{
    const auto pair = outputPair(output);
    return pair ? pair->rate.load() : 0;
}

bool holdOutput(int output)
{
    const auto pair = outputPair(output);
    if (!pair)
        return false;
    std::lock_guard lock(pair->mutex);
    pair->held = true;
    return true;
}

bool releaseOutput(int output)
{
    const auto pair = outputPair(output);
    if (!pair)
        return false;
    std::lock_guard lock(pair->mutex);
    pair->held = false;
    // The flag changes under the mutex, so a thread that waits on `changed` with that mutex cannot
    // test the old value and then miss this wake-up.
    pair->changed.notify_all();
    return true;
}

bool failSends(int output, unsigned result, int count)
{
    const auto pair = outputPair(output);
    if (!pair)
        return false;
    std::lock_guard lock(pair->mutex);
    // Result and count are set under one lock so that they change together. A new call replaces
    // the old count instead of adding to it: 3 and then 1 leaves one failure to come.
    pair->failSendResult = result;
    pair->failSends = count;
    return true;
}

bool setCapture(int output, bool on)
{
    const auto pair = outputPair(output);
    if (!pair)
        return false;
    std::lock_guard lock(pair->mutex);
    pair->capture = on;
    // Turning capture off keeps the bytes, so a test can stop it first and read them afterwards.
    if (on)
        pair->captured.clear();
    return true;
}

QByteArray captured(int output)
{
    const auto pair = outputPair(output);
    if (!pair)
        return {};
    std::lock_guard lock(pair->mutex);
    // A deep copy: shared storage would be released later on whichever thread drops it last,
    // inside Qt, where the race checker cannot see the ordering.
    return QByteArray(pair->captured.constData(), pair->captured.size());
}

QByteArray takeCaptured(int output)
{
    const auto pair = outputPair(output);
    if (!pair)
        return {};
    std::lock_guard lock(pair->mutex);
    QByteArray bytes;
    // Swapping under the lock takes the bytes and empties the store in one step, so nothing
    // captured between a read and a clear is lost. The storage changes hands and is not shared, so
    // no deep copy is needed.
    bytes.swap(pair->captured);
    return bytes;
}

QList<SendRecord> sendRecords(int output)
{
    const auto pair = outputPair(output);
    if (!pair)
        return {};
    std::lock_guard lock(pair->mutex);
    const std::vector<SendRecord> records = pair->records.list();
    return QList<SendRecord>(records.begin(), records.end());
}

void clearSendRecords(int output)
{
    const auto pair = outputPair(output);
    if (!pair)
        return;
    std::lock_guard lock(pair->mutex);
    pair->records.clear();
}

std::int64_t clockNs()
{
    return detail::nowNs();
}

} // namespace tq3::virtualmidi
