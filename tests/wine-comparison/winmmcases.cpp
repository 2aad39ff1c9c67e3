// Runs a table of WinMM call sequences, with or without MIDI devices, and prints what each call
// returned, one line per sequence; what a sequence opens it closes. Built against our WinMM
// layer on Linux and against the system's WinMM for Windows, the two outputs are compared line
// by line (under Wine here), so that the layer answers errors as WinMM itself does.
//
//   winmmcases            prints every sequence
//   winmmcases NAME...    prints only the sequences named
//
// On Linux run it with TQ3_MIDI_BACKEND=virtual and TQ3_VIRTUAL_PORTS="" (no devices), which is
// what a Windows machine without MIDI hardware (and Wine without a sequencer) offers.

// The system's WinMM on Windows, ours elsewhere, by the same names.
#include "win32api/Win32Api_p.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Values of <mmsystem.h> that the code above the layer never uses, so the layer need not name
// them; spelt out here so that the same source builds on both sides.
constexpr UINT kMidiMapper = static_cast<UINT>(-1);
// The callback type is a number held in bits 16 to 18, not a set of separate flags: 0x30000 is the
// function type although it equals window | thread. kCallbackTypeMask covers the three bits, and
// the open cases also pass it as a type of its own.
constexpr DWORD kCallbackWindow = 0x00010000;
constexpr DWORD kCallbackThread = 0x00020000;
constexpr DWORD kCallbackFunction = 0x00030000;
constexpr DWORD kCallbackEvent = 0x00050000;
constexpr DWORD kCallbackTypeMask = 0x00070000;
// Lies outside the callback type bits, so it can be combined with a type.
constexpr DWORD kMidiIoStatus = 0x00000020;

// Names a result without the MMSYSERR_ or MIDIERR_ prefix; the MIDI errors start at 64. A number
// not listed is printed as it is, so an unexpected result still shows up as a difference between
// the two outputs.
std::string code(MMRESULT r)
{
    switch (r) {
    case 0:
        return "NOERROR";
    case 1:
        return "ERROR";
    case 2:
        return "BADDEVICEID";
    case 3:
        return "NOTENABLED";
    case 4:
        return "ALLOCATED";
    case 5:
        return "INVALHANDLE";
    case 6:
        return "NODRIVER";
    case 7:
        return "NOMEM";
    case 8:
        return "NOTSUPPORTED";
    case 9:
        return "BADERRNUM";
    case 10:
        return "INVALFLAG";
    case 11:
        return "INVALPARAM";
    case 12:
        return "HANDLEBUSY";
    case 64:
        return "UNPREPARED";
    case 65:
        return "STILLPLAYING";
    case 66:
        return "NOMAP";
    case 67:
        return "NOTREADY";
    case 68:
        return "NODEVICE";
    case 69:
        return "INVALIDSETUP";
    case 70:
        return "BADOPENMODE";
    case 71:
        return "DONT_CONTINUE";
    default:
        return "code " + std::to_string(r);
    }
}

