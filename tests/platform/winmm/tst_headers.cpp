// Header flags, error codes, device ids, handles, names and the choice of backend, through the
// WinMM functions alone.

#include "WinMMTestSupport.h"
#include "win32api/Extensions_p.h"

#include "winmidi/MIDIBackend.h"

#include <QFile>
#include <QTest>

#include <cstring>
#include <functional>

// Drives the WinMM calls against the virtual backend and checks result codes, header flags and
// what the backend itself reports. Most tests are tables of rows; the two header tables hand their
// steps to runSequence(), which plays them on a single header. m_in and m_out hold the handles
// that cleanup() must close, so a test that closes one itself sets it to null. init() and
// cleanup() both reset the backend, because tests change its ports, its faults, the chosen backend
// and the environment.
class tst_WinMMHeaders : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void inputHeaderCalls_data();
    void inputHeaderCalls();
    void outputHeaderCalls_data();
    void outputHeaderCalls();
    void prepareChecksBuffer_data();
    void prepareChecksBuffer();

    void badHandles();
    void deviceIdsAndOpenArguments();

    void names_data();
    void names();
    void capsSizes();
    void portsFromText_data();
    void portsFromText();
    void onePortDirections();

    void namedBackendThatCannotStart_data();
    void namedBackendThatCannotStart();
    void automaticChoiceOffersNoSimulatedPorts();

    void failNthCall();
    void callLogRecordsArguments();

private:
    HMIDIIN m_in = nullptr;
    HMIDIOUT m_out = nullptr;
};

void tst_WinMMHeaders::init()
{
    QVERIFY(resetVirtual());
}

void tst_WinMMHeaders::cleanup()
{
    // A device with a queued buffer refuses to close, so the reset comes first. It has to happen
    // before the backend reset at the end, which is refused while any device is open.
    if (m_in) {
        midiInReset(m_in);
        QCOMPARE(midiInClose(m_in), MMSYSERR_NOERROR);
        m_in = nullptr;
    }
    if (m_out) {
        midiOutReset(m_out);
        QCOMPARE(midiOutClose(m_out), MMSYSERR_NOERROR);
        m_out = nullptr;
    }
    // The variables go before the last reset, as the port list is read from TQ3_VIRTUAL_PORTS when
    // the backend is reset; left set, they would shape the next test's devices.
    qunsetenv("TQ3_VIRTUAL_PORTS");
    qunsetenv("TQ3_MIDI_BACKEND");
    qunsetenv("JACK_DEFAULT_SERVER");
    QVERIFY(resetVirtual());
}

// Runs a sequence of calls on one header and checks each result and the flags after the last.
// Calls: prep, unprep, add/long, start, stop, reset, close, hold (output only).
static void runSequence(const QString& steps, const QString& results, DWORD flags, bool output,
                        HMIDIIN* in, HMIDIOUT* out)
{
    // One header serves all steps, so the flags left by one call are what the next call meets.
    Headers h(1, 64);
    QStringList got;
    for (const QString& step : steps.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // Each step yields a number for the result string. hold is no WinMM call, so its success
        // is written as 0 and its failure as 1.
        MMRESULT r = 0;
        if (step == QLatin1String("prep"))
            r = output ? midiOutPrepareHeader(*out, &h[0], kHdr)
                       : midiInPrepareHeader(*in, &h[0], kHdr);
        else if (step == QLatin1String("unprep"))
            r = output ? midiOutUnprepareHeader(*out, &h[0], kHdr)
                       : midiInUnprepareHeader(*in, &h[0], kHdr);
        else if (step == QLatin1String("add"))
            r = midiInAddBuffer(*in, &h[0], kHdr);
        else if (step == QLatin1String("long"))
            r = midiOutLongMsg(*out, &h[0], kHdr);
        else if (step == QLatin1String("start"))
            r = midiInStart(*in);
        else if (step == QLatin1String("stop"))
            r = midiInStop(*in);
        else if (step == QLatin1String("reset"))
            r = output ? midiOutReset(*out) : midiInReset(*in);
        else if (step == QLatin1String("hold"))
            r = vm::holdOutput(0) ? 0 : 1;
        else if (step == QLatin1String("close")) {
            r = output ? midiOutClose(*out) : midiInClose(*in);
            // Only a close that worked clears the caller's handle. After a refused one the handle
            // is still live and cleanup() has to close it; after a good one later steps pass null.
            if (r == MMSYSERR_NOERROR) {
                if (output)
                    *out = nullptr;
                else
                    *in = nullptr;
            }
        } else
            QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
        got << QString::number(r);
    }
    // The results are compared as one string, so a mismatch shows the whole sequence. In the
    // tables 0 is success, 5 MMSYSERR_INVALHANDLE, 64 MIDIERR_UNPREPARED and 65
    // MIDIERR_STILLPLAYING.
    QCOMPARE(got.join(QLatin1Char(' ')), results);
    QCOMPARE(flagsOf(h[0]), flags);
    // Leave nothing queued on the header that goes out of scope here.
    if (output && *out)
        midiOutReset(*out);
    // After a successful close the handle is null and there is nothing left to reset.
    if (!output && *in)
        midiInReset(*in);
}

