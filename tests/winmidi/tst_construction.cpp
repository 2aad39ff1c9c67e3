// A transport's buffers, and what a transport does whose allocations failed part-way.

#include "WinMIDITestSupport.h"

#include "platform/win32/Win32Faults_p.h"

#include <QTest>

using State = TWinMIDIDeviceState;
namespace faults = tq3::faults;

// Checks how a transport sets up and gives back its memory, by counting heap calls through the
// fault layer and reading the device state behind the transport. One test builds a transport
// undisturbed, one makes a chosen allocation fail, and one looks at a transport that has no port
// accessor. The fault layer's counters and armed failures outlast a transport, so they are reset
// around every test and every data row.
class tst_Construction : public QObject
{
    Q_OBJECT

private slots:
    void init() { faults::reset(); }
    void cleanup() { faults::reset(); }

    void allBuffersOnceAndFreedAgain()
    {
        // Taken before the transport exists and compared as a difference, so blocks that others
        // already hold do not matter. The inner scope releases the transport before the last
        // comparison.
        const long live = faults::heapBlocksLive();
        {
            TransportPtr transport = makeTransport();
            // 2 arrays and a buffer for each header, nothing else from the process heap.
            constexpr int blocks = 2 + State::kInputBuffers + State::kOutputBuffers;
            // With 64 input and 8 output buffers this is 2 + 64 + 8 = 74.
            QCOMPARE(faults::callCount(faults::Call::HeapAlloc), blocks);
            QCOMPARE(faults::heapBlocksLive() - live, blocks);

            State* s = stateOf(transport);
            QVERIFY(s->complete);
            QCOMPARE(s->records.ring().capacity(), 524288);
            QVERIFY(!s->inputHandle.load());
            QVERIFY(!s->outputHandle.load());
            QVERIFY(!s->inputClosing.load());
            QVERIFY(!s->outputClosing.load());
            // A failed check in here returns from the lambda only: the test is marked as failed
            // but goes on.
            const auto check = [](const MIDIHDR* headers, int count) {
                for (int i = 0; i < count; ++i) {
                    const MIDIHDR& h = headers[i];
                    QVERIFY(h.lpData);
                    QCOMPARE(h.dwBufferLength, DWORD(4096));
                    QCOMPARE(h.dwFlags, DWORD(0));
                    QCOMPARE(h.dwBytesRecorded, DWORD(0));
                    QVERIFY(std::all_of(h.lpData, h.lpData + 4096, [](char c) { return c == 0; }));
                }
            };
            check(s->inputHeaders, State::kInputBuffers);
            check(s->outputHeaders, State::kOutputBuffers);
            // Construction alone starts no push thread.
            QVERIFY(!TWinMIDITestAccess::hasPushThread(transport.get()));
        }
        QCOMPARE(faults::heapBlocksLive(), live);
    }

    // The n-th HeapAlloc of the construction fails: 1 is the input array, 2..65 the input
    // buffers, 66 the output array, 67..74 the output buffers.
    void stopsAtTheFirstFailure_data()
    {
        QTest::addColumn<int>("failingCall");
        QTest::addColumn<int>("inputBuffers");  // -1: no input array
        QTest::addColumn<int>("outputBuffers"); // -1: no output array
        QTest::newRow("errorCode 0: input array") << 1 << -1 << -1;
        QTest::newRow("errorCode 1: input buffer 0") << 2 << 0 << -1;
        // Calls 1 to 11 give the array and buffers 0 to 9, so call 12 is the one for buffer 10.
        QTest::newRow("errorCode 1: input buffer 10") << 12 << 10 << -1;
        QTest::newRow("errorCode 1: input buffer 63") << 65 << 63 << -1;
        QTest::newRow("errorCode 2: output array") << 66 << 64 << -1;
        QTest::newRow("errorCode 3: output buffer 0") << 67 << 64 << 0;
        QTest::newRow("errorCode 3: output buffer 7") << 74 << 64 << 7;
    }

    void stopsAtTheFirstFailure()
    {
        QFETCH(int, failingCall);
        QFETCH(int, inputBuffers);
        QFETCH(int, outputBuffers);

        const long live = faults::heapBlocksLive();
        // Must be armed before the transport is made, since the constructor does the allocating.
        faults::failNth(faults::Call::HeapAlloc, failingCall);
        {
            TransportPtr transport = makeTransport();
            QVERIFY(transport);
            // Nothing after the failure was attempted.
            QCOMPARE(faults::callCount(faults::Call::HeapAlloc), failingCall);
            State* s = stateOf(transport);
            QVERIFY(!s->complete);

            const auto check = [](const MIDIHDR* headers, int count, int owned) {
                // An owned of -1 means no array at all, 0 an array without buffers; the loop
                // condition keeps a missing array from being read.
                QCOMPARE(headers != nullptr, owned >= 0);
                for (int i = 0; owned >= 0 && i < count; ++i) {
                    const MIDIHDR& h = headers[i];
                    QCOMPARE(h.lpData != nullptr, i < owned);
                    // The length is set before the buffer is allocated, so the header that failed
                    // has a length but no data. With owned at 10, headers 0 to 9 have both, header
                    // 10 the length only, and the rest neither.
                    QCOMPARE(h.dwBufferLength, DWORD(i <= owned ? 4096 : 0));
                }
            };
            check(s->inputHeaders, State::kInputBuffers, inputBuffers);
            check(s->outputHeaders, State::kOutputBuffers, outputBuffers);

            // It refuses rather than use what is missing, even on ports that exist.
            QVERIFY(!transport->openInput(1));
            QVERIFY(!transport->openOutput(1));
            QVERIFY(!transport->openInput(0));
            QVERIFY(!transport->openOutput(0));
            const unsigned char note[] = {0x90, 0x3C, 0x64};
            QVERIFY(!transport->outputData(3, note));
            // The size of the note, 3, is also the length of this message.
            QVERIFY(!transport->outputData(sizeof note, "\xF0\x01\xF7"));
            QCOMPARE(transport->closeInput(), -1);
            QCOMPARE(transport->closeOutput(), -1);
        }
        // The destructor freed exactly what was there.
        QCOMPARE(faults::heapBlocksLive(), live);
    }

    void withoutAccessor()
    {
        TransportPtr transport = makeTransport(nullptr);
        // Nothing is listed without an accessor, though ports can still be opened by number, as
        // the input tests do.
        QCOMPARE(transport->numberOfInputs(), 0);
        QCOMPARE(transport->numberOfOutputs(), 0);
        for (int port : {-1, 0, 1, 2})
            QVERIFY(transport->getInpPortDescriptor(port).isNull());
        QVERIFY(transport->getOutPortDescriptor(1).isNull());
        QVERIFY(transport->valid());
        // The transport starts with the one reference that TransportPtr gives up at the end, so
        // this extra one must be released again or the transport would outlive the test.
        QCOMPARE(transport->AddRef(), 2u);
        QCOMPARE(transport->Release(), 1u);
    }
};

QTEST_GUILESS_MAIN(tst_Construction)
#include "tst_construction.moc"
