#pragma once
// Our transport as an application uses it: an accessor, a transport, one observer, an input and
// an output opened by their device names.

#include "compare/Gate.h"
#include "compare/Measure.h"

#include "transport/TMIDIReaderRefConInterface.h"

#include <QString>

#include <atomic>
#include <cstdint>

class TMIDITransport;
class IMIDIPortAccessor;

namespace tq3bench {

// The observer. Runs on the push thread.
class Probe final : public TMIDIReaderRefConInterface
{
public:
    int read(int length, const void* data, bool strict, bool reserved) override;

    // Short messages carry a 14-bit number in their two data bytes (note(i)); each one's
    // arrival minus the time its number was sent goes into `samples`, for the first
    // `capacity` of them. Several may be under way at once.
    static constexpr int kNumbers = 1 << 14;
    void recordInto(std::int64_t* samples, long capacity);
    void sentNow(long i) { m_sentAt[i % kNumbers].store(nowNs(), std::memory_order_release); }
    // System Exclusive messages of this length count as whole when their bytes are right.
    void expect(long length) { m_expected.store(length); }
    void clear();

    std::atomic<long> shorts{0};
    std::atomic<long> whole{0};
    std::atomic<long> broken{0};
    std::atomic<std::int64_t> lastAt{0}; // when the last message arrived
    Gate gate;                           // every message

private:
    std::int64_t* m_samples = nullptr;
    long m_capacity = 0;
    std::atomic<long> m_expected{0};
    std::atomic<std::int64_t> m_sentAt[kNumbers] = {};
};

// Note-on number i (of Probe::kNumbers) in its two data bytes.
inline void note(long i, unsigned char* m)
{
    m[0] = 0x90;
    m[1] = static_cast<unsigned char>((i >> 7) & 0x7F);
    m[2] = static_cast<unsigned char>(i & 0x7F);
}

class OurPorts
{
public:
    // Empty names open no port in that direction.
    OurPorts(const QString& inputName, const QString& outputName);
    ~OurPorts();
    OurPorts(const OurPorts&) = delete;
    OurPorts& operator=(const OurPorts&) = delete;

    bool ok() const { return m_why.isEmpty(); }
    QString why() const { return m_why; }
    TMIDITransport& midi() { return *m_midi; }
    bool send(const void* bytes, int length);
    // Input records the transport had no room for.
    unsigned long lost() const;

    Probe probe; // outlives the transport

private:
    TMIDITransport* m_midi = nullptr;
    QString m_why;
};


// The process's accessor, made at first use (after every port it should know exists).
IMIDIPortAccessor* accessor();
void releaseAccessor();

// Waits until `done()` holds, polling; false after `seconds`.
template <class Done> bool waitFor(Done&& done, double seconds);

} // namespace tq3bench

#include "compare/Measure.h"

template <class Done> bool tq3bench::waitFor(Done&& done, double seconds)
{
    const auto giveUp = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() > giveUp)
            return false;
        // Sleeping, not spinning: the waiting thread must not take a core from the threads it
        // waits for, nor count as their cost.
        sleepSeconds(0.0002);
    }
    return true;
}