void tst_WinMMHeaders::inputHeaderCalls_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("results");
    QTest::addColumn<DWORD>("flags");
    // The expected flags are the complete value, so a row also fails on a flag that should have
    // been cleared.
    const DWORD P = MHDR_PREPARED, Q = MHDR_INQUEUE, D = MHDR_DONE;
    QTest::newRow("add unprepared") << "add"
                                    << "64" << DWORD(0);
    QTest::newRow("prepare sets prepared") << "prep"
                                           << "0" << P;
    QTest::newRow("prepare twice") << "prep prep"
                                   << "0 0" << P;
    QTest::newRow("add queues") << "prep add"
                                << "0 0" << (P | Q);
    // The refused second add leaves the header queued as it was, with no flag changed.
    QTest::newRow("add queued again") << "prep add add"
                                      << "0 0 65" << (P | Q);
    QTest::newRow("unprepare queued") << "prep add unprep"
                                      << "0 0 65" << (P | Q);
    // The close is refused and the handle stays valid, so the reset at the end of runSequence()
    // can still take the buffer back.
    QTest::newRow("close with a buffer queued") << "prep add close"
                                                << "0 0 65" << (P | Q);
    // Reset swaps MHDR_INQUEUE for MHDR_DONE and leaves the header prepared, so it can be added
    // again without another prepare.
    QTest::newRow("reset returns it") << "prep add reset"
                                      << "0 0 0" << (P | D);
    // Unprepare takes away MHDR_PREPARED alone; MHDR_DONE stays until the header is queued again.
    QTest::newRow("unprepare after reset") << "prep add reset unprep"
                                           << "0 0 0 0" << D;
    QTest::newRow("add clears done") << "prep add reset add"
                                     << "0 0 0 0" << (P | Q);
    // MHDR_DONE does not stand in for MHDR_PREPARED: the add is refused with 64 and the flags stay
    // as they were.
    QTest::newRow("add after unprepare") << "prep add reset unprep add"
                                         << "0 0 0 0 64" << D;
    // Stopping does not hand back a buffer that has received nothing; only a reset does.
    QTest::newRow("stop keeps an empty buffer") << "prep add start stop"
                                                << "0 0 0 0" << (P | Q);
    QTest::newRow("unprepare unprepared") << "unprep"
                                          << "0" << DWORD(0);
    QTest::newRow("start and stop twice") << "start start stop stop"
                                          << "0 0 0 0" << DWORD(0);
    // The close step has set the handle to null, so this prepare is made on a null handle;
    // badHandles() tries the old value of a closed one.
    QTest::newRow("closed handle") << "close prep"
                                   << "0 5" << DWORD(0);
}