std::string hex(std::uint64_t v)
{
    char text[32];
    // %llx needs an unsigned long long on both platforms. The longest text, "0x" with 16 digits
    // and the final null, takes 19 of the 32 characters.
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// What happened to an out-parameter that held a marker before the call.
template <class T> std::string slot(T value, T marker)
{
    // The marker is compared first, so that a handle the call set to null is told apart from one
    // it left alone. With marker 0x5A5A, 0x5A5A gives "untouched", 0 gives "null" and anything
    // else "set".
    if (value == marker)
        return "untouched";
    return value == T{} ? "null" : "set";
}

// Not zero, so that zero bytes written by a call are counted too.
constexpr unsigned char kFill = 0xA5;

// How many bytes of a block filled with kFill a call wrote (the bytes that differ from kFill,
// counted up to the last one).
std::string written(const void* block, std::size_t size)
{
    const auto* p = static_cast<const unsigned char*>(block);
    std::size_t last = 0;
    // Gaps count as well: if bytes 0 to 3 and byte 8 changed, last ends at 9 and the text is
    // "wrote 9 bytes".
    for (std::size_t i = 0; i < size; ++i)
        if (p[i] != kFill)
            last = i + 1;
    return last == 0 ? "nothing written" : "wrote " + std::to_string(last) + " bytes";
}

// Does nothing, as the sequences need only a valid function address to pass. The output opens pass
// the same address, as a plain DWORD_PTR.
void noteIn(HMIDIIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

// A header with a buffer of its own, as an application would set it up.
struct Header
{
    // h.lpData points into this same object, so a copy would still point at the buffer of the
    // original. Use it in place, and keep it alive for as long as a device may hold the header.
    char data[64];
    MIDIHDR h;
    Header()
    {
        // Both blocks are cleared before any field is set, so dwFlags starts at 0 and whatever
        // flags() shows later was put there by the sequence or by a WinMM call.
        std::memset(data, 0, sizeof data);
        std::memset(&h, 0, sizeof h);
        h.lpData = data;
        h.dwBufferLength = sizeof data;
    }
    std::string flags() const { return "flags " + hex(h.dwFlags); }
};

// Handles that no open names: null, small numbers that are also device ids, a large value,
// and the address of a block of our own memory.
struct FakeHandles
{
    // Zeroed memory that is really readable: code that looks behind this handle finds zeros
    // instead of faulting. Its address goes into the sequences, so the object must outlive them.
    std::uintptr_t block[16] = {};
    std::vector<std::pair<std::string, std::uintptr_t>> all() const
    {
        return {{"null", 0},
                {"1", 1},
                {"0x8000", 0x8000},
                {"0x12345678", 0x12345678},
                {"own memory", reinterpret_cast<std::uintptr_t>(block)}};
    }
};

// One sequence. Filling the table makes no WinMM call; the calls happen when main() invokes run,
// which returns the text printed after the name.
struct Case
{
    // Printed in front of the result and also what the command line selects by, compared exactly,
    // spaces included.
    std::string name;
    std::function<std::string()> run;
};

// Joins with "; " between the parts: {"a", "b"} gives "a; b", and an empty list an empty string.
std::string join(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : "; ") + p;
    return out;
}

// --- capability queries -------------------------------------------------------------------

template <class Caps, class Query>
void addCapsCases(std::vector<Case>& cases, const std::string& prefix, Query query)
{
    // The mapper is widened from a 32-bit UINT, so on a 64-bit build it is 0xFFFFFFFF with the
    // upper half zero, not a UINT_PTR with all bits set.
    const std::vector<std::pair<std::string, UINT_PTR>> ids = {
        {"device 0", 0},
        {"device 1", 1},
        {"device 0xffff", 0xFFFF},
        {"mapper", static_cast<UINT_PTR>(kMidiMapper)},
        {"handle-like 0x8000", 0x8000},
    };
    // Sizes around the real one show whether a short size is refused or gives a partial copy, and
    // whether a larger size writes more than the structure.
    const std::vector<std::pair<std::string, int>> sizes = {
        {"full size", static_cast<int>(sizeof(Caps))},
        {"size 0", 0},
        {"size 4", 4},
        {"size-1", static_cast<int>(sizeof(Caps)) - 1},
        {"size+8", static_cast<int>(sizeof(Caps)) + 8},
    };
    // Five ids with five sizes and two null cases each make 35 sequences for each direction.
    for (const auto& [idName, id] : ids) {
        for (const auto& [sizeName, size] : sizes) {
            // Captured by value, since the sequence runs long after the loop variables and the two
            // tables are gone.
            cases.push_back({prefix + " " + idName + " " + sizeName, [=] {
                                 // The 16 spare bytes keep the largest size passed, size+8, inside
                                 // the block.
                                 unsigned char block[sizeof(Caps) + 16];
                                 std::memset(block, kFill, sizeof block);
                                 const MMRESULT r = query(id, reinterpret_cast<Caps*>(block),
                                                          static_cast<UINT>(size));
                                 // Looks at the whole block, spare bytes included, so a write past
                                 // the end of the structure shows as a count above sizeof(Caps).
                                 return code(r) + ", " + written(block, sizeof block);
                             }});
        }
        cases.push_back({prefix + " " + idName + " null caps", [=] {
                             return code(query(id, nullptr, static_cast<UINT>(sizeof(Caps))));
                         }});
        // A null pointer together with a size that asks for nothing. Where the result differs from
        // the sequence before, the size mattered although there was nowhere to write.
        cases.push_back({prefix + " " + idName + " null caps size 0",
                         [=] { return code(query(id, nullptr, 0)); }});
    }
}

// --- opening ------------------------------------------------------------------------------

template <class Handle, class Open, class Close>
void addOpenCases(std::vector<Case>& cases, const std::string& prefix, Open open, Close close,
                  bool input)
{
    // A value that is not null, so that a handle set to null and one left untouched print
    // differently. It is only compared, never passed on as a handle.
    const auto marker = reinterpret_cast<Handle>(static_cast<std::uintptr_t>(0x5A5A));
    // Device 7 exists only where the direction has at least eight devices; elsewhere it is a
    // number past the last.
    const std::vector<std::pair<std::string, UINT>> ids = {
        {"device 0", 0}, {"device 7", 7}, {"mapper", kMidiMapper}};
    const DWORD_PTR fn = reinterpret_cast<DWORD_PTR>(&noteIn);
    struct Flags
    {
        std::string name;
        DWORD_PTR callback;
        DWORD flags;
    };
    // Each row is a callback argument and the flags passed with it. Several name a callback type
    // but give a null callback, others use type values that the constants above do not name as a
    // callback kind. "unknown flag 0x100" keeps a valid function callback, so the extra bit is the
    // only oddity in it.
    std::vector<Flags> flags = {
        {"CALLBACK_NULL", 0, 0},
        {"CALLBACK_FUNCTION", fn, kCallbackFunction},
        {"CALLBACK_FUNCTION null", 0, kCallbackFunction},
        {"CALLBACK_WINDOW null", 0, kCallbackWindow},
        {"CALLBACK_THREAD 0", 0, kCallbackThread},
        {"CALLBACK_EVENT null", 0, kCallbackEvent},
        {"callback type 0x70000", fn, kCallbackTypeMask},
        {"callback type 0x40000", fn, 0x00040000},
        {"unknown flag 0x100", fn, kCallbackFunction | 0x100},
        {"all flags", fn, 0xFFFFFFFFu},
    };
    // The flag belongs to midiInOpen alone, so the input gets 11 rows and the output 10; with
    // three ids that makes 33 and 30 sequences.
    if (input)
        flags.push_back({"MIDI_IO_STATUS", fn, kCallbackFunction | kMidiIoStatus});
    for (const auto& [idName, id] : ids) {
        for (const Flags& f : flags) {
            cases.push_back({prefix + " " + idName + " " + f.name, [=] {
                                 // Set anew in every run, so the slot text tells what this one
                                 // open did to it.
                                 Handle h = marker;
                                 const MMRESULT r = open(&h, id, f.callback, 0, f.flags);
                                 std::string out = code(r) + ", handle " + slot(h, marker);
                                 // What opened is closed, so that the next sequence finds the
                                 // device free.
                                 if (r == 0 && h != marker && h)
                                     out += "; close " + code(close(h));
                                 return out;
                             }});
        }
    }
}

// Last of all: with nothing to close by, a WinMM that opens anyway keeps the device open until
// the program ends.
template <class Open>
void addNullHandleCases(std::vector<Case>& cases, const std::string& prefix, Open open)
{
    // A valid callback goes with the null pointer, so for a device that exists the pointer is the
    // only bad argument.
    const DWORD_PTR fn = reinterpret_cast<DWORD_PTR>(&noteIn);
    for (const auto& [idName, id] : std::vector<std::pair<std::string, UINT>>{
             {"device 0", 0}, {"device 7", 7}, {"mapper", kMidiMapper}})
        cases.push_back({prefix + " " + idName + " null handle pointer",
                         [=] { return code(open(nullptr, id, fn, 0, kCallbackFunction)); }});
}

// --- calls on handles that no open gave ----------------------------------------------------

struct HandleCall
{
    // One entry describes a WinMM function in a form that suits both directions: the handle
    // travels as an integer and is cast to HMIDIIN or HMIDIOUT inside call.
    std::string name;
    // When false, call ignores its header and size, and addHandleCases makes one sequence per
    // handle instead of one per header variant.
    bool usesHeader;
    std::function<MMRESULT(std::uintptr_t handle, MIDIHDR* header, UINT size)> call;
};

std::vector<HandleCall> inputCalls()
{
    auto in = [](std::uintptr_t h) { return reinterpret_cast<HMIDIIN>(h); };
    return {
        {"midiInStart", false,
         [=](std::uintptr_t h, MIDIHDR*, UINT) { return midiInStart(in(h)); }},
        {"midiInStop", false, [=](std::uintptr_t h, MIDIHDR*, UINT) { return midiInStop(in(h)); }},
        {"midiInReset", false,
         [=](std::uintptr_t h, MIDIHDR*, UINT) { return midiInReset(in(h)); }},
        {"midiInClose", false,
         [=](std::uintptr_t h, MIDIHDR*, UINT) { return midiInClose(in(h)); }},
        {"midiInPrepareHeader", true,
         [=](std::uintptr_t h, MIDIHDR* p, UINT s) { return midiInPrepareHeader(in(h), p, s); }},
        {"midiInUnprepareHeader", true,
         [=](std::uintptr_t h, MIDIHDR* p, UINT s) { return midiInUnprepareHeader(in(h), p, s); }},
        {"midiInAddBuffer", true,
         [=](std::uintptr_t h, MIDIHDR* p, UINT s) { return midiInAddBuffer(in(h), p, s); }},
    };
}

std::vector<HandleCall> outputCalls()
{
    auto out = [](std::uintptr_t h) { return reinterpret_cast<HMIDIOUT>(h); };
    // The short message is packed from the low byte up: 0x00403C90 is status 0x90, then 0x3C and
    // 0x40, a note on for channel 1.
    return {
        {"midiOutShortMsg", false,
         [=](std::uintptr_t h, MIDIHDR*, UINT) { return midiOutShortMsg(out(h), 0x00403C90); }},
        {"midiOutReset", false,
         [=](std::uintptr_t h, MIDIHDR*, UINT) { return midiOutReset(out(h)); }},
        {"midiOutClose", false,
         [=](std::uintptr_t h, MIDIHDR*, UINT) { return midiOutClose(out(h)); }},
        {"midiOutPrepareHeader", true,
         [=](std::uintptr_t h, MIDIHDR* p, UINT s) { return midiOutPrepareHeader(out(h), p, s); }},
        {"midiOutUnprepareHeader", true,
         [=](std::uintptr_t h, MIDIHDR* p, UINT s) {
             return midiOutUnprepareHeader(out(h), p, s);
         }},
        {"midiOutLongMsg", true,
         [=](std::uintptr_t h, MIDIHDR* p, UINT s) { return midiOutLongMsg(out(h), p, s); }},
    };
}

// Crosses each function with the five handles. A function with a header gets six variants per
// handle, so the seven input functions make 5 * (4 + 3 * 6) = 110 sequences and the six output
// functions 5 * (3 + 3 * 6) = 105.
void addHandleCases(std::vector<Case>& cases, const std::vector<HandleCall>& calls)
{
    // Static because the sequences keep the address of its block and run after this function has
    // returned. It also gives the input and output calls the same address.
    static const FakeHandles fakes;
    const UINT full = sizeof(MIDIHDR);
    // The number of bytes in front of dwOffset, as a caller would pass for a header that ends
    // before that field.
    const UINT upToOffset = offsetof(MIDIHDR, dwOffset);
    for (const HandleCall& c : calls) {
        for (const auto& [handleName, handle] : fakes.all()) {
            const std::string base = c.name + " handle " + handleName;
            if (!c.usesHeader) {
                // c is copied into the closure with its std::function, so the list of calls may go
                // away before the sequence runs.
                cases.push_back({base, [=] { return code(c.call(handle, nullptr, 0)); }});
                continue;
            }
            struct HeaderCase
            {
                std::string name;
                bool null;
                UINT size;
                // Written into dwFlags before the call. 0x2 is MHDR_PREPARED, set here by hand
                // without any prepare call, to see whether the flag alone changes the answer.
                DWORD presetFlags;
            };
            const std::vector<HeaderCase> headers = {
                {"header", false, full, 0},
                {"prepared header", false, full, 0x2},
                {"null header", true, full, 0},
                {"header size 0", false, 0, 0},
                {"header size up to dwOffset", false, upToOffset, 0},
                {"header size-1", false, full - 1, 0},
            };
            for (const HeaderCase& hc : headers) {
                cases.push_back({base + " " + hc.name, [=] {
                                     // Made afresh in each run, so flags left by one call cannot
                                     // reach the next sequence.
                                     Header h;
                                     h.h.dwFlags = hc.presetFlags;
                                     const MMRESULT r =
                                         c.call(handle, hc.null ? nullptr : &h.h, hc.size);
                                     // With a null header the call never saw h, so its flags would
                                     // say nothing and are left out.
                                     return code(r) + (hc.null ? "" : ", " + h.flags());
                                 }});
            }
        }
    }
}

// --- a device that is there, when there is one -----------------------------------------------
// On a machine without MIDI devices these print what opening device 0 gave, so that both sides
// still agree on why nothing else ran.

template <class Handle, class Open, class Close>
std::string withDevice(Open open, Close close, const std::function<std::string(Handle)>& body)
{
    // Opens device 0 without a callback, runs body on the handle and closes it again. When the
    // open fails, body is not run and the result of the open is the whole text. Body must leave
    // the handle open, since the close here is part of the printed result.
    Handle h = nullptr;
    const MMRESULT r = open(&h, 0, 0, 0, 0);
    if (r != 0)
        return "open device 0: " + code(r);
    // A statement of its own, so that body has finished before the close; within a single
    // expression of + the order of the two would not be fixed.
    std::string out = body(h);
    return out + "; close " + code(close(h));
}

void addDeviceCases(std::vector<Case>& cases)
{
    auto openIn = [](HMIDIIN* h, UINT id, DWORD_PTR cb, DWORD_PTR inst, DWORD fl) {
        return midiInOpen(h, id, cb, inst, fl);
    };
    auto openOut = [](HMIDIOUT* h, UINT id, DWORD_PTR cb, DWORD_PTR inst, DWORD fl) {
        return midiOutOpen(h, id, cb, inst, fl);
    };
    auto closeIn = [](HMIDIIN h) { return midiInClose(h); };
    auto closeOut = [](HMIDIOUT h) { return midiOutClose(h); };

    // withDevice holds the first handle open while the second open is tried, so the answer tells
    // how a device already in use responds.
    cases.push_back({"input opened twice", [=] {
                         return withDevice<HMIDIIN>(openIn, closeIn, [](HMIDIIN) {
                             HMIDIIN second = nullptr;
                             return "second open " + code(midiInOpen(&second, 0, 0, 0, 0));
                         });
                     }});
    cases.push_back({"input unprepared header", [=] {
                         return withDevice<HMIDIIN>(openIn, closeIn, [](HMIDIIN h) {
                             Header hd;
                             // The header was never prepared. The result is taken in a separate
                             // statement so that the flags shown are those after the call.
                             const MMRESULT add = midiInAddBuffer(h, &hd.h, sizeof(MIDIHDR));
                             return "add " + code(add) + ", " + hd.flags() + "; unprepare " +
                                    code(midiInUnprepareHeader(h, &hd.h, sizeof(MIDIHDR)));
                         });
                     }});
    // Takes one header through prepare, queue and return, and shows its flags after the add, the
    // reset and the final unprepare. Each step is a push_back of its own, which fixes the order of
    // the calls.
    cases.push_back(
        {"input header queued, then reset", [=] {
             return withDevice<HMIDIIN>(openIn, closeIn, [](HMIDIIN h) {
                 Header hd;
                 std::vector<std::string> r;
                 r.push_back("prepare " + code(midiInPrepareHeader(h, &hd.h, sizeof(MIDIHDR))));
                 r.push_back("add " + code(midiInAddBuffer(h, &hd.h, sizeof(MIDIHDR))));
                 r.push_back(hd.flags());
                 // The header is still queued here, so this add and the unprepare after it ask
                 // about a buffer that the device holds.
                 r.push_back("add again " + code(midiInAddBuffer(h, &hd.h, sizeof(MIDIHDR))));
                 r.push_back("unprepare queued " +
                             code(midiInUnprepareHeader(h, &hd.h, sizeof(MIDIHDR))));
                 // Hands the queued buffer back to the application. hd is a local variable, so the
                 // device must have let go of it before the lambda returns; the unprepare that
                 // follows depends on this too.
                 r.push_back("reset " + code(midiInReset(h)));
                 r.push_back(hd.flags());
                 r.push_back("unprepare " + code(midiInUnprepareHeader(h, &hd.h, sizeof(MIDIHDR))));
                 r.push_back(hd.flags());
                 return join(r);
             });
         }});
    // Opens the device itself instead of through withDevice, because the sequence is about what
    // happens after its own close.
    cases.push_back({"input stale handle", [=] {
                         HMIDIIN h = nullptr;
                         const MMRESULT r = midiInOpen(&h, 0, 0, 0, 0);
                         if (r != 0)
                             return "open device 0: " + code(r);
                         // The elements of a braced list are evaluated from left to right, so the
                         // close comes before the two calls on the stale handle.
                         return join({"close " + code(midiInClose(h)),
                                      "start " + code(midiInStart(h)),
                                      "close again " + code(midiInClose(h))});
                     }});
    cases.push_back({"output opened twice", [=] {
                         return withDevice<HMIDIOUT>(openOut, closeOut, [](HMIDIOUT) {
                             HMIDIOUT second = nullptr;
                             return "second open " + code(midiOutOpen(&second, 0, 0, 0, 0));
                         });
                     }});
    cases.push_back({"output unprepared header", [=] {
                         return withDevice<HMIDIOUT>(openOut, closeOut, [](HMIDIOUT h) {
                             Header hd;
                             // The shortest system exclusive message, just its start and end
                             // bytes. The length is cut from 64 to 2 so that the zeros behind them
                             // are not part of the message. The header is left unprepared on
                             // purpose.
                             hd.data[0] = static_cast<char>(0xF0);
                             hd.data[1] = static_cast<char>(0xF7);
                             hd.h.dwBufferLength = 2;
                             const MMRESULT r = midiOutLongMsg(h, &hd.h, sizeof(MIDIHDR));
                             return "long " + code(r) + ", " + hd.flags();
                         });
                     }});
    cases.push_back({"output stale handle", [=] {
                         HMIDIOUT h = nullptr;
                         const MMRESULT r = midiOutOpen(&h, 0, 0, 0, 0);
                         if (r != 0)
                             return "open device 0: " + code(r);
                         // Close first, then the two calls on the handle it ended, in the order of
                         // the braced list. 0x90 is a status byte with both data bytes zero.
                         return join({"close " + code(midiOutClose(h)),
                                      "short " + code(midiOutShortMsg(h, 0x90)),
                                      "close again " + code(midiOutClose(h))});
                     }});
}

// The order here is the order of the output. The two outputs are compared line by line, so both
// builds must add the same names in the same order.
std::vector<Case> allCases()
{
    std::vector<Case> cases;
    // Prints the bare number of devices, so these two lines already differ when the two sides do
    // not offer the same devices.
    cases.push_back({"midiInGetNumDevs", [] { return std::to_string(midiInGetNumDevs()); }});
    cases.push_back({"midiOutGetNumDevs", [] { return std::to_string(midiOutGetNumDevs()); }});
    addCapsCases<MIDIINCAPSW>(cases, "midiInGetDevCapsW", [](UINT_PTR id, MIDIINCAPSW* c, UINT s) {
        return midiInGetDevCapsW(id, c, s);
    });
    addCapsCases<MIDIOUTCAPSW>(
        cases, "midiOutGetDevCapsW",
        [](UINT_PTR id, MIDIOUTCAPSW* c, UINT s) { return midiOutGetDevCapsW(id, c, s); });
    addOpenCases<HMIDIIN>(
        cases, "midiInOpen",
        [](HMIDIIN* h, UINT id, DWORD_PTR cb, DWORD_PTR inst, DWORD fl) {
            return midiInOpen(h, id, cb, inst, fl);
        },
        [](HMIDIIN h) { return midiInClose(h); }, true);
    addOpenCases<HMIDIOUT>(
        cases, "midiOutOpen",
        [](HMIDIOUT* h, UINT id, DWORD_PTR cb, DWORD_PTR inst, DWORD fl) {
            return midiOutOpen(h, id, cb, inst, fl);
        },
        [](HMIDIOUT h) { return midiOutClose(h); }, false);
    addHandleCases(cases, inputCalls());
    addHandleCases(cases, outputCalls());
    addDeviceCases(cases);
    // Must stay behind every sequence that opens device 0: a handle left open here could make
    // those answer that the device is taken.
    addNullHandleCases(cases, "midiInOpen", [](HMIDIIN* h, UINT id, DWORD_PTR cb, DWORD_PTR inst,
                                               DWORD fl) { return midiInOpen(h, id, cb, inst, fl); });
    addNullHandleCases(cases, "midiOutOpen",
                       [](HMIDIOUT* h, UINT id, DWORD_PTR cb, DWORD_PTR inst, DWORD fl) {
                           return midiOutOpen(h, id, cb, inst, fl);
                       });
    return cases;
}

} // namespace

