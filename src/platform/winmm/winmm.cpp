// The WinMM MIDI functions: argument checks, handles and the choice of backend. The devices'
// own semantics are in MidiInDevice and MidiOutDevice.

#include "platform/winmm/winmm_p.h"

#include "logging/Logging_p.h"
#include "midi/MidiMessage.h"
#include "platform/backends/Settings_p.h"
#include "platform/winmm/WinMMExtensions_p.h"

#include "platform/backends/BackendTable_p.h"
#include "platform/winmm/CallTrace_p.h"
#include "platform/winmm/HeaderFlags_p.h"
#include "platform/winmm/MidiInDevice_p.h"
#include "platform/winmm/MidiOutDevice_p.h"
#include "platform/winmm/WinMMLayer_p.h"

#include <QString>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

using namespace tq3::win;

using tq3::winmm::CallRecord;
using tq3::winmm::Function;
using tq3::winmm::MidiInDevice;
using tq3::winmm::MidiOutDevice;
namespace trace = tq3::winmm::trace;

namespace {

// Handle values start here and grow by the step, so the first device opened gets 0x10000 and the
// next one 0x10010. devCaps takes an id or a handle in the same argument and relies on the two
// ranges not meeting.
constexpr std::uintptr_t kFirstHandle = 0x10000; // far from any device id
constexpr std::uintptr_t kHandleStep = 0x10;

struct Layer
{
    std::mutex mutex;
    bool chosen = false;
    bool forced = false;
    std::string forcedName;
    std::string name;
    std::string error;
    std::string fault; // the backend's, as last asked
    std::unique_ptr<tq3::backend::IBackend> backend;

