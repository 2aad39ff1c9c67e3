/*
 * Drives the transport being measured: OurPorts opens it by device name and sends through it,
 * while its Probe receives, timestamps and counts what comes back. A short message carries a
 * number that leads back to its send time; a System Exclusive message is checked against the
 * expected length and bytes. The OurPorts objects share one accessor, made at first use and kept
 * until releaseAccessor().
 */
#include "compare/Ours.h"

#include "compare/Messages.h"

#include "VirtualMidi.h"
#include "ports/MIDIPortAccessor.h"
#include "winmidi/TWinMIDI.h"

namespace tq3bench {

int Probe::read(int length, const void* data, bool, bool)
{
    // Taken before the message is looked at, so that checking it does not count as latency.
    const std::int64_t now = nowNs();
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (length > 0 && bytes[0] == 0xF0) {
        const bool ok = looksWhole(bytes, length, m_expected.load(std::memory_order_relaxed));
        (ok ? whole : broken).fetch_add(1, std::memory_order_relaxed);
    } else if (length > 0) {
        const long n = shorts.load(std::memory_order_relaxed);
        if (m_samples && n < m_capacity && length >= 3) {
            // Undoes note(): number 300 travels as 2 and 44, and 2 * 128 + 44 is 300 again.
            const int number = ((bytes[1] & 0x7F) << 7) | (bytes[2] & 0x7F);
            m_samples[n] = now - m_sentAt[number].load(std::memory_order_acquire);
        }
        shorts.store(n + 1, std::memory_order_relaxed);
    }
    lastAt.store(now, std::memory_order_release);
    // Comes last, so that a sender woken by the gate finds the counters and the sample already
    // written.
    gate.arrived();
    return length;
}

void Probe::recordInto(std::int64_t* samples, long capacity)
{
    m_samples = samples;
    m_capacity = capacity;
}

void Probe::clear()
{
    recordInto(nullptr, 0);
    shorts.store(0);
    whole.store(0);
    broken.store(0);
    lastAt.store(0);
    gate.reset();
}

namespace {
IMIDIPortAccessor* g_accessor = nullptr;
}

IMIDIPortAccessor* accessor()
{
    if (!g_accessor)
        g_accessor =
            MIDIPortAccessor(QStringLiteral("tq3-transport.bench"), QStringLiteral("compare"));
    return g_accessor;
}

void releaseAccessor()
{
    if (g_accessor)
        g_accessor->Release();
    g_accessor = nullptr;
}

OurPorts::OurPorts(const QString& inputName, const QString& outputName)
{
    IMIDIPortAccessor* ports = accessor();
    m_midi = &MIDITransportInstance(ports);
    m_midi->registerMIDIobserver(&probe);
    if (!inputName.isEmpty()) {
        const int in = m_midi->getInpDescriptorPort(
            ports->portIdentity(inputName + QStringLiteral("<[Inp]>"), false));
        if (in <= 0 || !m_midi->openInput(in))
            m_why = QStringLiteral("cannot open the input \"%1\"").arg(inputName);
    }
    // A failed input skips this, so why() keeps the first reason.
    if (!outputName.isEmpty() && ok()) {
        const int out = m_midi->getOutDescriptorPort(
            ports->portIdentity(outputName + QStringLiteral("<[Out]>"), true));
        if (out <= 0 || !m_midi->openOutput(out))
            m_why = QStringLiteral("cannot open the output \"%1\"").arg(outputName);
    }
}

OurPorts::~OurPorts()
{
    m_midi->Release(); // closes both ports
}

bool OurPorts::send(const void* bytes, int length)
{
    return m_midi->outputData(length, bytes);
}

unsigned long OurPorts::lost() const
{
    return static_cast<TWinMIDI*>(m_midi)->lostInputRecords();
}

} // namespace tq3bench
