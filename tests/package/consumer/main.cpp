// Builds against the installed headers and library only, and moves a System Exclusive
// message across the virtual loopback through the exported classes, while the application has
// functions of its own named like the Win32 and WinMM calls (app_functions.cpp).
#include <ports/MIDIPortAccessor.h>
#include <transport/TMIDIPortInfo.h>
#include <transport/TMIDIReaderRefConInterface.h>
#include <transport/TMIDITransport.h>
#include <winmidi/MIDIBackend.h>
#include <winmidi/TWinMIDI.h>

#include <QByteArray>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

// Exits 0 only when all stages pass, and otherwise with the code of the stage that failed. main()
// checks the name-clash units and the backend first, then registers a Collector, opens both ends
// of the loopback, sends one long message and polls for its arrival. The Collector is shared with
// whichever thread delivers the data: its mutex guards the bytes, and its atomic flag lets main()
// wait without taking the lock.
class Collector : public TMIDIReaderRefConInterface
{
public:
    int read(int length, const void* data, bool, bool) override
    {
        // The bytes are replaced, not appended, so the message must arrive in one call. The flag
        // is set after them.
        std::lock_guard lock(mutex);
        received = QByteArray(static_cast<const char*>(data), length);
        done = true;
        return length;
    }
    std::mutex mutex;
    QByteArray received;
    std::atomic<bool> done{false};
};

} // namespace

extern std::atomic<int> appFunctionCalls;
bool oleStringRoundTrip();
int besideBefore();
int besideAfter();

int main()
{
    if (besideBefore() != 0 || besideAfter() != 0)
        return 10;
    // The ctest environment names the virtual backend; nothing else would offer its ports.
    if (tq3::midiBackendName() != QStringLiteral("virtual") || !tq3::midiBackendError().isEmpty())
        return 11;
    IMIDIPortAccessor* accessor =
        MIDIPortAccessor(QStringLiteral("tq3"), QStringLiteral("consumer"));
    TMIDITransport& transport = MIDITransportInstance(accessor);
    Collector collector;
    transport.registerMIDIobserver(&collector);

    const QUuid in = accessor->portIdentity(QStringLiteral("Virtual Loopback<[Inp]>"), false);
    const QUuid out = accessor->portIdentity(QStringLiteral("Virtual Loopback<[Out]>"), true);
    if (in.isNull() || out.isNull())
        return 1;
    TMIDIPortInfoList inputs{0, nullptr};
    TMIDITransport::MIDIPorts(accessor, false, &inputs);
    if (inputs.count != 2)
        return 12;
    // Each name is freed before the array that holds its pointer.
    for (int i = 0; i < inputs.count; ++i)
        tq3::win::CoTaskMemFree(inputs.ports[i].name);
    tq3::win::CoTaskMemFree(inputs.ports);
    if (!oleStringRoundTrip())
        return 13;
    if (!transport.openInput(transport.getInpDescriptorPort(in)) ||
        !transport.openOutput(transport.getOutDescriptorPort(out)))
        return 2;

    // The body cycles through 0 to 127, so no data byte has its top bit set. The total is 3 +
    // 10000 + 1 = 10004 bytes.
    QByteArray message("\xF0\x7D\x01", 3);
    for (int i = 0; i < 10000; ++i)
        message.append(char(i & 0x7F));
    message.append('\xF7');
    if (!transport.outputData(int(message.size()), message.constData()))
        return 3;
    // Waits about 10 seconds at most; a timeout ends as code 4 below.
    for (int i = 0; i < 1000 && !collector.done; ++i)
        QThread::msleep(10);

    transport.closeInput();
    transport.closeOutput();
    transport.Release();
    accessor->Release();
    std::lock_guard lock(collector.mutex);
    if (collector.received != message)
        return 4;
    // Checked last, so that closing and releasing are covered too.
    if (appFunctionCalls != 0) {
        std::printf("the library called %d of the application's functions\n",
                    appFunctionCalls.load());
        return 5;
    }
    std::puts("consumer ok");
    return 0;
}
