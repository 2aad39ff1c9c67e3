// An example of the WinMM functions alone: find the loopback pair by name, open both ends, and
// move a 100 KiB System Exclusive message and 10,000 short messages across, every byte checked.

#include "win32api/Extensions_p.h"
#include "win32api/Win32Api_p.h"

#include <QByteArray>
#include <QString>
#include <QTest>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The header calls take the size of the structure as an argument, so it is named once.
constexpr UINT kHdr = sizeof(MIDIHDR);
constexpr int kSysexSize = 100 * 1024;
constexpr int kShortCount = 10000;
constexpr DWORD kBufferSize = 4096;
// No input buffer is queued again after it comes back, so the count must cover the message: 102400
// bytes are exactly 25 buffers of 4096, which leaves seven spare.
constexpr int kInBuffers = 32; // 128 KiB: room for the whole message
constexpr int kOutBuffers = 4;

// What the input callback collects. The callback runs on a thread of the layer.
struct Received
{
    // Held by the callback for each event and by the test for each read, as the two run on
    // different threads.
    std::mutex mutex;
    QByteArray sysex;
    std::vector<DWORD> shorts;
    int errors = 0;
};

// The instance value is the Received address given to midiInOpen, so that object must outlive the
// open input. Open and close notices match no branch and are ignored.
void inputCallback(HMIDIIN, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR)
{
    auto* r = reinterpret_cast<Received*>(instance);
    std::lock_guard lock(r->mutex);
    if (msg == MIM_DATA) {
        r->shorts.push_back(DWORD(p1));
    } else if (msg == MIM_LONGDATA) {
        const auto* h = reinterpret_cast<const MIDIHDR*>(p1);
        // Only dwBytesRecorded bytes are valid; a buffer that comes back unfilled from midiInReset
        // adds nothing.
        r->sysex.append(h->lpData, h->dwBytesRecorded);
    } else if (msg == MIM_ERROR || msg == MIM_LONGERROR) {
        ++r->errors;
    }
}

// The layer can change dwFlags while the test polls it, so a plain read in the wait loop would be
// a data race. The const_cast only satisfies std::atomic_ref; nothing is written.
DWORD flags(const MIDIHDR& h)
{
    return std::atomic_ref<DWORD>(const_cast<DWORD&>(h.dwFlags)).load();
}

int deviceNamed(bool output, const QString& name)
{
    const UINT n = output ? midiOutGetNumDevs() : midiInGetNumDevs();
    for (UINT i = 0; i < n; ++i) {
        MIDIINCAPSW ic{};
        MIDIOUTCAPSW oc{};
        const MMRESULT r =
            output ? midiOutGetDevCapsW(i, &oc, sizeof oc) : midiInGetDevCapsW(i, &ic, sizeof ic);
        const WCHAR* pname = output ? oc.szPname : ic.szPname;
        if (r == MMSYSERR_NOERROR && QString::fromUtf16(pname) == name)
            return int(i);
    }
    return -1;
}

// Even indexes give a note on, odd ones a note off. The last byte stays in 1..127, since a note on
// with velocity 0 would mean note off. For i = 1000 the bytes are 0x98, 0x68 and 0x08, packed as
// 0x086898. No two of the 10,000 values are equal, so a swapped message shows.
DWORD shortMessage(int i)
{
    const DWORD status = (i % 2 ? 0x80u : 0x90u) | DWORD(i % 16);
    return status | DWORD(i % 128) << 8 | DWORD((i / 128) % 127 + 1) << 16;
}

} // namespace

class tst_LoopbackExample : public QObject
{
    Q_OBJECT

private slots:
    void moveEveryByte();
};

