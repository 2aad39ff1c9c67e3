// Opening and closing devices, failures while opening, and the end of a transport.

#include "WinMIDITestSupport.h"

#include "platform/win32/Win32Faults_p.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using State = TWinMIDIDeviceState;
using vm::Function;

namespace {

// The calls in `log` with `name`, counted.
int countOf(const QStringList& log, const char* name)
{
    return int(log.count(QString::fromLatin1(name)));
}

// Gives -1 when the call is not in the log. That is less than any real index, so an order check
// such as a < b also needs a check that a was found.
int indexOf(const QStringList& log, const char* name, int from = 0)
{
    return int(log.indexOf(QString::fromLatin1(name), from));
}

} // namespace

class tst_OpenClose : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(vm::reset());
        tq3::faults::reset();
    }

    // A port number of zero or less opens nothing. It asks for the handle of the input that is
    // already open, and gets null when there is none.
    void openInputWithoutPortNumber()
    {
        TransportPtr transport = makeTransport();
        QVERIFY(!transport->openInput(0));
        QVERIFY(!transport->openInput(-3));
        void* handle = transport->openInput(kLoopbackPort);
        QVERIFY(handle);
        vm::clearCallLog();
        QCOMPARE(transport->openInput(0), handle);
        QCOMPARE(transport->openInput(-1), handle);
        QVERIFY(loggedCalls().isEmpty()); // nothing opened, nothing closed
        QVERIFY(vm::isInputOpen(kLoopbackId));
    }

    void openOutputWithoutPortNumber()
    {
        TransportPtr transport = makeTransport();
        QVERIFY(!transport->openOutput(-1));
        void* handle = transport->openOutput(kLoopbackPort);
        QVERIFY(handle);

        // Answers while another thread holds the device mutex: it does not take it.
        State* s = stateOf(transport);
        // Two one-shot signals: "locked" tells this thread that the mutex is really held, and
        // "done" lets the holder give it up. Without the first, the calls below could run before
        // the lock is taken and prove nothing.
        std::promise<void> locked, done;
        std::thread holder([&] {
            std::lock_guard lock(s->deviceMutex);
            locked.set_value();
            done.get_future().wait();
        });
        locked.get_future().wait();
        vm::clearCallLog();
        QCOMPARE(transport->openOutput(-1), handle);
        QCOMPARE(transport->openOutput(0), handle);
        // Only now is the mutex released, so an openOutput that waited for it above would never
        // have returned.
        done.set_value();
        holder.join();
        QVERIFY(loggedCalls().isEmpty());
    }

    void closeTwice_data()
    {
        QTest::addColumn<bool>("output");
        QTest::newRow("input") << false;
        QTest::newRow("output") << true;
    }

    // Closing returns 0 when it closed a device and -1 when none was open, both before the first
    // open and after a close. The second close must not reach the device at all.
    void closeTwice()
    {
        QFETCH(bool, output);
        TransportPtr transport = makeTransport();
        QCOMPARE(output ? transport->closeOutput() : transport->closeInput(), -1);
        QVERIFY(output ? transport->openOutput(kLoopbackPort)
                       : transport->openInput(kLoopbackPort));
        QCOMPARE(output ? transport->closeOutput() : transport->closeInput(), 0);
        vm::clearCallLog();
        QCOMPARE(output ? transport->closeOutput() : transport->closeInput(), -1);
        QVERIFY(loggedCalls().isEmpty());
        QVERIFY(!vm::isInputOpen(kLoopbackId));
        QVERIFY(!vm::isOutputOpen(kLoopbackId));
        QVERIFY(!TWinMIDITestAccess::hasPushThread(transport.get()));
    }

    void openInputFails_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<int>("nth");
        QTest::addColumn<int>("prepared"); // headers prepared before the failure
        QTest::addColumn<bool>("opened");  // whether the device had to be closed again
        QTest::newRow("midiInOpen") << "midiInOpen" << 1 << 0 << false;
        // The 11th call fails, which is the one for header 10 as headers count from 0. Each header
        // is prepared and then added, so 11 were prepared by then, the failing one included.
        QTest::newRow("midiInAddBuffer at header 10") << "midiInAddBuffer" << 11 << 11 << true;
        QTest::newRow("midiInAddBuffer at header 0") << "midiInAddBuffer" << 1 << 1 << true;
        // All 64 headers are prepared and queued before the start, so this failure has the most to
        // undo.
        QTest::newRow("midiInStart") << "midiInStart" << 1 << 64 << true;
    }

    void openInputFails()
    {
        QFETCH(QString, function);
        QFETCH(int, nth);
        QFETCH(int, prepared);
        QFETCH(bool, opened);

        RecordingObserver collector;
        TransportPtr transport = makeTransport();
        transport->registerMIDIobserver(&collector);
        vm::clearCallLog();
        QVERIFY(vm::failNth(function.toLatin1().constData(), nth, MMSYSERR_NOMEM));
        QVERIFY(!transport->openInput(kLoopbackPort));

        const QStringList log = loggedCalls();
        QCOMPARE(countOf(log, "midiInOpen"), 1);
        QCOMPARE(countOf(log, "midiInPrepareHeader"), prepared);
        // The failed call is in the log too, so both counts match: for header 10, 11 prepared and
        // 11 tried.
        QCOMPARE(countOf(log, "midiInAddBuffer"), prepared);
        if (opened) {
            // Undone in full: stopped, reset, every header unprepared, closed, in that order.
            const int stop = indexOf(log, "midiInStop");
            const int reset = indexOf(log, "midiInReset");
            const int close = indexOf(log, "midiInClose");
            // Strictly above 0, since midiInOpen comes before it in the log; a missing midiInStop
            // would give -1.
            QVERIFY(stop > 0 && stop < reset && reset < close);
            // All 64, even when just one or 11 were prepared: the clean-up goes through the whole
            // set of headers.
            QCOMPARE(countOf(log, "midiInUnprepareHeader"), 64);
            // WinMM refuses to unprepare a header that is still queued, and midiInReset is what
            // hands the queued ones back.
            QVERIFY(indexOf(log, "midiInUnprepareHeader") > reset);
            QCOMPARE(close, int(log.size()) - 1);
        } else {
            QCOMPARE(log, QStringList{"midiInOpen"});
        }
        QVERIFY(!TWinMIDITestAccess::hasPushThread(transport.get()));
        State* s = stateOf(transport);
        QVERIFY(!s->inputHandle.load());
        QVERIFY(!s->inputClosing.load());
        QVERIFY(!vm::isInputOpen(kLoopbackId));
        QVERIFY(!transport->openInput(0));
        QCOMPARE(transport->closeInput(), -1);

        // The next open works as if nothing had happened.
        QVERIFY(transport->openInput(kLoopbackPort));
        QVERIFY(vm::inject(kLoopbackId, bytes({0x90, 0x3C, 0x64})));
        QTRY_COMPARE(collector.count(), 1);
        // A short message arrives as the four bytes of the device's word, so a three-byte note
        // ends in an added zero.
        QCOMPARE(collector.at(0), bytes({0x90, 0x3C, 0x64, 0x00}));
    }

    void openOutputFails()
    {
        TransportPtr transport = makeTransport();
        // The armed failure is used up by the first open. Port 0 then asks for an open output and
        // finds none, and the last open succeeds.
        vm::failNth(Function::midiOutOpen, 1, MMSYSERR_ALLOCATED);
        QVERIFY(!transport->openOutput(kLoopbackPort));
        QVERIFY(!transport->openOutput(0));
        QCOMPARE(transport->closeOutput(), -1);
        QVERIFY(transport->openOutput(kLoopbackPort));
    }

    // midiInStop and midiInReset give back every queued buffer, one of them holding the start of
    // a System Exclusive message: none of that reaches the ring.
    void buffersReturnedByCloseWriteNothing()
    {
        RecordingObserver collector;
        TransportPtr transport = makeTransport();
        transport->registerMIDIobserver(&collector);
        QVERIFY(transport->openInput(kLoopbackPort));
        QVERIFY(vm::inject(kLoopbackId, sysexMessage(100).left(60)));
        QVERIFY(vm::flushInput(kLoopbackId));
        vm::clearCallLog();

        QCOMPARE(transport->closeInput(), 0);
        const QStringList log = loggedCalls();
        QVERIFY(indexOf(log, "midiInStop") >= 0);
        QVERIFY(indexOf(log, "midiInReset") > indexOf(log, "midiInStop"));
        State* s = stateOf(transport);
        QCOMPARE(s->records.ring().avail(), 0);
        QVERIFY(!s->inputHandle.load());
        QVERIFY(!s->inputClosing.load());
        QCOMPARE(transport->lostInputRecords(), 0ul);
        QCOMPARE(collector.count(), 0);
        // The headers are back with the transport, unprepared.
        for (int i = 0; i < State::kInputBuffers; ++i)
            QCOMPARE(s->inputHeaders[i].dwFlags & (MHDR_PREPARED | MHDR_INQUEUE), DWORD(0));
    }

    // A user switching ports: the old device is closed, with every buffer it held, before the
    // new one is opened.
    void openingAnOpenDirectionSwitches_data()
    {
        QTest::addColumn<bool>("output");
        QTest::newRow("input") << false;
        QTest::newRow("output") << true;
    }

    void openingAnOpenDirectionSwitches()
    {
        QFETCH(bool, output);
        RecordingObserver collector;
        TransportPtr transport = makeTransport();
        transport->registerMIDIobserver(&collector);
        const auto open = [&](int port) {
            return output ? transport->openOutput(port) : transport->openInput(port);
        };
        void* first = open(kLoopbackPort);
        QVERIFY(first);
        vm::clearCallLog();
        void* second = open(kSynthPort);
        QVERIFY(second);
        // Compared while the transport lives: the second call must return a new handle and not the
        // one of the port it left.
        QVERIFY(second != first);

        const QStringList log = loggedCalls();
        const char* closeName = output ? "midiOutClose" : "midiInClose";
        const char* openName = output ? "midiOutOpen" : "midiInOpen";
        QVERIFY(indexOf(log, closeName) >= 0);
        // With the log cleared after the first open, both names belong to the switch. The close
        // must come first.
        QVERIFY(indexOf(log, closeName) < indexOf(log, openName));
        if (output) {
            QVERIFY(!vm::isOutputOpen(kLoopbackId));
            QVERIFY(vm::isOutputOpen(kSynthId));
            QVERIFY(transport->outputData(3, "\x90\x3C\x64"));
        } else {
            QVERIFY(!vm::isInputOpen(kLoopbackId));
            QVERIFY(vm::isInputOpen(kSynthId));
            // Every buffer that the new device got had been unprepared by the old one first.
            const auto adds = loggedCalls(Function::midiInAddBuffer);
            // The full set is queued again for the new device, and none of the first open's calls
            // are in this count.
            QCOMPARE(adds.size(), 64);
            QVERIFY(vm::inject(kSynthId, bytes({0x80, 0x3C, 0x00})));
            QTRY_COMPARE(collector.count(), 1);
            QVERIFY(TWinMIDITestAccess::hasPushThread(transport.get()));
        }
    }

    void destructionWithBothDirectionsOpen()
    {
        const long live = tq3::faults::heapBlocksLive();
        RecordingObserver collector;
        TransportPtr transport = makeTransport();
        transport->registerMIDIobserver(&collector);
        QVERIFY(transport->openInput(kLoopbackPort));
        QVERIFY(transport->openOutput(kLoopbackPort));
        QVERIFY(transport->outputData(3, "\x90\x3C\x64"));
        QTRY_COMPARE(collector.count(), 1);
        vm::clearCallLog();

        transport.reset();
        const QStringList log = loggedCalls();
        // The input first (its push thread ends with it), then the output, then the buffers. The
        // note went out, so nothing is reset (on Windows a reset turns every controller off).
        QVERIFY(indexOf(log, "midiInStop") >= 0);
        QVERIFY(indexOf(log, "midiInStop") < indexOf(log, "midiInClose"));
        QVERIFY(indexOf(log, "midiInClose") < indexOf(log, "midiOutClose"));
        QCOMPARE(countOf(log, "midiOutReset"), 0);
        QCOMPARE(countOf(log, "midiOutUnprepareHeader"), State::kOutputBuffers);
        QVERIFY(!vm::isInputOpen(kLoopbackId));
        QVERIFY(!vm::isOutputOpen(kLoopbackId));
        QCOMPARE(tq3::faults::heapBlocksLive(), live);
    }

    // A device that will not close (a driver after a surprise removal answers the reset with
    // MMSYSERR_NODRIVER, and then the close fails while buffers are queued) is asked again, and
    // then given up: the transport says so, and leaves the device its headers, their buffers
    // and the callback's target, which it may go on using after the transport has gone.
    void inputThatWillNotClose_data()
    {
        QTest::addColumn<QString>("refusing");
        QTest::addColumn<uint>("code");
        QTest::newRow("close refused") << "midiInClose" << uint(MMSYSERR_ERROR);
        QTest::newRow("reset refused, buffers still queued") << "midiInReset" << uint(MMSYSERR_NODRIVER);
    }

    void inputThatWillNotClose()
    {
        QFETCH(QString, refusing);
        QFETCH(uint, code);
        const long live = tq3::faults::heapBlocksLive();
        RecordingObserver collector;
        TransportPtr transport = makeTransport();
        transport->registerMIDIobserver(&collector);
        State* s = stateOf(transport);
        const auto handle = static_cast<HMIDIIN>(transport->openInput(kLoopbackPort));
        QVERIFY(handle);
        MIDIHDR* given = s->inputHeaders;
        for (int n = 1; n <= 5; ++n)
            vm::failNth(refusing.toLatin1().constData(), n, code);
        vm::clearCallLog();
        QCOMPARE(transport->closeInput(), 1);
        QCOMPARE(loggedCalls(Function::midiInClose).size(), 5);
        QVERIFY(vm::isInputOpen(kLoopbackId));
        QVERIFY(!transport->openInput(0));

        // The next open gets a fresh set, and works.
        QVERIFY(transport->openInput(kSynthPort));
        QVERIFY(s->inputHeaders != given);
        for (const vm::CallRecord& r : loggedCalls(Function::midiInAddBuffer))
            QVERIFY(r.header < given || r.header >= given + State::kInputBuffers);
        QVERIFY(vm::inject(kSynthId, bytes({0x90, 0x3C, 0x64})));
        QTRY_COMPARE(collector.count(), 1);

        transport.reset();
        // What the device kept is still there: the array and its 64 buffers.
        QCOMPARE(tq3::faults::heapBlocksLive() - live, 65);
        // The device comes back to life after all and calls back into what it was given.
        QCOMPARE(midiInStart(handle), MMSYSERR_NOERROR);
        QVERIFY(vm::inject(kLoopbackId, bytes({0x90, 0x3C, 0x64}) + sysexMessage(100)));
        QVERIFY(vm::flushInput(kLoopbackId));
        QCOMPARE(midiInReset(handle), MMSYSERR_NOERROR);
        for (int i = 0; i < State::kInputBuffers; ++i)
            QCOMPARE(midiInUnprepareHeader(handle, &given[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        QCOMPARE(midiInClose(handle), MMSYSERR_NOERROR);
        QCOMPARE(collector.count(), 1); // nothing of that reached an observer
    }

    void outputThatWillNotClose()
    {
        const long live = tq3::faults::heapBlocksLive();
        TransportPtr transport = makeTransport();
        State* s = stateOf(transport);
        const auto handle = static_cast<HMIDIOUT>(transport->openOutput(kLoopbackPort));
        QVERIFY(handle);
        const QByteArray message = sysexMessage(20);
        QVERIFY(transport->outputData(int(message.size()), message.constData()));
        QTRY_VERIFY(outputIdle(s));
        MIDIHDR* given = s->outputHeaders;
        for (int n = 1; n <= 5; ++n)
            vm::failNth(Function::midiOutClose, n, MMSYSERR_ERROR);
        QCOMPARE(transport->closeOutput(), 1);
        QVERIFY(!transport->openOutput(0));
        QVERIFY(transport->openOutput(kSynthPort));
        QVERIFY(s->outputHeaders != given);
        QVERIFY(transport->outputData(int(message.size()), message.constData()));
        QTRY_VERIFY(outputIdle(s));

        transport.reset();
        // The array and its buffers.
        QCOMPARE(tq3::faults::heapBlocksLive() - live, 1 + State::kOutputBuffers);
        // A late MOM_DONE sets the event the device was given, which is still there.
        QCOMPARE(midiOutPrepareHeader(handle, &given[0], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        QCOMPARE(midiOutLongMsg(handle, &given[0], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        QTRY_VERIFY(std::atomic_ref<DWORD>(given[0].dwFlags).load() & MHDR_DONE);
        QCOMPARE(midiOutUnprepareHeader(handle, &given[0], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        QCOMPARE(midiOutClose(handle), MMSYSERR_NOERROR);
    }

    // Closing an output whose messages have all gone out closes it directly: a reset would
    // turn off the notes (and, on Windows, the controllers) of the synth being left. A device
    // that says it is still playing is asked again, and only reset after a while.
    void closeResetsOnlyWhatIsStillQueued_data()
    {
        QTest::addColumn<int>("stillPlaying"); // closes answered MIDIERR_STILLPLAYING
        QTest::addColumn<int>("resets");
        QTest::newRow("closes at once") << 0 << 0;
        QTest::newRow("still playing once") << 1 << 0;
        QTest::newRow("still playing twice") << 2 << 1;
    }

    void closeResetsOnlyWhatIsStillQueued()
    {
        QFETCH(int, stillPlaying);
        QFETCH(int, resets);
        QVERIFY(vm::setCapture(kLoopbackId, true));
        TransportPtr transport = makeTransport();
        QVERIFY(transport->openOutput(kLoopbackPort));
        const QByteArray sent = bytes({0x90, 0x3C, 0x64, 0xB0, 0x40, 0x7F}) + sysexMessage(10);
        QVERIFY(transport->outputData(3, sent.constData()));
        QVERIFY(transport->outputData(3, sent.constData() + 3));
        QVERIFY(transport->outputData(int(sent.size() - 6), sent.constData() + 6));
        for (int n = 1; n <= stillPlaying; ++n)
            vm::failNth(Function::midiOutClose, n, MIDIERR_STILLPLAYING);
        vm::clearCallLog();
        QCOMPARE(transport->closeOutput(), 0);
        QCOMPARE(loggedCalls(Function::midiOutClose).size(), stillPlaying + 1);
        QCOMPARE(loggedCalls(Function::midiOutReset).size(), resets);
        QVERIFY(!vm::isOutputOpen(kLoopbackId));
        // The note sounds on: no Note Off came from the close (unless it had to reset).
        if (resets == 0)
            QCOMPARE(vm::captured(kLoopbackId), sent);
    }

    void releaseWhileInputFlows()
    {
        std::atomic<bool> stop{false};
        RecordingObserver collector;
        TransportPtr transport = makeTransport();
        transport->registerMIDIobserver(&collector);
        QVERIFY(transport->openInput(kLoopbackPort));
        std::thread feeder([&] {
            // The last part is cut off after 20 of 30 bytes, so the next round's 0x90 arrives in
            // the middle of an unfinished System Exclusive message.
            const QByteArray burst =
                bytes({0x90, 0x3C, 0x64}) + sysexMessage(5000) + sysexMessage(30).left(20);
            while (!stop.load())
                vm::inject(kLoopbackId, burst);
        });
        QTRY_VERIFY(collector.count() > 100);
        // The feeder is stopped only after this, so input keeps coming during the whole close and
        // beyond it.
        transport.reset();
        stop.store(true);
        feeder.join();
        QVERIFY(!vm::isInputOpen(kLoopbackId));
    }

    // An observer answers every message on the push thread while another thread closes and
    // reopens the input over and over: neither side may hang.
    void closeWhileAnObserverAnswers()
    {
        RecordingObserver collector;
        std::atomic<int> answered{0};
        TransportPtr transport = makeTransport();
        TWinMIDI* t = transport.get();
        // Set before the observer is registered and the input opened, because from then on the
        // push thread may call it.
        collector.hook = [&](const QByteArray& message) {
            const unsigned char answer[] = {0xB0, 0x07, static_cast<unsigned char>(message[1])};
            if (t->outputData(3, answer))
                answered.fetch_add(1);
            // Short messages are four bytes here, so only the 600-byte dump gets past this and is
            // sent back whole.
            if (message.size() > 4) // and a long one now and then
                t->outputData(int(message.size()), message.constData());
            // This runs on the push thread, which a close has to bring to an end. Waiting here for
            // a lock that the closing thread holds meanwhile would leave each waiting for the
            // other.
            t->openInput(0); // asking which input is open must not hang either
        };
        transport->registerMIDIobserver(&collector);
        // Answers go to the synth, which does not echo them back.
        QVERIFY(transport->openOutput(kSynthPort));
        QVERIFY(transport->openInput(kLoopbackPort));

        std::atomic<bool> stop{false};
        std::thread feeder([&] {
            const QByteArray burst =
                bytes({0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00}) + sysexMessage(600);
            while (!stop.load()) {
                vm::inject(kLoopbackId, burst);
                vm::flushInput(kLoopbackId); // steady, not a backlog
            }
        });
        auto cycles = std::async(std::launch::async, [&] {
            int reopened = 0;
            for (int i = 0; i < 300; ++i) {
                // Each close comes while messages are being answered.
                const int heard = collector.count();
                // Waits for at least one new message, so that the close meets a busy observer. The
                // limit of 10 seconds keeps a silent input from blocking the loop for good.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (collector.count() == heard && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                if (t->closeInput() == 0 && t->openInput(kLoopbackPort))
                    ++reopened;
            }
            return reopened;
        });
        const bool finished =
            cycles.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        // Ends the program instead of failing the test: the future from std::async waits for its
        // thread when destroyed, so returning from here would hang as well.
        if (!finished)
            qFatal("closing the input hung while an observer was sending");
        // The feeder is joined before the comparisons, since a failing one returns at once and
        // would destroy a thread that is still running.
        stop.store(true);
        feeder.join();
        QCOMPARE(cycles.get(), 300);
        // On average at least one answer for each of the 300 cycles, which shows that the closes
        // did come amid sending.
        QVERIFY(answered.load() >= 300);

        // Still alive after all that.
        const int before = collector.count();
        QVERIFY(vm::inject(kLoopbackId, bytes({0x90, 0x40, 0x40})));
        QTRY_VERIFY(collector.count() > before);
    }
};

QTEST_GUILESS_MAIN(tst_OpenClose)
#include "tst_openclose.moc"