void tst_WinMMHeaders::inputHeaderCalls()
{
    QFETCH(QString, steps);
    QFETCH(QString, results);
    QFETCH(DWORD, flags);
    // Opened without a callback, so the return values and the header's flags are all there is to
    // observe.
    QCOMPARE(midiInOpen(&m_in, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    runSequence(steps, results, flags, false, &m_in, &m_out);
}

void tst_WinMMHeaders::outputHeaderCalls_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("results");
    QTest::addColumn<DWORD>("flags");
    const DWORD P = MHDR_PREPARED, Q = MHDR_INQUEUE, D = MHDR_DONE;
    // The output is held, so a long message stays queued until a reset.
    QTest::newRow("long unprepared") << "long"
                                     << "64" << DWORD(0);
    QTest::newRow("long queues") << "prep long"
                                 << "0 0" << (P | Q);
    QTest::newRow("long queued again") << "prep long long"
                                       << "0 0 65" << (P | Q);
    QTest::newRow("unprepare queued") << "prep long unprep"
                                      << "0 0 65" << (P | Q);
    QTest::newRow("close with a message queued") << "prep long close"
                                                 << "0 0 65" << (P | Q);
    QTest::newRow("reset marks it done") << "prep long reset"
                                         << "0 0 0" << (P | D);
    QTest::newRow("unprepare after reset") << "prep long reset unprep"
                                           << "0 0 0 0" << D;
    // The output is held again after the reset, so that the second message cannot finish before
    // its flags are compared.
    QTest::newRow("long again clears done") << "prep long reset hold long"
                                            << "0 0 0 0 0" << (P | Q);
    QTest::newRow("close after reset") << "prep long reset unprep close"
                                       << "0 0 0 0 0" << D;
}

void tst_WinMMHeaders::outputHeaderCalls()
{
    QFETCH(QString, steps);
    QFETCH(QString, results);
    QFETCH(DWORD, flags);
    // Held before the device is opened. Without this the message could be played at any moment,
    // and whether the flags show queued or done would depend on timing.
    QVERIFY(vm::holdOutput(0));
    QCOMPARE(midiOutOpen(&m_out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    runSequence(steps, results, flags, true, &m_in, &m_out);
}

void tst_WinMMHeaders::prepareChecksBuffer_data()
{
    QTest::addColumn<bool>("output");
    QTest::addColumn<bool>("nullData");
    QTest::addColumn<DWORD>("length");
    QTest::addColumn<UINT>("size");
    QTest::addColumn<MMRESULT>("result");
    // Both directions get the same rows, as input and output must apply the same limits.
    for (bool output : {false, true}) {
        const char* d = output ? "out " : "in ";
        QTest::addRow("%snull data", d)
            << output << true << DWORD(16) << kHdr << MMSYSERR_INVALPARAM;
        QTest::addRow("%slength 0", d)
            << output << false << DWORD(0) << kHdr << MMSYSERR_INVALPARAM;
        QTest::addRow("%slength 1", d) << output << false << DWORD(1) << kHdr << MMSYSERR_NOERROR;
        // 65536 is the longest buffer accepted; this row and the next stand on either side of that
        // limit.
        QTest::addRow("%slength 65536", d)
            << output << false << DWORD(65536) << kHdr << MMSYSERR_NOERROR;
        QTest::addRow("%slength 65537", d)
            << output << false << DWORD(65537) << kHdr << MMSYSERR_INVALPARAM;
        // One byte less than the structure is refused, although the header itself is in order.
        QTest::addRow("%ssize too small", d)
            << output << false << DWORD(16) << (kHdr - 1) << MMSYSERR_INVALPARAM;
    }
}

void tst_WinMMHeaders::prepareChecksBuffer()
{
    QFETCH(bool, output);
    QFETCH(bool, nullData);
    QFETCH(DWORD, length);
    QFETCH(UINT, size);
    QFETCH(MMRESULT, result);
    // As large as the longest length in the table, so that 65537 is refused for its length and not
    // because memory is lacking behind it.
    std::vector<char> buffer(65537);
    MIDIHDR h{};
    h.lpData = nullData ? nullptr : buffer.data();
    h.dwBufferLength = length;
    MMRESULT r;
    if (output) {
        QCOMPARE(midiOutOpen(&m_out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
        r = midiOutPrepareHeader(m_out, &h, size);
        // Checked in every row besides the row's own case: a null header is refused even with the
        // right size.
        QCOMPARE(midiOutPrepareHeader(m_out, nullptr, kHdr), MMSYSERR_INVALPARAM);
    } else {
        QCOMPARE(midiInOpen(&m_in, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
        r = midiInPrepareHeader(m_in, &h, size);
        QCOMPARE(midiInPrepareHeader(m_in, nullptr, kHdr), MMSYSERR_INVALPARAM);
    }
    QCOMPARE(r, result);
    // A refused prepare must leave the flags at 0, otherwise a later add would take the header for
    // a prepared one.
    QCOMPARE(flagsOf(h), r == MMSYSERR_NOERROR ? MHDR_PREPARED : DWORD(0));
}

void tst_WinMMHeaders::badHandles()
{
    // A handle never made, a closed one, and one of the other direction.
    HMIDIIN closedIn = nullptr;
    HMIDIOUT closedOut = nullptr;
    // Opened and closed for real, so that these values were once valid handles and not merely
    // invented numbers.
    QCOMPARE(midiInOpen(&closedIn, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    QCOMPARE(midiInClose(closedIn), MMSYSERR_NOERROR);
    QCOMPARE(midiOutOpen(&closedOut, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    QCOMPARE(midiOutClose(closedOut), MMSYSERR_NOERROR);
    // Live handles, each of which is then passed to the functions of the other direction, where it
    // must be refused although its device is open.
    QCOMPARE(midiInOpen(&m_in, 1, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    QCOMPARE(midiOutOpen(&m_out, 1, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);

    const QList<HMIDIIN> badIn = {nullptr, reinterpret_cast<HMIDIIN>(0x1234), closedIn,
                                  reinterpret_cast<HMIDIIN>(m_out)};
    const QList<HMIDIOUT> badOut = {nullptr, reinterpret_cast<HMIDIOUT>(0x1234), closedOut,
                                    reinterpret_cast<HMIDIOUT>(m_in)};
    Headers h(1, 16);
    for (HMIDIIN b : badIn) {
        QCOMPARE(midiInPrepareHeader(b, &h[0], kHdr), MMSYSERR_INVALHANDLE);
        QCOMPARE(midiInAddBuffer(b, &h[0], kHdr), MMSYSERR_INVALHANDLE);
        QCOMPARE(midiInUnprepareHeader(b, &h[0], kHdr), MMSYSERR_INVALHANDLE);
        QCOMPARE(midiInStart(b), MMSYSERR_INVALHANDLE);
        QCOMPARE(midiInStop(b), MMSYSERR_INVALHANDLE);
        QCOMPARE(midiInReset(b), MMSYSERR_INVALHANDLE);
        QCOMPARE(midiInClose(b), MMSYSERR_INVALHANDLE);
    }
    for (HMIDIOUT b : badOut) {
        QCOMPARE(midiOutPrepareHeader(b, &h[0], kHdr), MMSYSERR_INVALHANDLE);
        QCOMPARE(midiOutLongMsg(b, &h[0], kHdr), MMSYSERR_INVALHANDLE);
        QCOMPARE(midiOutUnprepareHeader(b, &h[0], kHdr), MMSYSERR_INVALHANDLE);
        // A note-on with its status in the lowest byte: 90, then note 3C, then velocity 40.
        QCOMPARE(midiOutShortMsg(b, 0x403C90), MMSYSERR_INVALHANDLE);
        QCOMPARE(midiOutReset(b), MMSYSERR_INVALHANDLE);
        QCOMPARE(midiOutClose(b), MMSYSERR_INVALHANDLE);
    }
    // The handle is checked before the header is touched: after all those refused calls no flag
    // has been set.
    QCOMPARE(flagsOf(h[0]), DWORD(0));
    // A handle is never made again once closed.
    HMIDIIN again = nullptr;
    QCOMPARE(midiInOpen(&again, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    // The same device is opened again, yet the new handle differs, so a stale copy of the old one
    // cannot reach the new device.
    QVERIFY(again != closedIn);
    QCOMPARE(midiInClose(again), MMSYSERR_NOERROR);
}

// Serves only as a callback address that is not null, which CALLBACK_FUNCTION demands.
static void dummyIn(HMIDIIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

void tst_WinMMHeaders::deviceIdsAndOpenArguments()
{
    QCOMPARE(midiInGetNumDevs(), 2u);
    QCOMPARE(midiOutGetNumDevs(), 2u);
    // The handles start out as non-null values, so the comparisons with null prove that a failed
    // open writes to them.
    HMIDIIN in = reinterpret_cast<HMIDIIN>(0x1);
    HMIDIOUT out = reinterpret_cast<HMIDIOUT>(0x1);
    // With two devices the ids are 0 and 1, so 2 is the first one out of range.
    QCOMPARE(midiInOpen(&in, 2, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    QCOMPARE(in, HMIDIIN(nullptr));
    QCOMPARE(midiOutOpen(&out, 2, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    QCOMPARE(out, HMIDIOUT(nullptr));
    // This id is MIDI_MAPPER in WinMM; it is refused like any other unknown device, as there is no
    // mapper here.
    QCOMPARE(midiInOpen(&in, 0xFFFFFFFFu, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    MIDIINCAPSW ic;
    MIDIOUTCAPSW oc;
    QCOMPARE(midiInGetDevCapsW(2, &ic, sizeof ic), MMSYSERR_BADDEVICEID);
    QCOMPARE(midiOutGetDevCapsW(2, &oc, sizeof oc), MMSYSERR_BADDEVICEID);

    QCOMPARE(midiInOpen(nullptr, 0, 0, 0, CALLBACK_NULL), MMSYSERR_INVALPARAM);
    QCOMPARE(midiOutOpen(nullptr, 0, 0, 0, CALLBACK_NULL), MMSYSERR_INVALPARAM);
    QCOMPARE(midiInOpen(&in, 0, 0, 0, 0x00050000), MMSYSERR_INVALFLAG); // CALLBACK_EVENT
    // An unknown bit beside a valid callback type is refused as well, not ignored.
    QCOMPARE(midiInOpen(&in, 0, 0, 0, CALLBACK_FUNCTION | 0x1), MMSYSERR_INVALFLAG);
    // The flag is valid here but the callback is null, hence a bad parameter and not a bad flag.
    QCOMPARE(midiInOpen(&in, 0, 0, 0, CALLBACK_FUNCTION), MMSYSERR_INVALPARAM);
    QCOMPARE(midiOutOpen(&out, 0, 0, 0, 0x00010000), MMSYSERR_INVALFLAG); // CALLBACK_WINDOW
    // None of the refused opens above may have left device 0 taken.
    QVERIFY(!vm::isInputOpen(0));

    // One open per device and direction; the other direction of a pair is its own device.
    QCOMPARE(midiInOpen(&m_in, 0, reinterpret_cast<DWORD_PTR>(&dummyIn), 0, CALLBACK_FUNCTION),
             MMSYSERR_NOERROR);
    QCOMPARE(midiInOpen(&in, 0, 0, 0, CALLBACK_NULL), MMSYSERR_ALLOCATED);
    QCOMPARE(in, HMIDIIN(nullptr));
    QCOMPARE(midiOutOpen(&m_out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    QCOMPARE(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_ALLOCATED);
    QVERIFY(vm::isInputOpen(0));
    QVERIFY(vm::isOutputOpen(0));
    // Closing the input frees that direction alone, and the open that follows shows that the
    // device can be had again at once.
    QCOMPARE(midiInClose(m_in), MMSYSERR_NOERROR);
    m_in = nullptr;
    QVERIFY(!vm::isInputOpen(0));
    QCOMPARE(midiInOpen(&m_in, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    // The ports cannot change under open devices.
    QVERIFY(!vm::setPorts({}));
    QVERIFY(!vm::reset());
    // Choosing a backend is refused for the same reason, even when it is the one already in use.
    QCOMPARE(tq3::winmm::selectBackend("virtual"), MMSYSERR_ALLOCATED);
}

void tst_WinMMHeaders::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    // szPname holds 32 UTF-16 units with the terminating zero, so 31 is the longest name that
    // fits.
    const QString n31 = QString(31, QLatin1Char('a'));
    QTest::newRow("short") << "Virtual Loopback"
                           << "Virtual Loopback";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("31 units") << n31 << n31;
    QTest::newRow("32 units") << n31 + "b" << n31;
    QTest::newRow("60 units") << QString(60, QLatin1Char('x')) << QString(31, QLatin1Char('x'));
    // The 31st unit is the first of the two blanks, and it is kept: the cut does not trim the
    // name.
    QTest::newRow("blank at the cut")
        << QString(30, QLatin1Char('a')) + "  end" << QString(30, QLatin1Char('a')) + " ";
    // U+1D11E (a G clef) is two units: cut after its first it would be no character.
    const QString clef = QString::fromUcs4(U"\U0001D11E");
    QTest::newRow("surrogate pair at the cut")
        << QString(30, QLatin1Char('a')) + clef << QString(30, QLatin1Char('a'));
    // 29 letters and the two units of the clef make 31, so the pair still fits and only the
    // letters after it go.
    QTest::newRow("surrogate pair before the cut")
        << QString(29, QLatin1Char('a')) + clef + "zz" << QString(29, QLatin1Char('a')) + clef;
    QTest::newRow("not Latin") << QString::fromUtf8("Синтезатор 合成器")
                               << QString::fromUtf8("Синтезатор 合成器");
}

void tst_WinMMHeaders::names()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    // The name under test belongs to device 1, behind a differently named device 0, so an answer
    // about the wrong device would show.
    QVERIFY(vm::setPorts({vm::PortPair{QStringLiteral("first"), vm::PortKind::Loopback, true, true},
                          vm::PortPair{name, vm::PortKind::Synth, true, true}}));
    MIDIINCAPSW ic;
    // Filled with a non-zero pattern, so that the terminating zero read below must have been
    // written by the call.
    std::memset(&ic, 0xAB, sizeof ic);
    QCOMPARE(midiInGetDevCapsW(1, &ic, sizeof ic), MMSYSERR_NOERROR);
    QCOMPARE(QString::fromUtf16(ic.szPname), shown);
    MIDIOUTCAPSW oc;
    std::memset(&oc, 0xAB, sizeof oc);
    QCOMPARE(midiOutGetDevCapsW(1, &oc, sizeof oc), MMSYSERR_NOERROR);
    QCOMPARE(QString::fromUtf16(oc.szPname), shown);
    QCOMPARE(oc.wChannelMask, WORD(0xFFFF));
}

void tst_WinMMHeaders::capsSizes()
{
    // Size 0 copies nothing and succeeds for a device that is there, even with no buffer; a
    // smaller size copies that much; no buffer with a size is an error, as is no buffer for a
    // device that is not there; an open handle names its device.
    MIDIOUTCAPSW oc;
    // The pattern marks what the call left alone: an untouched WORD still reads 0xABAB.
    std::memset(&oc, 0xAB, sizeof oc);
    QCOMPARE(midiOutGetDevCapsW(1, &oc, 0), MMSYSERR_NOERROR);
    QCOMPARE(oc.wMid, WORD(0xABAB));
    QCOMPARE(midiOutGetDevCapsW(1, nullptr, 0), MMSYSERR_NOERROR);
    QCOMPARE(midiInGetDevCapsW(1, nullptr, 0), MMSYSERR_NOERROR);
    // For a missing device the null buffer is reported first; with a buffer, as in the next line,
    // the bad id is what comes back.
    QCOMPARE(midiOutGetDevCapsW(7, nullptr, 0), MMSYSERR_INVALPARAM);
    QCOMPARE(midiOutGetDevCapsW(7, &oc, 0), MMSYSERR_BADDEVICEID);
    QCOMPARE(midiOutGetDevCapsW(1, nullptr, sizeof oc), MMSYSERR_INVALPARAM);
    // Four bytes cover wMid and wPid, so the driver version that follows them must still hold the
    // pattern.
    QCOMPARE(midiOutGetDevCapsW(1, &oc, 2 * sizeof(WORD)), MMSYSERR_NOERROR);
    QCOMPARE(oc.wMid, WORD(0xFFFF));
    QCOMPARE(oc.vDriverVersion, MMVERSION(0xABABABAB));

    MIDIINCAPSW ic{};
    QCOMPARE(midiInOpen(&m_in, 1, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    // The handle is passed in place of a device id. It was opened on device 1, so that device's
    // name must come back.
    QCOMPARE(midiInGetDevCapsW(reinterpret_cast<UINT_PTR>(m_in), &ic, sizeof ic), MMSYSERR_NOERROR);
    QCOMPARE(QString::fromUtf16(ic.szPname), QStringLiteral("Virtual Synth"));
}

void tst_WinMMHeaders::portsFromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<QStringList>("outputs");
    // An empty value is not the same as no value: it gives no ports at all, whereas without the
    // variable there are two pairs.
    QTest::newRow("empty") << "" << true << QStringList{} << QStringList{};
    QTest::newRow("bare names") << "A;B" << true << QStringList{"A", "B"} << QStringList{"A", "B"};
    // loopback and synth make a port in both directions, in and out only in one, so the two lists
    // part at their third entry.
    QTest::newRow("kinds") << "loopback:L;synth:S;in:I;out:O" << true << QStringList{"L", "S", "I"}
                           << QStringList{"L", "S", "O"};
    // Only the first colon separates the kind from the name; later ones belong to the name.
    QTest::newRow("colon in a name")
        << "synth:a:b" << true << QStringList{"a:b"} << QStringList{"a:b"};
    QTest::newRow("empty name") << "loopback:" << true << QStringList{""} << QStringList{""};
    // A misspelled kind is not taken for part of a bare name; the text is refused and no port is
    // made.
    QTest::newRow("unknown kind") << "synht:X" << false << QStringList{} << QStringList{};
}

void tst_WinMMHeaders::portsFromText()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(QStringList, inputs);
    QFETCH(QStringList, outputs);
    // Set before the reset, which is when the text is read. cleanup() removes it again.
    qputenv("TQ3_VIRTUAL_PORTS", text.toUtf8());
    // Succeeds for the bad text too: that fault shows in the backend error and the missing
    // devices, not in the result of the reset.
    QVERIFY(resetVirtual());
    QCOMPARE(midiInGetNumDevs(), UINT(inputs.size()));
    QCOMPARE(midiOutGetNumDevs(), UINT(outputs.size()));
    for (int i = 0; i < inputs.size(); ++i) {
        MIDIINCAPSW c{};
        QCOMPARE(midiInGetDevCapsW(UINT_PTR(i), &c, sizeof c), MMSYSERR_NOERROR);
        QCOMPARE(QString::fromUtf16(c.szPname), inputs[i]);
    }
    for (int i = 0; i < outputs.size(); ++i) {
        MIDIOUTCAPSW c{};
        QCOMPARE(midiOutGetDevCapsW(UINT_PTR(i), &c, sizeof c), MMSYSERR_NOERROR);
        QCOMPARE(QString::fromUtf16(c.szPname), outputs[i]);
    }
    const QString error = QString::fromUtf8(tq3midiBackendError());
    QCOMPARE(error.isEmpty(), ok);
    if (!ok) {
        QVERIFY2(error.contains(QLatin1String("TQ3_VIRTUAL_PORTS")) && error.contains("synht"),
                 qPrintable(error));
        HMIDIIN in;
        // With the backend not started, an open reports the missing driver and not a bad device
        // id.
        QCOMPARE(midiInOpen(&in, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NODRIVER);
    }
}

void tst_WinMMHeaders::onePortDirections()
{
    // Input i and output i are the i-th pairs with that end.
    QVERIFY(vm::setPorts({vm::PortPair{"out only", vm::PortKind::Loopback, false, true},
                          vm::PortPair{"both", vm::PortKind::Loopback, true, true}}));
    // The first pair has no input end, so input 0 belongs to the second pair while output 0
    // belongs to the first.
    QCOMPARE(midiInGetNumDevs(), 1u);
    QCOMPARE(midiOutGetNumDevs(), 2u);
    Headers h(1, 16);
    QCOMPARE(midiInOpen(&m_in, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    // Output 1 and input 0 are the two ends of the pair "both", so the message sent here must come
    // back there.
    QCOMPARE(midiOutOpen(&m_out, 1, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    QCOMPARE(midiInPrepareHeader(m_in, &h[0], kHdr), MMSYSERR_NOERROR);
    QCOMPARE(midiInAddBuffer(m_in, &h[0], kHdr), MMSYSERR_NOERROR);
    QCOMPARE(midiInStart(m_in), MMSYSERR_NOERROR);
    Headers o(1, 0);
    o.load(0, hex("f00102f7"));
    QCOMPARE(midiOutPrepareHeader(m_out, &o[0], kHdr), MMSYSERR_NOERROR);
    QCOMPARE(midiOutLongMsg(m_out, &o[0], kHdr), MMSYSERR_NOERROR);
    // Delivery is not immediate, so the test waits for the flag before it reads the recorded
    // bytes.
    QTRY_VERIFY_WITH_TIMEOUT(flagsOf(h[0]) & MHDR_DONE, 10000);
    QCOMPARE(h.recorded(0), hex("f00102f7"));
    QTRY_VERIFY_WITH_TIMEOUT(flagsOf(o[0]) & MHDR_DONE, 10000); // before its buffer goes
}

void tst_WinMMHeaders::namedBackendThatCannotStart_data()
{
    QTest::addColumn<QByteArray>("backend");
    QTest::addColumn<bool>("fromEnvironment");
    QTest::newRow("unknown name") << QByteArray("bogus") << false;
    QTest::newRow("unknown name in TQ3_MIDI_BACKEND") << QByteArray("nosuch") << true;
}

void tst_WinMMHeaders::namedBackendThatCannotStart()
{
    QFETCH(QByteArray, backend);
    QFETCH(bool, fromEnvironment);
    // A null name makes selectBackend() take its choice from TQ3_MIDI_BACKEND, so both ways of
    // naming a backend lead to the same checks.
    if (fromEnvironment) {
        qputenv("TQ3_MIDI_BACKEND", backend);
        QCOMPARE(tq3::winmm::selectBackend(nullptr), MMSYSERR_NOERROR);
    } else {
        QCOMPARE(tq3::winmm::selectBackend(backend.constData()), MMSYSERR_NOERROR);
    }
    // The selection above returned no error although nothing could start. An application notices
    // through the device count of 0, MMSYSERR_NODRIVER and the error text.
    QCOMPARE(midiInGetNumDevs(), 0u);
    QCOMPARE(midiOutGetNumDevs(), 0u);
    HMIDIIN in = reinterpret_cast<HMIDIIN>(0x1);
    HMIDIOUT out = reinterpret_cast<HMIDIOUT>(0x1);
    QCOMPARE(midiInOpen(&in, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NODRIVER);
    QCOMPARE(in, HMIDIIN(nullptr));
    QCOMPARE(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NODRIVER);
    QCOMPARE(out, HMIDIOUT(nullptr));
    MIDIINCAPSW c;
    // Device 0 does not exist either, but the missing driver takes precedence over the bad id.
    QCOMPARE(midiInGetDevCapsW(0, &c, sizeof c), MMSYSERR_NODRIVER);
    // The name that was asked for is still reported, so the error can be matched to the request.
    QCOMPARE(QByteArray(tq3midiBackendName()), backend);
    const QString error = QString::fromUtf8(tq3midiBackendError());
    QVERIFY2(error.contains(QString::fromLatin1(backend)) && error.contains("unknown"),
             qPrintable(error));
    // Choosing again works: nothing was left behind.
    QCOMPARE(tq3::winmm::selectBackend("virtual"), MMSYSERR_NOERROR);
    QCOMPARE(midiInGetNumDevs(), 2u);
    QCOMPARE(QByteArray(tq3midiBackendName()), QByteArray("virtual"));
    QCOMPARE(QByteArray(tq3midiBackendError()), QByteArray());
}

// With neither an ALSA sequencer nor a JACK server, an application sees no ports and learns what
// is missing: it must never offer its users the simulated ones, which serve only when named.
void tst_WinMMHeaders::automaticChoiceOffersNoSimulatedPorts()
{
    // With a sequencer device present the automatic choice could find real ports, and the checks
    // below would not hold.
    if (QFile::exists("/dev/snd/seq"))
        QSKIP("this machine has an ALSA sequencer device");
    // Both must be arranged before the selection: a name in the variable would replace the
    // automatic choice, and a running default JACK server could satisfy it.
    qunsetenv("TQ3_MIDI_BACKEND");
    qputenv("JACK_DEFAULT_SERVER", "tq3-headers-no-server"); // no server ever runs by this name
    QCOMPARE(tq3::winmm::selectBackend(nullptr), MMSYSERR_NOERROR);
    QCOMPARE(midiInGetNumDevs(), 0u);
    QCOMPARE(midiOutGetNumDevs(), 0u);
    HMIDIOUT out = reinterpret_cast<HMIDIOUT>(0x1);
    QCOMPARE(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NODRIVER);
    QCOMPARE(out, HMIDIOUT(nullptr));
    // Nothing was named and nothing started, so the name is empty, unlike after a failed choice by
    // name.
    QCOMPARE(tq3::midiBackendName(), QString());
    const QString error = tq3::midiBackendError();
    QVERIFY2(error.startsWith("no MIDI system to use: "), qPrintable(error));
#ifdef TQ3_HAVE_ALSA
    // The message gives a reason for each backend tried; which ones are tried depends on the
    // build, hence the conditions.
    QVERIFY2(error.contains("alsa: no ALSA sequencer device"), qPrintable(error));
#endif
#ifdef TQ3_HAVE_JACK
    QVERIFY2(error.contains("jack: no JACK server \"tq3-headers-no-server\" is running"),
             qPrintable(error));
#endif
    QVERIFY2(!error.contains("virtual"), qPrintable(error));
    // Named through the library's API, the simulated ports are there.
    QVERIFY(tq3::selectMIDIBackend(QStringLiteral("virtual")));
    QCOMPARE(midiInGetNumDevs(), 2u);
    QCOMPARE(tq3::midiBackendName(), QStringLiteral("virtual"));
    QCOMPARE(tq3::midiBackendError(), QString());
}

void tst_WinMMHeaders::failNthCall()
{
    QCOMPARE(midiInOpen(&m_in, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    Headers h(3, 16);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(midiInPrepareHeader(m_in, &h[i], kHdr), MMSYSERR_NOERROR);
    // The second add fails, doing nothing; the first and third work.
    vm::failNth(vm::Function::midiInAddBuffer, 2, MMSYSERR_NOMEM);
    QCOMPARE(midiInAddBuffer(m_in, &h[0], kHdr), MMSYSERR_NOERROR);
    // The count starts when the fault is armed: h[0] was call 1, so this is call 2 and gets the
    // chosen code.
    QCOMPARE(midiInAddBuffer(m_in, &h[1], kHdr), MMSYSERR_NOMEM);
    QCOMPARE(flagsOf(h[1]), MHDR_PREPARED);
    QCOMPARE(midiInAddBuffer(m_in, &h[2], kHdr), MMSYSERR_NOERROR);
    // The fault fires once and is then spent, so the same header can now be added.
    QCOMPARE(midiInAddBuffer(m_in, &h[1], kHdr), MMSYSERR_NOERROR);

    // A failing count is 0 devices; a failing open opens nothing and gives a null handle.
    QVERIFY(vm::failNth("midiOutGetNumDevs", 1, MMSYSERR_ERROR));
    // This function returns a count and has no way to return an error code, so the injected
    // failure shows as 0 for one call.
    QCOMPARE(midiOutGetNumDevs(), 0u);
    QCOMPARE(midiOutGetNumDevs(), 2u);
    vm::failNth(vm::Function::midiOutOpen, 1, MMSYSERR_ALLOCATED);
    QCOMPARE(midiOutOpen(&m_out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_ALLOCATED);
    QCOMPARE(m_out, HMIDIOUT(nullptr));
    // The code says the device is allocated, but it was injected: the device was not opened, and
    // the next attempt succeeds.
    QVERIFY(!vm::isOutputOpen(0));
    QCOMPARE(midiOutOpen(&m_out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);

    // A failing close leaves the device open; several calls can be armed at once.
    vm::failNth(vm::Function::midiInReset, 1, MMSYSERR_ERROR);
    vm::failNth(vm::Function::midiInClose, 1, MMSYSERR_NOMEM);
    // Both faults count from here: closes 1 and 3 fail, 2 and 4 work. That is the order of the
    // four midiInClose calls below.
    vm::failNth(vm::Function::midiInClose, 3, MMSYSERR_ERROR);
    QCOMPARE(midiInReset(m_in), MMSYSERR_ERROR);
    // The failed reset did nothing, so h[0] is still queued. The second reset has to succeed
    // before a close can.
    QCOMPARE(flagsOf(h[0]), MHDR_PREPARED | MHDR_INQUEUE);
    QCOMPARE(midiInReset(m_in), MMSYSERR_NOERROR);
    QCOMPARE(midiInClose(m_in), MMSYSERR_NOMEM);
    QVERIFY(vm::isInputOpen(0));
    QCOMPARE(midiInClose(m_in), MMSYSERR_NOERROR);
    m_in = nullptr;
    HMIDIIN again = nullptr;
    QCOMPARE(midiInOpen(&again, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    // This is the third close since arming. The handle stays valid after the failure, so the next
    // line can close it.
    QCOMPARE(midiInClose(again), MMSYSERR_ERROR);
    QCOMPARE(midiInClose(again), MMSYSERR_NOERROR);

    // Given a name as text, failNth() returns whether it knows the function; a wrong name arms
    // nothing.
    QVERIFY(!vm::failNth("midiInFrobnicate", 1, MMSYSERR_ERROR));
    vm::failNth(vm::Function::midiInStart, 1, MMSYSERR_ERROR);
    vm::clearFaults();
    // Closes that failed by injection count like the others, and clearing the faults does not set
    // the count back.
    QCOMPARE(vm::callCount(vm::Function::midiInClose), 4);
}

void tst_WinMMHeaders::callLogRecordsArguments()
{
    // Drops whatever was logged before, so that the entries below can be addressed by index from
    // 0.
    vm::clearCallLog();
    Headers h(1, 16);
    QCOMPARE(midiOutOpen(&m_out, 1, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    QCOMPARE(midiOutShortMsg(m_out, 0x403C90), MMSYSERR_NOERROR);
    // h was never prepared, so the layer refuses this call by itself. It is the counterpart to the
    // injected failure two lines on.
    QCOMPARE(midiOutLongMsg(m_out, &h[0], kHdr), MIDIERR_UNPREPARED);
    vm::failNth(vm::Function::midiOutReset, 1, MMSYSERR_NOTSUPPORTED);
    QCOMPARE(midiOutReset(m_out), MMSYSERR_NOTSUPPORTED);
    const QList<vm::CallRecord> log = vm::callLog();
    // Failed calls are logged like successful ones, while the vm function that arms the fault
    // leaves no entry.
    QCOMPARE(log.size(), 4);
    const auto handle = reinterpret_cast<std::uintptr_t>(m_out);
    QCOMPARE(log[0].function, vm::Function::midiOutOpen);
    QCOMPARE(log[0].device, std::uintptr_t(1));
    // The handle did not exist before the open, so the entry holds the one the call gave out.
    QCOMPARE(log[0].handle, handle);
    QCOMPARE(log[1].function, vm::Function::midiOutShortMsg);
    QCOMPARE(log[1].value, DWORD(0x403C90));
    QCOMPARE(log[1].handle, handle);
    QCOMPARE(log[2].function, vm::Function::midiOutLongMsg);
    QCOMPARE(log[2].header, &h[0]);
    QCOMPARE(log[2].size, kHdr);
    QCOMPARE(log[2].result, MIDIERR_UNPREPARED);
    // Tells a refusal by the layer from an armed fault, which the result code alone cannot do.
    QVERIFY(!log[2].injected);
    QCOMPARE(log[3].result, MMSYSERR_NOTSUPPORTED);
    QVERIFY(log[3].injected);
    QVERIFY2(vm::describe(log[1]).startsWith(QLatin1String("midiOutShortMsg(handle=0x")),
             qPrintable(vm::describe(log[1])));

    vm::setCallLogLimit(2);
    // The lower limit applies to entries already there: of the four, the two newest stay and the
    // oldest go.
    QCOMPARE(vm::callLog().size(), 2);
    QCOMPARE(vm::callLog().last().function, vm::Function::midiOutReset);
    // A limit of 0 empties the log and keeps it empty, as the call made after it shows.
    vm::setCallLogLimit(0);
    midiOutGetNumDevs();
    QCOMPARE(vm::callLog().size(), 0);
}

QTEST_GUILESS_MAIN(tst_WinMMHeaders)
#include "tst_headers.moc"