int main(int argc, char** argv)
{
    // Built in full before the arguments are read, because the names are checked against it.
    const std::vector<Case> cases = allCases();
    int unknown = 0;
    // Checks every argument before anything runs and reports each unknown one, not just the first.
    for (int i = 1; i < argc; ++i) {
        bool found = false;
        for (const Case& c : cases)
            found = found || c.name == argv[i];
        if (!found) {
            std::fprintf(stderr, "winmmcases: no sequence named \"%s\"\n", argv[i]);
            ++unknown;
        }
    }
    // One unknown name stops the whole run, so a mistyped name gives exit code 2 and no partial
    // output.
    if (unknown)
        return 2;
    // Walks the table and not the arguments: the chosen sequences come out in table order, and one
    // named twice runs once.
    for (const Case& c : cases) {
        // Without arguments everything is wanted and the inner loop does not run; otherwise the
        // loop stops at the first argument that matches.
        bool wanted = argc == 1;
        for (int i = 1; i < argc && !wanted; ++i)
            wanted = c.name == argv[i];
        // The sequence runs while printf's arguments are evaluated, so its line appears only once
        // all of its calls have returned.
        if (wanted)
            std::printf("%s: %s\n", c.name.c_str(), c.run().c_str());
    }
    std::fflush(stdout);
    return 0;
}
