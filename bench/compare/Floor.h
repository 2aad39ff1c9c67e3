#pragma once
// The floor: what this machine allows for the input path when nothing but the hand-off itself
// is done. One thread writes records into a ring and sets an automatic-reset event; another
// waits on the event and drains the ring, the way the input callback wakes the push thread.
// Same ring class and same event as the library, so the two differ only in what lies between.

#include "compare/Gate.h"

#include "utilities/CircularBuffer.h"
#include "win32api/Win32Api_p.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tq3bench {

// 8-byte records (a time stamp each).
class HandOff
{
public:
    // With `next`, the consumer passes every record on to it: a chain of hand-offs, the way a
    // message crosses several threads.
    explicit HandOff(HandOff* next = nullptr);
    ~HandOff();
    HandOff(const HandOff&) = delete;
    HandOff& operator=(const HandOff&) = delete;

    // Writer side; false when the ring is full.
    bool post(std::int64_t value);
    // The last stage keeps arrival time minus value for the first `capacity` records.
    void recordInto(std::int64_t* samples, long capacity);

    long received() const { return gate.count(); }
    std::atomic<std::int64_t> lastAt{0}; // when the last record arrived
    Gate gate;                           // records that reached the last stage

private:
    void consume();

    tq3::CircularBuffer m_ring;
    HANDLE m_event;
    HandOff* m_next;
    std::int64_t* m_samples = nullptr;
    long m_capacity = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_consumer;
};

// The other floor: a plain batching queue between two threads. The writer appends under a
// mutex and wakes the reader only when it sleeps; the reader takes everything queued at once.
// What a hand-off costs when messages are not handed over one by one.
class BatchQueue
{
public:
    BatchQueue();
    ~BatchQueue();
    BatchQueue(const BatchQueue&) = delete;
    BatchQueue& operator=(const BatchQueue&) = delete;

    void post(std::int64_t value);
    long received() const { return gate.count(); }
    std::atomic<std::int64_t> lastAt{0};
    Gate gate;

private:
    void consume();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::int64_t> m_queue;
    bool m_sleeping = false;
    bool m_stop = false;
    std::thread m_consumer;
};

// System Exclusive bytes in records of at most one input buffer (4096 bytes), put back together
// on the consumer's side into one message.
class SysexHandOff
{
public:
    static constexpr long kRecordBytes = 4096;

    explicit SysexHandOff(long largestMessage);
    ~SysexHandOff();
    SysexHandOff(const SysexHandOff&) = delete;
    SysexHandOff& operator=(const SysexHandOff&) = delete;

    // Writer side: the whole message, record by record, waiting while the ring is full.
    void post(const unsigned char* message, long length);
    // Messages that arrived whole with `length` bytes, and those that did not.
    void expect(long length) { m_expected.store(length); }
    std::atomic<long> whole{0};
    std::atomic<long> broken{0};
    std::atomic<std::int64_t> lastAt{0}; // when the last message was complete
    Gate gate;                           // every message, whole or not

private:
    void consume();

    tq3::CircularBuffer m_ring;
    HANDLE m_event;
    std::vector<unsigned char> m_message;
    long m_fill = 0;
    std::atomic<long> m_expected{0};
    std::atomic<bool> m_stop{false};
    std::thread m_consumer;
};

} // namespace tq3bench
