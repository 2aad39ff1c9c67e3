// A peer on RtMidi's ALSA API, for tq3midi to exchange with inside the test machine
// (scripts/alsa-vm.d/rtmidi). It knows nothing of our library: it sees our ports as any other
// RtMidi program does.
//
//   alsa_rtmidi_peer list
//       prints "in: NAME" and "out: NAME" for every port RtMidi offers
//   alsa_rtmidi_peer send PORT FILE [PIECE GAP_US]
//       sends the MIDI messages of FILE (raw bytes, no running status) to the first output whose
//       name holds PORT, in file order; System Exclusive in calls of PIECE bytes at most
//       (0: whole), GAP_US microseconds apart; fails when RtMidi reports an error
//   alsa_rtmidi_peer receive PORT FILE BYTES SECONDS
//       takes messages from the first input whose name holds PORT (or, with PORT "virtual:NAME",
//       from a port of its own called NAME) until BYTES have come, then writes them to FILE;
//       prints "Waiting for data" once it listens. Fails when SECONDS pass first, when more
//       than BYTES come, or when RtMidi reports an error.
//
// Exit status: 0 done, 1 failed, 2 usage or a file that cannot be read or written.

#include <RtMidi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kClient = "rtmidi-peer";

int usage()
{
    std::fprintf(stderr, "usage: alsa_rtmidi_peer list | send PORT FILE [PIECE GAP_US] | "
                         "receive PORT FILE BYTES SECONDS\n");
    return 2;
}

// The length of the message that `status` begins; 0 for System Exclusive (up to its F7) and
// for a byte that begins none.
std::size_t shortLength(unsigned char status)
{
    switch (status & 0xF0) {
    case 0x80: case 0x90: case 0xA0: case 0xB0: case 0xE0: return 3;
    case 0xC0: case 0xD0: return 2;
    default: break;
    }
    switch (status) {
    case 0xF1: case 0xF3: return 2;
    case 0xF2: return 3;
    case 0xF0: case 0xF7: case 0xF4: case 0xF5: return 0;
    default: return status >= 0xF6 ? 1 : 0;
    }
}

// The file's messages, or false (with the reason said) when it holds anything else.
bool splitMessages(const std::vector<unsigned char>& bytes,
                   std::vector<std::vector<unsigned char>>& messages)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        const unsigned char status = bytes[at];
        std::size_t end = at + shortLength(status);
        if (status == 0xF0) {
            end = at + 1;
            while (end < bytes.size() && bytes[end] < 0x80)
                ++end;
            if (end == bytes.size() || bytes[end] != 0xF7) {
                std::fprintf(stderr, "alsa_rtmidi_peer: unterminated System Exclusive at byte %zu\n", at);
                return false;
            }
            ++end;
        } else if (end == at || end > bytes.size()) {
            std::fprintf(stderr, "alsa_rtmidi_peer: no message begins at byte %zu (0x%02X)\n", at,
                         status);
            return false;
        }
        messages.emplace_back(bytes.begin() + long(at), bytes.begin() + long(end));
        at = end;
    }
    return true;
}

template <class Port> bool openNamed(Port& port, const std::string& part)
{
    for (unsigned i = 0; i < port.getPortCount(); ++i) {
        if (port.getPortName(i).find(part) != std::string::npos) {
            port.openPort(i, kClient);
            return true;
        }
    }
    std::fprintf(stderr, "alsa_rtmidi_peer: RtMidi has no port named like \"%s\"\n", part.c_str());
    return false;
}

int list()
{
    RtMidiIn in(RtMidi::LINUX_ALSA, kClient);
    RtMidiOut out(RtMidi::LINUX_ALSA, kClient);
    for (unsigned i = 0; i < in.getPortCount(); ++i)
        std::printf("in: %s\n", in.getPortName(i).c_str());
    for (unsigned i = 0; i < out.getPortCount(); ++i)
        std::printf("out: %s\n", out.getPortName(i).c_str());
    return 0;
}

std::atomic<bool> rtError{false};

void reportError(RtMidiError::Type, const std::string& text, void*)
{
    std::fprintf(stderr, "alsa_rtmidi_peer: RtMidi: %s\n", text.c_str());
    rtError = true;
}

int send(const std::string& port, const std::string& file, std::size_t piece, long gapUs)
{
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        std::fprintf(stderr, "alsa_rtmidi_peer: cannot read %s\n", file.c_str());
        return 2;
    }
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(stream), {}};
    std::vector<std::vector<unsigned char>> messages;
    if (!splitMessages(bytes, messages))
        return 2;

    RtMidiOut out(RtMidi::LINUX_ALSA, kClient);
    out.setErrorCallback(&reportError, nullptr);
    if (!openNamed(out, port))
        return 1;
    const auto gap = std::chrono::microseconds(gapUs);
    for (const auto& message : messages) {
        const std::size_t step = (message[0] == 0xF0 && piece > 0) ? piece : message.size();
        for (std::size_t at = 0; at < message.size(); at += step) {
            if (at > 0 && gapUs > 0)
                std::this_thread::sleep_for(gap);
            out.sendMessage(message.data() + at, std::min(step, message.size() - at));
        }
    }
    // RtMidi sends directly and drains at once; what the kernel took is on its way. RtMidi
    // reports a refused send through the callback only.
    return rtError ? 1 : 0;
}

struct Received
{
    std::mutex mutex;
    std::vector<unsigned char> bytes;
    std::atomic<std::size_t> count{0};
};

void arrived(double, std::vector<unsigned char>* message, void* data)
{
    auto* received = static_cast<Received*>(data);
    std::lock_guard<std::mutex> lock(received->mutex);
    received->bytes.insert(received->bytes.end(), message->begin(), message->end());
    received->count = received->bytes.size();
}

int receive(const std::string& port, const std::string& file, std::size_t expected, long seconds)
{
    Received received;
    RtMidiIn in(RtMidi::LINUX_ALSA, kClient);
    in.setErrorCallback(&reportError, nullptr);
    in.ignoreTypes(false, false, false);
    in.setCallback(&arrived, &received);
    const std::string virtualPrefix = "virtual:";
    if (port.rfind(virtualPrefix, 0) == 0)
        in.openVirtualPort(port.substr(virtualPrefix.size()));
    else if (!openNamed(in, port))
        return 1;
    std::printf("Waiting for data\n");
    std::fflush(stdout);

    // Bounded: SECONDS at most, in steps of 10 ms.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (received.count < expected && !rtError && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A moment more, so that bytes past the expected ones are seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    in.closePort();

    std::lock_guard<std::mutex> lock(received.mutex);
    const std::size_t got = received.bytes.size();
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<const char*>(received.bytes.data()), std::streamsize(got));
    stream.close();
    if (!stream) {
        std::fprintf(stderr, "alsa_rtmidi_peer: cannot write %s\n", file.c_str());
        return 2;
    }
    std::printf("received %zu of %zu bytes\n", got, expected);
    return (got == expected && !rtError) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 1 && args[0] == "list")
            return list();
        if ((args.size() == 3 || args.size() == 5) && args[0] == "send")
            return send(args[1], args[2], args.size() == 5 ? std::stoul(args[3]) : 0,
                        args.size() == 5 ? std::stol(args[4]) : 0);
        if (args.size() == 5 && args[0] == "receive")
            return receive(args[1], args[2], std::stoul(args[3]), std::stol(args[4]));
    } catch (const RtMidiError& e) {
        std::fprintf(stderr, "alsa_rtmidi_peer: RtMidi: %s\n", e.getMessage().c_str());
        return 1;
    } catch (const std::exception&) {
        return usage();
    }
    return usage();
}