void tst_LoopbackExample::moveEveryByte()
{
    const int inDev = deviceNamed(false, QStringLiteral("Virtual Loopback"));
    const int outDev = deviceNamed(true, QStringLiteral("Virtual Loopback"));
    QVERIFY(inDev >= 0 && outDev >= 0);

    Received received;
    HMIDIIN in = nullptr;
    HMIDIOUT out = nullptr;
    QCOMPARE(midiInOpen(&in, UINT(inDev), reinterpret_cast<DWORD_PTR>(&inputCallback),
                        reinterpret_cast<DWORD_PTR>(&received), CALLBACK_FUNCTION),
             MMSYSERR_NOERROR);
    QCOMPARE(midiOutOpen(&out, UINT(outDev), 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);

    std::vector<std::vector<char>> inData(kInBuffers, std::vector<char>(kBufferSize));
    std::vector<MIDIHDR> inHeaders(kInBuffers);
    for (int i = 0; i < kInBuffers; ++i) {
        inHeaders[i] = MIDIHDR{};
        inHeaders[i].lpData = inData[i].data();
        inHeaders[i].dwBufferLength = kBufferSize;
        QCOMPARE(midiInPrepareHeader(in, &inHeaders[i], kHdr), MMSYSERR_NOERROR);
        QCOMPARE(midiInAddBuffer(in, &inHeaders[i], kHdr), MMSYSERR_NOERROR);
    }
    // Started only after the buffers are queued, so the long message never arrives without room.
    QCOMPARE(midiInStart(in), MMSYSERR_NOERROR);

    // The message: F0, a non-commercial ID, a counting pattern of data bytes, F7; sent in
    // pieces of one output buffer each, reusing a buffer once it is done.
    QByteArray sysex(kSysexSize, Qt::Uninitialized);
    sysex[0] = char(0xF0);
    sysex[1] = char(0x7D);
    // The mask keeps data below 0x80; a higher byte would be read as a status and cut the message.
    // The i / 256 term shifts the pattern by 16 from one 4096-byte piece to the next, so swapped
    // neighbours show.
    for (int i = 2; i < kSysexSize - 1; ++i)
        sysex[i] = char((i * 7 + i / 256) & 0x7F);
    sysex[kSysexSize - 1] = char(0xF7);

    std::vector<std::vector<char>> outData(kOutBuffers, std::vector<char>(kBufferSize));
    std::vector<MIDIHDR> outHeaders(kOutBuffers);
    for (auto& h : outHeaders)
        h = MIDIHDR{};
    int next = 0;
    for (int offset = 0; offset < kSysexSize; offset += int(kBufferSize)) {
        const int k = next;
        next = (next + 1) % kOutBuffers;
        MIDIHDR& h = outHeaders[k];
        // The copy below must not overwrite data still being sent. On first use the flags are 0,
        // so neither this wait nor the unprepare applies.
        while (flags(h) & MHDR_INQUEUE)
            std::this_thread::yield();
        if (flags(h) & MHDR_PREPARED)
            QCOMPARE(midiOutUnprepareHeader(out, &h, kHdr), MMSYSERR_NOERROR);
        const int n = std::min(int(kBufferSize), kSysexSize - offset);
        std::copy(sysex.begin() + offset, sysex.begin() + offset + n, outData[k].begin());
        h.lpData = outData[k].data();
        h.dwBufferLength = DWORD(n);
        // midiOutPrepareHeader expects dwFlags to be zero, and MHDR_DONE may remain from the last
        // round.
        h.dwFlags = 0;
        QCOMPARE(midiOutPrepareHeader(out, &h, kHdr), MMSYSERR_NOERROR);
        QCOMPARE(midiOutLongMsg(out, &h, kHdr), MMSYSERR_NOERROR);
    }
    // Short messages go out after the long ones, in order.
    for (int i = 0; i < kShortCount; ++i)
        QCOMPARE(midiOutShortMsg(out, shortMessage(i)), MMSYSERR_NOERROR);

    const auto shortsIn = [&] {
        std::lock_guard lock(received.mutex);
        return int(received.shorts.size());
    };
    // The short messages are sent last, so waiting for their full count gives the long one time to
    // arrive too.
    QTRY_COMPARE_WITH_TIMEOUT(shortsIn(), kShortCount, 60000);
    for (auto& h : outHeaders)
        QVERIFY(!(flags(h) & MHDR_INQUEUE));

    {
        // This scope must end before midiInReset, which hands buffers back through inputCallback;
        // holding the mutex there would block that callback.
        std::lock_guard lock(received.mutex);
        QCOMPARE(received.errors, 0);
        QCOMPARE(received.sysex.size(), kSysexSize);
        QCOMPARE(received.sysex, sysex);
        for (int i = 0; i < kShortCount; ++i)
            if (received.shorts[size_t(i)] != shortMessage(i))
                QFAIL(qPrintable(QStringLiteral("short message %1 is %2")
                                     .arg(i)
                                     .arg(received.shorts[size_t(i)], 0, 16)));
    }
    // Starts at 1 so that a call which succeeds without writing a result fails the comparison.
    unsigned long long lost = 1;
    QCOMPARE(tq3midiInGetLostBytes(in, &lost), MMSYSERR_NOERROR);
    QCOMPARE(lost, 0ull);

    // Both ends are taken down in the same order: reset returns what is still queued, because a
    // queued header cannot be unprepared, and close comes last.
    QCOMPARE(midiOutReset(out), MMSYSERR_NOERROR);
    for (auto& h : outHeaders)
        QCOMPARE(midiOutUnprepareHeader(out, &h, kHdr), MMSYSERR_NOERROR);
    QCOMPARE(midiOutClose(out), MMSYSERR_NOERROR);
    QCOMPARE(midiInReset(in), MMSYSERR_NOERROR);
    for (auto& h : inHeaders)
        QCOMPARE(midiInUnprepareHeader(in, &h, kHdr), MMSYSERR_NOERROR);
    QCOMPARE(midiInClose(in), MMSYSERR_NOERROR);
}

QTEST_GUILESS_MAIN(tst_LoopbackExample)
#include "tst_loopback.moc"