    // Handles are never reused, so a stale handle stays invalid.
    std::uintptr_t nextHandle = kFirstHandle;
    std::unordered_map<std::uintptr_t, std::shared_ptr<MidiInDevice>> inputs;
    std::unordered_map<std::uintptr_t, std::shared_ptr<MidiOutDevice>> outputs;
    std::set<int> openInputs;
    std::set<int> openOutputs;
    // The ports of our own made through the layer: our id for each, and the backend's. Ours
    // are never reused, and a backend chosen anew knows none of them.
    std::map<UINT, int> ownPorts;
    UINT nextOwnPort = 1;
    // Lost bytes of closed inputs, by device index. After resetLostBytes an entry can hold a
    // negative amount in unsigned wraparound, which only makes sense when the open device's own
    // count is added to it.
    std::map<int, std::uint64_t> lostOnClosed;
    std::map<int, std::uint64_t> lostUnstartedOnClosed; // of them, while not started
};

Layer& layer()
{
    static Layer* l = new Layer; // outlives every thread that may still call WinMM
    return *l;
}

// Who hears of device changes. A lock of its own, not the layer's: backends report changes
// from their threads while a WinMM call may hold the layer's lock and wait on the backend.
struct Watchers
{
    std::mutex mutex;
    std::vector<std::pair<TQ3MIDIWATCHPROC, DWORD_PTR>> list;
};

Watchers& watchers()
{
    static Watchers* w = new Watchers; // as the layer: backends' threads may outlive main
    return *w;
}

// The backends' listener; it lives for good, so a backend never calls a listener that is gone.
class LayerListener final : public tq3::backend::IBackendListener
{
public:
    void devicesChanged() override { tq3::winmm::notifyDevicesChanged(); }
};

LayerListener& layerListener()
{
    static LayerListener* l = new LayerListener;
    return *l;
}

// Builds the backend of that name, or returns null with the reason in *error, so error must not be
// null.
std::unique_ptr<tq3::backend::IBackend>
createNamed(const std::string& name, const tq3::platform::Settings& settings, QString* error)
{
    if (const tq3::backend::BackendEntry* entry = tq3::backend::findBackend(name.c_str()))
        return entry->create(settings, error);
    // A known name without a table entry gets its own message, which tells a build without that
    // backend from a misspelt name. For "alsa" the text reads "this build has no ALSA backend".
    if (name == "alsa" || name == "jack") {
        *error = QStringLiteral("this build has no %1 backend")
                     .arg(QString::fromStdString(name).toUpper());
        return nullptr;
    }
    *error = QStringLiteral("unknown MIDI backend (known: virtual, alsa, jack)");
    return nullptr;
}

// Keeps the wanted name although nothing runs under it, so that tq3midiBackendName and
// tq3midiBackendError both speak of the failed choice.
void failWith(Layer& l, const std::string& name, const QString& why)
{
    l.name = name;
    l.error = "MIDI backend \"" + name + "\" cannot start: " +
              (why.isEmpty() ? std::string("no reason given") : why.toStdString());
}

void chooseBackendLocked(Layer& l);

// A named backend that cannot start stays chosen, with the reason: never a silent switch.
void chooseLocked(Layer& l)
{
    // Callers that need the backend come through here under the lock, so two threads making the
    // first call cannot both choose.
    if (l.chosen)
        return;
    chooseBackendLocked(l);
    // Attached while the lock is still held, before any caller can use the new backend; changes it
    // reports from here on reach the watchers.
    if (l.backend)
        l.backend->setListener(&layerListener());
    if (l.backend)
        qCInfo(lcTq3Backend, "MIDI backend: %s", l.name.c_str());
    else
        qCWarning(lcTq3Backend, "%s", l.error.c_str());
}

void chooseBackendLocked(Layer& l)
{
    // Set before anything is tried, so that a failed choice counts as made and is not repeated on
    // each call.
    l.chosen = true;
    l.error.clear();
    const tq3::platform::Settings settings = tq3::platform::Settings::fromEnvironment();
    std::string wanted;
    // A name from selectBackend goes before the environment's. When neither names a backend, the
    // table is searched further down.
    if (l.forced)
        wanted = l.forcedName;
    else
        wanted = settings.midiBackend.toStdString();
    QString why;
    if (!wanted.empty()) {
        l.backend = createNamed(wanted, settings, &why);
        if (l.backend)
            l.name = l.backend->name();
        else
            failWith(l, wanted, why);
        // Leaves whether or not the backend started: the search below is only for the case where
        // nobody named one.
        return;
    }
    // None can start: no ports, and the reason names what each one misses.
    std::string missing;
    for (const tq3::backend::BackendEntry& entry : tq3::backend::backendTable()) {
        // Entries not marked automatic run only when named, and they are not listed among the
        // missing ones either.
        if (!entry.automatic)
            continue;
        why.clear();
        // The first entry that starts wins, so the order of the table is the order of preference.
        // A failed try leaves backend null again.
        if ((l.backend = entry.create(settings, &why))) {
            l.name = l.backend->name();
            return;
        }
        qCInfo(lcTq3Backend, "MIDI backend %s is not available: %s", entry.name, qPrintable(why));
        // Joins the failures into one text, for example "alsa: reason; jack: reason", with "cannot
        // start" for a backend that gave no reason.
        missing += (missing.empty() ? "" : "; ") + std::string(entry.name) + ": " +
                   (why.isEmpty() ? std::string("cannot start") : why.toStdString());
    }
    l.name.clear();
    l.error = "no MIDI system to use: " +
              (missing.empty() ? std::string("this build has no ALSA or JACK backend") : missing);
}

// Runs the body of a WinMM call, unless an injected fault answers for it, and logs it.
template <class Body> MMRESULT traced(CallRecord& record, Body&& body)
{
    // Until a test asks for counts, faults or the log: one load, and nothing else.
    const bool watched = trace::watched();
    MMRESULT code = MMSYSERR_NOERROR;
    if (watched && trace::shouldFail(record.function, &code)) {
        const bool counts = record.function == Function::midiInGetNumDevs ||
                            record.function == Function::midiOutGetNumDevs;
        record.result = counts ? 0 : code;
        record.injected = true;
        trace::log(record);
        return record.result;
    }
    try {
        record.result = body();
    } catch (const std::bad_alloc&) {
        record.result = MMSYSERR_NOMEM;
    } catch (...) {
        record.result = MMSYSERR_ERROR;
    }
    if (watched)
        trace::log(record);
    return record.result;
}

CallRecord recordOf(Function function)
{
    CallRecord r;
    r.function = function;
    return r;
}

// The record of a call on a device handle, with the header it names when it names one.
template <class Handle>
CallRecord recordOf(Function function, Handle handle, LPMIDIHDR header = nullptr, UINT size = 0)
{
    CallRecord r = recordOf(function);
    r.handle = reinterpret_cast<std::uintptr_t>(handle);
    r.header = header;
    r.size = size;
    return r;
}

// A thread keeps naming the same handle (a sender its output, the push thread the input it
// pumps): the last one it found of each kind is remembered, so that a stream of messages does
// not take the layer's lock for each. Handles are never reused, so the device a handle once
// named is the only one it can name; once it has been closed and let go, the remembered pointer
// has expired.
template <class Device>
std::shared_ptr<Device> findDevice(
    std::uintptr_t key, std::unordered_map<std::uintptr_t, std::shared_ptr<Device>> Layer::*devices)
{
    // One pair per thread and per device type, since each instantiation of the template has its
    // own. The pointer is weak so that an idle thread does not keep a closed device alive.
    thread_local std::uintptr_t lastHandle = 0;
    thread_local std::weak_ptr<Device> lastDevice;
    // A null handle equals the initial value here, but the empty weak_ptr yields nothing and the
    // table has no entry 0, so it ends as not found.
    if (key == lastHandle) {
        // This can return a device that the table has already dropped while another call still
        // holds it, which is why callers also ask closing().
        if (std::shared_ptr<Device> device = lastDevice.lock())
            return device;
    }
    Layer& l = layer();
    std::lock_guard lock(l.mutex);
    const auto it = (l.*devices).find(key);
    if (it == (l.*devices).end())
        return nullptr;
    // Only a hit is remembered; a failed lookup leaves the earlier pair in place.
    lastHandle = key;
    lastDevice = it->second;
    return it->second;
}

std::shared_ptr<MidiInDevice> findInput(HMIDIIN handle)
{
    return findDevice(reinterpret_cast<std::uintptr_t>(handle), &Layer::inputs);
}

std::shared_ptr<MidiOutDevice> findOutput(HMIDIOUT handle)
{
    return findDevice(reinterpret_cast<std::uintptr_t>(handle), &Layer::outputs);
}

// Gives 0 when no backend could start. Otherwise it counts the names the backend lists at this
// moment; the valid device ids run from 0 to one less than that.
UINT deviceCount(bool output)
{
    Layer& l = layer();
    std::lock_guard lock(l.mutex);
    chooseLocked(l);
    if (!l.backend)
        return 0;
    const QStringList names = output ? l.backend->outputNames() : l.backend->inputNames();
    return static_cast<UINT>(names.size());
}

// szPname holds 31 UTF-16 units and a NUL.
void copyName(const QString& name, WCHAR (&out)[tq3::kDeviceNameUnits + 1])
{
    // The cut must leave at most kDeviceNameUnits units: the NUL goes to out[n], and in an array
    // of 32 the last valid n is 31. Taking the array by reference makes the compiler refuse a
    // buffer of another size.
    const QString cut = tq3::cutDeviceName(name);
    const qsizetype n = cut.size();
    for (qsizetype i = 0; i < n; ++i)
        out[i] = static_cast<WCHAR>(cut.at(i).unicode());
    out[n] = 0;
}

// Caps: the device id may also be an open handle of the direction, as in WinMM.
template <class Caps>
MMRESULT devCaps(bool output, UINT_PTR deviceId, Caps* caps, UINT size, Caps filled)
{
    // A null structure to be filled is refused before the device is looked at. Size 0 asks
    // for nothing: it copies nothing and succeeds for a device that is there, whatever the
    // pointer, as Microsoft documents the call.
    if (!caps && size != 0)
        return MMSYSERR_INVALPARAM;
    Layer& l = layer();
    std::lock_guard lock(l.mutex);
    chooseLocked(l);
    if (!l.backend)
        return MMSYSERR_NODRIVER;
    std::uintptr_t index = deviceId;
    if (output) {
        if (const auto it = l.outputs.find(deviceId); it != l.outputs.end())
            index = static_cast<std::uintptr_t>(it->second->index());
    } else {
        if (const auto it = l.inputs.find(deviceId); it != l.inputs.end())
            index = static_cast<std::uintptr_t>(it->second->index());
    }
    const QStringList names = output ? l.backend->outputNames() : l.backend->inputNames();
    if (index >= static_cast<std::uintptr_t>(names.size()))
        return caps ? MMSYSERR_BADDEVICEID : MMSYSERR_INVALPARAM;
    if (size == 0)
        return MMSYSERR_NOERROR; // nothing asked, nothing copied
    copyName(names.at(static_cast<qsizetype>(index)), filled.szPname);
    std::memcpy(caps, &filled, std::min<std::size_t>(size, sizeof filled));
    return MMSYSERR_NOERROR;
}

// Flags 0x30000 with a callback pass. 0x10000, a window callback in WinMM, fails on its kind, and
// 0x20 fails because it lies outside the type mask. With CALLBACK_NULL the callback value is not
// looked at.
MMRESULT checkOpenFlags(DWORD_PTR callback, DWORD flags)
{
    const DWORD kind = flags & CALLBACK_TYPEMASK;
    if ((flags & ~CALLBACK_TYPEMASK) != 0 || (kind != CALLBACK_NULL && kind != CALLBACK_FUNCTION))
        return MMSYSERR_INVALFLAG;
    if (kind == CALLBACK_FUNCTION && callback == 0)
        return MMSYSERR_INVALPARAM;
    return MMSYSERR_NOERROR;
}

// Opens device `deviceId` of one direction: `names` lists that direction's devices, `open`
// is its set of open device indices and `devices` its handle table.
// Whether `device` is the one listed as `listed`: by the system's key and the device's own
// identity where the system has a key, else by name.
bool isListed(const tq3::backend::DeviceInfo& device, const TQ3MIDIDEVICE& listed)
{
    if (!listed.key.isEmpty())
        return device.key == listed.key && device.identity == listed.identity;
    return tq3::cutDeviceName(device.name) == tq3::cutDeviceName(listed.name);
}

// Where the device listed as `listed` under `deviceId` is now: there while it still is, else
// the one place it has moved to; -1 when it is gone or cannot be told apart from another.
int whereListed(const QList<tq3::backend::DeviceInfo>& now, UINT deviceId,
                const TQ3MIDIDEVICE& listed)
{
    if (deviceId < static_cast<UINT>(now.size()) && isListed(now.at(deviceId), listed))
        return static_cast<int>(deviceId);
    int found = -1;
    for (qsizetype i = 0; i < now.size(); ++i) {
        if (!isListed(now.at(i), listed))
            continue;
        if (found >= 0)
            return -1;
        found = static_cast<int>(i);
    }
    return found;
}

template <class Device, class Handle, class Devices>
MMRESULT openDevice(Handle* handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                    DWORD flags, bool output, std::set<int> Layer::*open, Devices Layer::*devices,
                    const TQ3MIDIDEVICE* listed = nullptr, UINT* opened = nullptr)
{
    if (handle)
        *handle = nullptr;
    Layer& l = layer();
    std::lock_guard lock(l.mutex);
    chooseLocked(l);
    if (!l.backend)
        return MMSYSERR_NODRIVER;
    // One listing, which the backend's open then follows: the device checked is the one opened.
    const QList<tq3::backend::DeviceInfo> now = l.backend->devices(output);
    if (listed) {
        const int at = whereListed(now, deviceId, *listed);
        if (at < 0)
            return MIDIERR_NODEVICE;
        deviceId = static_cast<UINT>(at);
    }
    // As in WinMM, a device that is not there is the answer before any fault of the arguments.
    if (deviceId >= static_cast<UINT>(now.size()))
        return MMSYSERR_BADDEVICEID;
    if (!handle)
        return MMSYSERR_INVALPARAM;
    if (const MMRESULT r = checkOpenFlags(callback, flags))
        return r;
    const int index = static_cast<int>(deviceId);
    if ((l.*open).count(index))
        return MMSYSERR_ALLOCATED;
    const std::uintptr_t value = l.nextHandle;
    l.nextHandle += kHandleStep;
    const auto h = reinterpret_cast<Handle>(value);
    auto device = std::make_shared<Device>(h, index, callback, instance, flags);
    if (const MMRESULT r = device->open(*l.backend))
        return r;
    // In both tables or in neither: out of memory half way, the device would stay open with no
    // handle to close it by.
    (l.*open).insert(index);
    try {
        (l.*devices).emplace(value, device);
    } catch (...) {
        (l.*open).erase(index);
        throw;
    }
    *handle = h;
    if (opened)
        *opened = deviceId;
    return MMSYSERR_NOERROR;
}

MMRESULT openInput(LPHMIDIIN handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                   DWORD flags, const TQ3MIDIDEVICE* listed = nullptr, UINT* opened = nullptr)
{
    return openDevice<MidiInDevice>(handle, deviceId, callback, instance, flags, false,
                                    &Layer::openInputs, &Layer::inputs, listed, opened);
}

MMRESULT openOutput(LPHMIDIOUT handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                    DWORD flags, const TQ3MIDIDEVICE* listed = nullptr, UINT* opened = nullptr)
{
    return openDevice<MidiOutDevice>(handle, deviceId, callback, instance, flags, true,
                                     &Layer::openOutputs, &Layer::outputs, listed, opened);
}

// The common gate for calls on an open device. A null pointer means the handle is not in the
// table, and closing() turns away calls that arrive during a close. The caller's shared_ptr keeps
// the device alive through op, and this function takes no layer lock around it.
template <class Device, class Op> MMRESULT onDevice(const std::shared_ptr<Device>& device, Op&& op)
{
    if (!device || device->closing())
        return MMSYSERR_INVALHANDLE;
    return op(*device);
}

// op receives only the header: the device merely proves that the handle is good, and op is not
// told which device the header was prepared through. The handle is judged first, so a bad handle
// wins when both arguments are wrong.
template <class Device>
MMRESULT headerCall(const std::shared_ptr<Device>& device, MIDIHDR* header, UINT size,
                    MMRESULT (*op)(MIDIHDR*))
{
    if (!device || device->closing())
        return MMSYSERR_INVALHANDLE;
    if (const MMRESULT r = tq3::winmm::checkHeaderArgument(header, size))
        return r;
    return op(header);
}

// Serves both directions, as each device type has a lost() of its own.
template <class Device> MMRESULT deviceLost(const std::shared_ptr<Device>& device, BOOL* lost)
{
    return onDevice(device, [lost](Device& open) -> MMRESULT {
        if (!lost)
            return MMSYSERR_INVALPARAM;
        *lost = open.lost() ? TRUE : FALSE;
        return MMSYSERR_NOERROR;
    });
}

} // namespace

