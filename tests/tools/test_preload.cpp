// Loaded into tq3midi with LD_PRELOAD by the tests, to act on the virtual backend inside the
// tool's own process through its control API (the tool itself has no test hooks):
// - TQ3_TEST_FAULT="<function>:<nth call>:<MMRESULT>" makes that WinMM call fail, e.g.
//   "midiInOpen:1:4";
// - TQ3_TEST_INJECT="<hex bytes>" puts the bytes on the wire of input 1, as a device would send
//   them, once the tool has opened its output (by then its input is open and started);
// - TQ3_TEST_INJECTED="<file>" creates the file once those bytes have reached the tool's
//   input, so that a test can act on a tool that holds them;
// - TQ3_TEST_RATE="<bytes per second>" paces output 1, as a DIN cable would;
// - TQ3_TEST_SYNTH_RATE="<bytes per second>" paces the synth's port, and with it its replies;
// - TQ3_TEST_CAPTURE="<file>" writes what went out on output 1 to the file when the tool ends;
// - TQ3_TEST_UNPLUG="<name>" takes the ports of that name away, as if the device were unplugged,
//   once the tool has started an input or opened an output;
// - TQ3_TEST_PLUG="<name>" adds a loopback of that name once the tool has read the ports twice
//   (listed, then watched and read them again), and takes it away again once the file that
//   TQ3_TEST_PLUG_GATE names exists (the test creates it once it has seen the tool show the new
//   ports; a count of the tool's reads cannot say that a read has finished);
// - TQ3_TEST_CHURN="<count>:<rounds>" adds that many loopbacks ("Churn 0", ...) in front of the
//   others and takes them away again, for that many rounds, once the tool has read the ports
//   twice, and then creates the file that TQ3_TEST_CHURN_DONE names.

#include "win32api/Win32Api_p.h"
#include <VirtualMidi.h>

#include <QByteArray>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <signal.h>
#include <unistd.h>

namespace {

namespace virt = tq3::virtualmidi;

// Starts a thread of the preload that never takes the tool's signals. It starts before the
// tool's main() blocks SIGINT and SIGTERM for its own signal thread, so it would otherwise be a
// thread where the kernel may deliver them, and the default action would end the tool.
template <class Body> void startDetached(Body body)
{
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    std::thread(std::move(body)).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

[[noreturn]] void refuse(const char* what, const char* value)
{
    std::fprintf(stderr, "test_preload: bad %s \"%s\"\n", what, value);
    std::abort();
}

void armFault(const char* value)
{
    const std::string text(value);
    const auto first = text.find(':');
    const auto second = text.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos)
        refuse("TQ3_TEST_FAULT", value);
    const std::string function = text.substr(0, first);
    const int nth = std::atoi(text.substr(first + 1, second - first - 1).c_str());
    const auto code = static_cast<MMRESULT>(std::atoi(text.substr(second + 1).c_str()));
    if (!virt::failNth(function.c_str(), nth, code))
        refuse("TQ3_TEST_FAULT", value);
}

void injectLater(const char* hex)
{
    const QByteArray bytes = QByteArray::fromHex(hex);
    if (bytes.isEmpty())
        refuse("TQ3_TEST_INJECT", hex);
    virt::watchCalls();
    startDetached([bytes] {
        using namespace std::chrono_literals;
        for (int i = 0; i < 30000; ++i) {
            if (virt::callCount(virt::Function::midiOutOpen) > 0) {
                virt::inject(0, bytes);
                virt::flushInput(0);
                if (const char* marker = std::getenv("TQ3_TEST_INJECTED"))
                    if (FILE* file = std::fopen(marker, "wb"))
                        std::fclose(file);
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
}

// Waits (up to half a minute) until `done` holds.
template <class Done> bool waitFor(Done done)
{
    using namespace std::chrono_literals;
    for (int i = 0; i < 30000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

void unplugLater(const char* name)
{
    const QString ports = QString::fromUtf8(name);
    // Only once the start or the open has returned: taken away during the call, the port would
    // fail to open instead of going away while open. The log holds finished calls only.
    virt::setCallLogLimit(1024);
    startDetached([ports] {
        if (waitFor([] {
                for (const virt::CallRecord& call : virt::callLog())
                    if ((call.function == virt::Function::midiInStart ||
                         call.function == virt::Function::midiOutOpen) &&
                        call.result == 0)
                        return true;
                return false;
            }))
            virt::removePorts(ports);
    });
}

void plugLater(const char* name)
{
    const QString ports = QString::fromUtf8(name);
    virt::watchCalls();
    startDetached([ports] {
        const auto reads = [](int n) {
            return [n] { return virt::callCount(virt::Function::midiOutGetNumDevs) >= n; };
        };
        if (!waitFor(reads(2)))
            return;
        virt::addPorts(virt::PortPair{ports, virt::PortKind::Loopback, true, true});
        const char* gate = std::getenv("TQ3_TEST_PLUG_GATE");
        if (gate && waitFor([gate] { return access(gate, F_OK) == 0; }))
            virt::removePorts(ports);
    });
}

void churnLater(const char* value)
{
    int count = 0, rounds = 0;
    if (std::sscanf(value, "%d:%d", &count, &rounds) != 2 || count <= 0 || rounds <= 0)
        refuse("TQ3_TEST_CHURN", value);
    virt::watchCalls();
    startDetached([count, rounds] {
        if (!waitFor([] { return virt::callCount(virt::Function::midiOutGetNumDevs) >= 2; }))
            return;
        for (int round = 0; round < rounds; ++round) {
            for (int k = 0; k < count; ++k)
                virt::addPorts(virt::PortPair{QStringLiteral("Churn %1").arg(k),
                                              virt::PortKind::Loopback, true, true},
                               0);
            for (int k = 0; k < count; ++k)
                virt::removePorts(QStringLiteral("Churn %1").arg(k));
        }
        if (const char* done = std::getenv("TQ3_TEST_CHURN_DONE"))
            if (FILE* file = std::fopen(done, "wb"))
                std::fclose(file);
    });
}

void writeCapture()
{
    const QByteArray bytes = virt::captured(0);
    if (FILE* file = std::fopen(std::getenv("TQ3_TEST_CAPTURE"), "wb")) {
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), file);
        std::fclose(file);
    }
}

__attribute__((constructor)) void setUp()
{
    if (const char* rate = std::getenv("TQ3_TEST_RATE"))
        if (!virt::setRate(0, std::uint32_t(std::atoi(rate))))
            refuse("TQ3_TEST_RATE", rate);
    if (const char* rate = std::getenv("TQ3_TEST_SYNTH_RATE"))
        if (!virt::setRate(1, std::uint32_t(std::atoi(rate))))
            refuse("TQ3_TEST_SYNTH_RATE", rate);
    if (std::getenv("TQ3_TEST_CAPTURE")) {
        virt::setCapture(0, true);
        // Registered after the backend's own state exists, so it runs before that goes.
        std::atexit(writeCapture);
    }
    if (const char* value = std::getenv("TQ3_TEST_FAULT"))
        armFault(value);
    if (const char* hex = std::getenv("TQ3_TEST_INJECT"))
        injectLater(hex);
    if (const char* name = std::getenv("TQ3_TEST_UNPLUG"))
        unplugLater(name);
    if (const char* name = std::getenv("TQ3_TEST_PLUG"))
        plugLater(name);
    if (const char* churn = std::getenv("TQ3_TEST_CHURN"))
        churnLater(churn);
}

} // namespace
