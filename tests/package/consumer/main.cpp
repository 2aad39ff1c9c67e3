// Builds against the installed headers and library only, and moves a System Exclusive
// message across the virtual loopback through the exported classes.
#include <ports/MIDIPortAccessor.h>
#include <transport/TMIDIReaderRefConInterface.h>
#include <transport/TMIDITransport.h>
#include <winmidi/TWinMIDI.h>

#include <QByteArray>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

class Collector : public TMIDIReaderRefConInterface
{
public:
    int read(int length, const void* data, bool, bool) override
    {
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

int main()
{
    IMIDIPortAccessor* accessor =
        MIDIPortAccessor(QStringLiteral("tq3"), QStringLiteral("consumer"));
    TMIDITransport& transport = MIDITransportInstance(accessor);
    Collector collector;
    transport.registerMIDIobserver(&collector);

    const QUuid in = accessor->portIdentity(QStringLiteral("Virtual Loopback<[Inp]>"), false);
    const QUuid out = accessor->portIdentity(QStringLiteral("Virtual Loopback<[Out]>"), true);
    if (in.isNull() || out.isNull())
        return 1;
    if (!transport.openInput(transport.getInpDescriptorPort(in)) ||
        !transport.openOutput(transport.getOutDescriptorPort(out)))
        return 2;

    QByteArray message("\xF0\x7D\x01", 3);
    for (int i = 0; i < 10000; ++i)
        message.append(char(i & 0x7F));
    message.append('\xF7');
    if (!transport.outputData(int(message.size()), message.constData()))
        return 3;
    for (int i = 0; i < 1000 && !collector.done; ++i)
        QThread::msleep(10);

    transport.closeInput();
    transport.closeOutput();
    transport.Release();
    accessor->Release();
    std::lock_guard lock(collector.mutex);
    if (collector.received != message)
        return 4;
    std::puts("consumer ok");
    return 0;
}