namespace tq3::winmm {

MMRESULT selectBackend(const char* name)
{
    Layer& l = layer();
    std::lock_guard lock(l.mutex);
    if (!l.openInputs.empty() || !l.openOutputs.empty())
        return MMSYSERR_ALLOCATED;
    l.backend.reset();
    l.ownPorts.clear();
    l.chosen = false;
    l.forced = name != nullptr;
    l.forcedName = name ? name : "";
    l.name.clear();
    l.error.clear();
    return MMSYSERR_NOERROR;
}

bool anyDeviceOpen()
{
    Layer& l = layer();
    std::lock_guard lock(l.mutex);
    return !l.openInputs.empty() || !l.openOutputs.empty();
}

namespace {
// Adds the counts of closed devices to those of the devices open now. midiInClose moves a device
// from one to the other under the same lock, so a device is not counted in both. Entries made
// negative by resetLostBytes come out right because the sum wraps in the same way.
std::uint64_t sumLost(int index, bool unstartedOnly)
{
    Layer& l = layer();
    std::lock_guard lock(l.mutex);
    std::uint64_t total = 0;
    for (const auto& [i, n] : unstartedOnly ? l.lostUnstartedOnClosed : l.lostOnClosed)
        if (index < 0 || i == index)
            total += n;
    for (const auto& [h, device] : l.inputs)
        if (index < 0 || device->index() == index)
            total += unstartedOnly ? device->lostBytesUnstarted() : device->lostBytes();
    return total;
}
} // namespace

std::uint64_t lostBytes(int index)
{
    return sumLost(index, false);
}

std::uint64_t lostBytesUnstarted(int index)
{
    return sumLost(index, true);
}

void notifyDevicesChanged()
{
    Watchers& w = watchers();
    // A proc must not watch or unwatch from inside its call: the same thread already holds this
    // mutex, and it is not recursive.
    std::lock_guard lock(w.mutex); // held during the calls: unwatching waits for them
    for (const auto& [proc, instance] : w.list)
        proc(instance);
}

namespace {
// Kept as the negative, so that message times are supported until someone says otherwise. Relaxed
// order is enough, as the flag guards no other data.
std::atomic<bool> g_messageTimeUnsupported{false};
} // namespace

void setMessageTimeSupported(bool supported)
{
    g_messageTimeUnsupported.store(!supported, std::memory_order_relaxed);
}

bool inputStartTime(HMIDIIN handle, std::int64_t* time)
{
    const std::shared_ptr<MidiInDevice> device = findInput(handle);
    // A false return leaves *time untouched, be it for an unknown handle, a device being closed or
    // a null pointer.
    if (!device || device->closing() || !time)
        return false;
    *time = device->startTime();
    return true;
}

void resetLostBytes()
{
    Layer& l = layer();
    std::lock_guard lock(l.mutex);
    l.lostOnClosed.clear();
    l.lostUnstartedOnClosed.clear();
    // Open devices keep their own counts; count from their present value on.
    for (const auto& [h, device] : l.inputs) {
        // The unsigned wraparound is intended. With 5 bytes lost on an open device, an entry of 0
        // becomes 2^64 - 5; once the device has lost 8, sumLost gives 3, and a close at that point
        // leaves 3 in the entry.
        l.lostOnClosed[device->index()] -= device->lostBytes();
        l.lostUnstartedOnClosed[device->index()] -= device->lostBytesUnstarted();
    }
}

} // namespace tq3::winmm

namespace tq3::win {

UINT midiInGetNumDevs(void)
{
    CallRecord r = recordOf(Function::midiInGetNumDevs);
    traced(r, [] { return deviceCount(false); });
    return r.injected ? 0 : r.result;
}

UINT midiOutGetNumDevs(void)
{
    CallRecord r = recordOf(Function::midiOutGetNumDevs);
    traced(r, [] { return deviceCount(true); });
    return r.injected ? 0 : r.result;
}

MMRESULT midiInGetDevCapsW(UINT_PTR deviceId, MIDIINCAPSW* caps, UINT size)
{
    CallRecord r = recordOf(Function::midiInGetDevCapsW);
    r.device = deviceId;
    r.size = size;
    return traced(r, [&] {
        // Zeroed first, so dwSupport and the units after the name's NUL are 0. devCaps fills in
        // szPname once it has found the device.
        MIDIINCAPSW filled{};
        filled.wMid = 0xFFFF; // unmapped manufacturer and product
        filled.wPid = 0xFFFF;
        filled.vDriverVersion = 0x0100;
        return devCaps(false, deviceId, caps, size, filled);
    });
}

MMRESULT midiOutGetDevCapsW(UINT_PTR deviceId, MIDIOUTCAPSW* caps, UINT size)
{
    CallRecord r = recordOf(Function::midiOutGetDevCapsW);
    r.device = deviceId;
    r.size = size;
    return traced(r, [&] {
        MIDIOUTCAPSW filled{};
        filled.wMid = 0xFFFF;
        filled.wPid = 0xFFFF;
        filled.vDriverVersion = 0x0100;
        filled.wTechnology = 1; // MOD_MIDIPORT: a hardware port
        // One bit for each of the 16 MIDI channels. Voices and notes stay 0, as they describe a
        // synthesiser and not a port.
        filled.wChannelMask = 0xFFFF;
        return devCaps(true, deviceId, caps, size, filled);
    });
}

MMRESULT midiInOpen(LPHMIDIIN handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                    DWORD flags)
{
    return tq3midiInOpenListed(handle, deviceId, nullptr, callback, instance, flags, nullptr);
}

MMRESULT tq3midiInOpenListed(LPHMIDIIN handle, UINT deviceId, const TQ3MIDIDEVICE* listed,
                             DWORD_PTR callback, DWORD_PTR instance, DWORD flags, UINT* opened)
{
    CallRecord r = recordOf(Function::midiInOpen);
    r.device = deviceId;
    r.value = flags;
    CallRecord* rec = &r;
    const MMRESULT result = traced(r, [&] {
        const MMRESULT res = openInput(handle, deviceId, callback, instance, flags, listed, opened);
        if (res == MMSYSERR_NOERROR)
            rec->handle = reinterpret_cast<std::uintptr_t>(*handle);
        return res;
    });
    if (r.injected && handle)
        *handle = nullptr;
    return result;
}

MMRESULT midiInPrepareHeader(HMIDIIN handle, LPMIDIHDR header, UINT size)
{
    CallRecord r = recordOf(Function::midiInPrepareHeader, handle, header, size);
    return traced(
        r, [&] { return headerCall(findInput(handle), header, size, &tq3::winmm::prepareHeader); });
}

MMRESULT midiInUnprepareHeader(HMIDIIN handle, LPMIDIHDR header, UINT size)
{
    CallRecord r = recordOf(Function::midiInUnprepareHeader, handle, header, size);
    return traced(r, [&] {
        return headerCall(findInput(handle), header, size, &tq3::winmm::unprepareHeader);
    });
}

MMRESULT midiInAddBuffer(HMIDIIN handle, LPMIDIHDR header, UINT size)
{
    CallRecord r = recordOf(Function::midiInAddBuffer, handle, header, size);
    return traced(r, [&] {
        // addBuffer needs the device itself, so this goes through onDevice instead of headerCall;
        // the order of the checks, handle and then header, is the same.
        return onDevice(findInput(handle), [&](MidiInDevice& d) {
            if (const MMRESULT e = tq3::winmm::checkHeaderArgument(header, size))
                return e;
            return d.addBuffer(header);
        });
    });
}

MMRESULT midiInStart(HMIDIIN handle)
{
    CallRecord r = recordOf(Function::midiInStart, handle);
    return traced(
        r, [&] { return onDevice(findInput(handle), [](MidiInDevice& d) { return d.start(); }); });
}

MMRESULT midiInStop(HMIDIIN handle)
{
    CallRecord r = recordOf(Function::midiInStop, handle);
    return traced(
        r, [&] { return onDevice(findInput(handle), [](MidiInDevice& d) { return d.stop(); }); });
}

MMRESULT midiInReset(HMIDIIN handle)
{
    CallRecord r = recordOf(Function::midiInReset, handle);
    return traced(
        r, [&] { return onDevice(findInput(handle), [](MidiInDevice& d) { return d.reset(); }); });
}

MMRESULT midiInClose(HMIDIIN handle)
{
    CallRecord r = recordOf(Function::midiInClose, handle);
    return traced(r, [&] {
        // The lookup does without onDevice, so it is beginClose that decides whether the close may
        // go ahead. Its error returns before any table has changed.
        const std::shared_ptr<MidiInDevice> device = findInput(handle);
        if (!device)
            return MMSYSERR_INVALHANDLE;
        if (const MMRESULT e = device->beginClose())
            return e;
        // Runs without the layer's lock, so it does not hold up calls on other devices. The index
        // is still in openInputs, which keeps others from opening the device again and
        // selectBackend from destroying the backend meanwhile.
        device->finishClose();
        Layer& l = layer();
        std::lock_guard lock(l.mutex);
        // Erasing and counting share one lock, so sumLost sees the device either in the table or
        // among the closed ones. The local shared_ptr keeps the device readable after its entry
        // has gone.
        l.inputs.erase(reinterpret_cast<std::uintptr_t>(handle));
        l.lostOnClosed[device->index()] += device->lostBytes();
        l.lostUnstartedOnClosed[device->index()] += device->lostBytesUnstarted();
        l.openInputs.erase(device->index());
        return MMSYSERR_NOERROR;
    });
}

MMRESULT midiOutOpen(LPHMIDIOUT handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                     DWORD flags)
{
    return tq3midiOutOpenListed(handle, deviceId, nullptr, callback, instance, flags, nullptr);
}

MMRESULT tq3midiOutOpenListed(LPHMIDIOUT handle, UINT deviceId, const TQ3MIDIDEVICE* listed,
                              DWORD_PTR callback, DWORD_PTR instance, DWORD flags, UINT* opened)
{
    CallRecord r = recordOf(Function::midiOutOpen);
    r.device = deviceId;
    r.value = flags;
    CallRecord* rec = &r;
    const MMRESULT result = traced(r, [&] {
        const MMRESULT res =
            openOutput(handle, deviceId, callback, instance, flags, listed, opened);
        if (res == MMSYSERR_NOERROR)
            rec->handle = reinterpret_cast<std::uintptr_t>(*handle);
        return res;
    });
    if (r.injected && handle)
        *handle = nullptr;
    return result;
}

MMRESULT midiOutShortMsg(HMIDIOUT handle, DWORD message)
{
    CallRecord r = recordOf(Function::midiOutShortMsg, handle);
    // The message is packed with its status in the lowest byte: 0x7F3C90 is a note-on (0x90) for
    // key 0x3C with velocity 0x7F.
    r.value = message;
    return traced(r, [&] {
        return onDevice(findOutput(handle),
                        [message](MidiOutDevice& d) { return d.shortMsg(message); });
    });
}

MMRESULT midiOutPrepareHeader(HMIDIOUT handle, LPMIDIHDR header, UINT size)
{
    CallRecord r = recordOf(Function::midiOutPrepareHeader, handle, header, size);
    return traced(r, [&] {
        return headerCall(findOutput(handle), header, size, &tq3::winmm::prepareHeader);
    });
}

MMRESULT midiOutUnprepareHeader(HMIDIOUT handle, LPMIDIHDR header, UINT size)
{
    CallRecord r = recordOf(Function::midiOutUnprepareHeader, handle, header, size);
    return traced(r, [&] {
        return headerCall(findOutput(handle), header, size, &tq3::winmm::unprepareHeader);
    });
}

MMRESULT midiOutLongMsg(HMIDIOUT handle, LPMIDIHDR header, UINT size)
{
    CallRecord r = recordOf(Function::midiOutLongMsg, handle, header, size);
    return traced(r, [&] {
        // The device is looked up and checked before the header, and longMsg sees only a header
        // that passed checkHeaderArgument.
        return onDevice(findOutput(handle), [&](MidiOutDevice& d) {
            if (const MMRESULT e = tq3::winmm::checkHeaderArgument(header, size))
                return e;
            return d.longMsg(header);
        });
    });
}

MMRESULT midiOutReset(HMIDIOUT handle)
{
    CallRecord r = recordOf(Function::midiOutReset, handle);
    return traced(r, [&] {
        return onDevice(findOutput(handle), [](MidiOutDevice& d) { return d.reset(); });
    });
}

MMRESULT midiOutClose(HMIDIOUT handle)
{
    CallRecord r = recordOf(Function::midiOutClose, handle);
    return traced(r, [&] {
        const std::shared_ptr<MidiOutDevice> device = findOutput(handle);
        if (!device)
            return MMSYSERR_INVALHANDLE;
        if (const MMRESULT e = device->beginClose())
            return e;
        // The same order as in midiInClose: the device finishes without the layer's lock, and only
        // then are its handle and index given up. Outputs have no loss counts to carry over.
        device->finishClose();
        Layer& l = layer();
        std::lock_guard lock(l.mutex);
        l.outputs.erase(reinterpret_cast<std::uintptr_t>(handle));
        l.openOutputs.erase(device->index());
        return MMSYSERR_NOERROR;
    });
}

// This can be the call that makes the choice, and so starts a backend. The pointer leads into the
// layer's own string, which selectBackend changes: copy the text instead of keeping the pointer.
const char* tq3midiBackendName(void)
{
    Layer& l = layer();
    std::lock_guard lock(l.mutex);
    chooseLocked(l);
    return l.name.c_str();
}

const char* tq3midiBackendError(void)
{
    Layer& l = layer();
    std::lock_guard lock(l.mutex);
    chooseLocked(l);
    if (l.error.empty() && l.backend) {
        // A backend that started may stop serving (a server that no longer answers).
        l.fault = l.backend->fault();
        return l.fault.c_str();
    }
    return l.error.c_str();
}

MMRESULT tq3midiWatchDevices(TQ3MIDIWATCHPROC proc, DWORD_PTR instance)
{
    if (!proc)
        return MMSYSERR_INVALPARAM;
    {
        // The backend tells of changes only once it runs.
        Layer& l = layer();
        // Released at the end of the block, before the watchers' lock is taken. A proc that calls
        // WinMM holds the watchers' lock and wants the layer's; holding both here in the opposite
        // order could deadlock.
        std::lock_guard lock(l.mutex);
        chooseLocked(l);
    }
    Watchers& w = watchers();
    std::lock_guard lock(w.mutex);
    const std::pair<TQ3MIDIWATCHPROC, DWORD_PTR> entry{proc, instance};
    // Proc and instance count together: the same proc may watch several times with different
    // instances.
    if (std::find(w.list.begin(), w.list.end(), entry) != w.list.end())
        return MMSYSERR_ALLOCATED;
    try {
        // Caught here because this call does not run inside traced.
        w.list.push_back(entry);
    } catch (const std::bad_alloc&) {
        return MMSYSERR_NOMEM;
    }
    return MMSYSERR_NOERROR;
}

// Needs exactly the pair that was registered. After it returns, the proc is not running for that
// instance and will not be called for it again, so the caller may release what instance refers to.
MMRESULT tq3midiUnwatchDevices(TQ3MIDIWATCHPROC proc, DWORD_PTR instance)
{
    Watchers& w = watchers();
    std::lock_guard lock(w.mutex);
    const auto it = std::find(w.list.begin(), w.list.end(), std::make_pair(proc, instance));
    if (it == w.list.end())
        return MMSYSERR_INVALPARAM;
    w.list.erase(it);
    return MMSYSERR_NOERROR;
}

// Like the other tq3midi functions, this one does not go through traced, so it leaves no log
// record and no fault is injected into it.
MMRESULT tq3midiInGetLost(HMIDIIN handle, BOOL* lost)
{
    return deviceLost(findInput(handle), lost);
}

MMRESULT tq3midiOutGetLost(HMIDIOUT handle, BOOL* lost)
{
    return deviceLost(findOutput(handle), lost);
}

MMRESULT tq3midiInGetLostBytes(HMIDIIN handle, unsigned long long* lost)
{
    return onDevice(findInput(handle), [lost](MidiInDevice& device) -> MMRESULT {
        if (!lost)
            return MMSYSERR_INVALPARAM;
        *lost = device.lostBytes();
        return MMSYSERR_NOERROR;
    });
}

MMRESULT tq3midiOutGetByteRate(HMIDIOUT handle, double* bytesPerSecond)
{
    return onDevice(findOutput(handle), [bytesPerSecond](MidiOutDevice& device) -> MMRESULT {
        if (!bytesPerSecond)
            return MMSYSERR_INVALPARAM;
        *bytesPerSecond = device.bytesPerSecond();
        return MMSYSERR_NOERROR;
    });
}

MMRESULT tq3midiInGetLoss(HMIDIIN handle, TQ3MIDIINLOSS* loss)
{
    return onDevice(findInput(handle), [loss](MidiInDevice& device) -> MMRESULT {
        if (!loss)
            return MMSYSERR_INVALPARAM;
        // The two counts pass through locals and are copied afterwards, while the reason is
        // written straight into the caller's structure.
        std::uint64_t messages = 0, bytes = 0;
        device.loss(&messages, &bytes, &loss->reason);
        loss->messages = messages;
        loss->bytes = bytes;
        return MMSYSERR_NOERROR;
    });
}

MMRESULT tq3midiInSetPump(HMIDIIN handle, HANDLE event)
{
    return onDevice(findInput(handle),
                    [event](MidiInDevice& device) { return device.setPump(event); });
}

MMRESULT tq3midiInPump(HMIDIIN handle, DWORD bytes, BOOL* more)
{
    const MMRESULT result = onDevice(findInput(handle), [bytes, more](MidiInDevice& device) {
        bool waiting = false;
        // A request of 0 bytes means no limit and becomes SIZE_MAX. *more is written only when the
        // device was found open, so the caller should give it a value beforehand.
        const MMRESULT r = device.pump(bytes ? bytes : SIZE_MAX, &waiting);
        if (more)
            *more = waiting ? TRUE : FALSE;
        return r;
    });
    // Whatever the pump found (the handle perhaps closed by another thread meanwhile).
    MidiInDevice::releaseHold(handle);
    return result;
}

MMRESULT tq3midiInPumpIdle(HMIDIIN handle)
{
    return onDevice(findInput(handle), [](MidiInDevice& device) { return device.pumpIdle(); });
}

MMRESULT tq3midiInGetMessageTime(HMIDIIN handle, long long* time)
{
    // Asked before the arguments are checked, so while message times are switched off even a null
    // pointer gets MMSYSERR_NOTSUPPORTED.
    if (tq3::winmm::g_messageTimeUnsupported.load(std::memory_order_relaxed))
        return MMSYSERR_NOTSUPPORTED;
    if (!time)
        return MMSYSERR_INVALPARAM;
    // No lookup and no lock: the callback that asks is made with none held, and the answer is
    // the thread's own.
    std::int64_t us = 0;
    // The answer goes through a local, since std::int64_t and long long can be different types;
    // *time is written only on success.
    if (!MidiInDevice::callbackTime(handle, &us))
        return MMSYSERR_INVALHANDLE;
    *time = us;
    return MMSYSERR_NOERROR;
}

MMRESULT tq3midiGetDevices(BOOL output, QList<TQ3MIDIDEVICE>* devices)
{
    if (!devices)
        return MMSYSERR_INVALPARAM;
    devices->clear();
    // Logged, and failed by a fault, as the device count that it stands for: no devices.
    CallRecord r = recordOf(output ? Function::midiOutGetNumDevs : Function::midiInGetNumDevs);
    traced(r, [&]() -> MMRESULT {
        Layer& l = layer();
        std::lock_guard lock(l.mutex);
        chooseLocked(l);
        if (!l.backend)
            return 0;
        for (const tq3::backend::DeviceInfo& d : l.backend->devices(output != FALSE))
            devices->append({d.name, d.key, d.identity});
        return static_cast<MMRESULT>(devices->size());
    });
    if (r.injected)
        devices->clear();
    return MMSYSERR_NOERROR;
}

MMRESULT tq3midiCreatePort(const QString& name, BOOL output, UINT* id, QString* fullName)
{
    if (!id || name.isEmpty())
        return MMSYSERR_INVALPARAM;
    MMRESULT result;
    {
        Layer& l = layer();
        std::lock_guard lock(l.mutex);
        chooseLocked(l);
        if (!l.backend)
            return MMSYSERR_NODRIVER;
        int made = -1;
        result = l.backend->createPort(name, output != FALSE, &made, fullName);
        if (result == MMSYSERR_NOERROR) {
            try {
                l.ownPorts.emplace(l.nextOwnPort, made);
            } catch (const std::bad_alloc&) {
                l.backend->removePort(made);
                return MMSYSERR_NOMEM;
            }
            *id = l.nextOwnPort++;
        }
    }
    // Not under the layer's lock: watchers may list the devices.
    if (result == MMSYSERR_NOERROR)
        tq3::winmm::notifyDevicesChanged();
    return result;
}

MMRESULT tq3midiRemovePort(UINT id)
{
    MMRESULT result;
    {
        Layer& l = layer();
        std::lock_guard lock(l.mutex);
        const auto it = l.ownPorts.find(id);
        if (!l.backend || it == l.ownPorts.end())
            return MMSYSERR_INVALPARAM;
        result = l.backend->removePort(it->second);
        l.ownPorts.erase(it);
    }
    if (result == MMSYSERR_NOERROR)
        tq3::winmm::notifyDevicesChanged();
    return result;
}

MMRESULT tq3midiGetPortConnections(UINT id, UINT* count)
{
    if (!count)
        return MMSYSERR_INVALPARAM;
    Layer& l = layer();
    std::lock_guard lock(l.mutex);
    const auto it = l.ownPorts.find(id);
    if (!l.backend || it == l.ownPorts.end())
        return MMSYSERR_INVALPARAM;
    unsigned n = 0;
    const MMRESULT result = l.backend->portConnections(it->second, &n);
    if (result == MMSYSERR_NOERROR)
        *count = n;
    return result;
}

MMRESULT tq3midiGetDevOwnPort(BOOL output, UINT deviceId, UINT* id, QString* fullName)
{
    Layer& l = layer();
    std::lock_guard lock(l.mutex);
    chooseLocked(l);
    if (!l.backend)
        return MMSYSERR_NODRIVER;
    const QStringList names = output ? l.backend->outputNames() : l.backend->inputNames();
    if (deviceId >= static_cast<UINT>(names.size()))
        return MMSYSERR_BADDEVICEID;
    const int own = l.backend->ownPortAt(output != FALSE, static_cast<int>(deviceId), fullName);
    const auto it = std::find_if(l.ownPorts.begin(), l.ownPorts.end(),
                                 [own](const auto& entry) { return entry.second == own; });
    if (own < 0 || it == l.ownPorts.end())
        return MIDIERR_NODEVICE;
    if (id)
        *id = it->first;
    return MMSYSERR_NOERROR;
}

void tq3midiSetClientName(const QString& name, bool explicitly)
{
    tq3::platform::setClientName(name, explicitly);
}

MMRESULT tq3midiSelectBackend(const char* name)
{
    return tq3::winmm::selectBackend(name);
}

} // namespace tq3::win
