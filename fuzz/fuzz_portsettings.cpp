// Port identities over stored lists that anything may have written: random device names,
// corrupt and duplicate ids, lists of different lengths, huge lists and files that are not
// settings at all, through init, Release and a second run. Every port must get a non-null
// UUID, the entry texts read back as they were made (port list, lookups by number, identity
// and name), the stored lists may only grow at their ends, and a port whose entry text could be
// stored keeps its identity in the next run.

#include "FuzzCheck.h"

#include "ports/PortEntryText_p.h"
#include "ports/UniIMIDIPortAccessor.h"
#include "transport/TMIDIPortInfo.h"
#include "utilities/GuidConversion.h"
#include "win32api/Win32Api_p.h"
#include "winmidi/TWinMIDI.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QSettings>
#include <QStringList>
#include <QUuid>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

const QString kDomain = QStringLiteral("tq3-fuzz");
const QString kNames[2] = {QStringLiteral("/preferences/SystemPorts/Input/portNames"),
                           QStringLiteral("/preferences/SystemPorts/Output/portNames")};
const QString kIds[2] = {QStringLiteral("/preferences/SystemPorts/Input/portIds"),
                         QStringLiteral("/preferences/SystemPorts/Output/portIds")};
const QString kMarker[2] = {QStringLiteral("<[Inp]>"), QStringLiteral("<[Out]>")};

QString g_root;
int g_run = 0;

class Devices : public UniIMIDIPortAccessor
{
public:
    Devices(const QString& product, const QStringList (&names)[2])
        : UniIMIDIPortAccessor(kDomain, product), m_names{names[0], names[1]}
    {
    }

protected:
    QString systemPortName(int index, bool direction) override
    {
        const QStringList& list = m_names[direction];
        if (index < 0 || index >= list.size() || list.at(index).isEmpty())
            return QString();
        return list.at(index) + kMarker[direction];
    }
    int numberOfSystemPorts(bool direction) override { return int(m_names[direction].size()); }

private:
    QStringList m_names[2];
};

// A few fixed identities, so that the fuzzer can store the same one twice.
QString poolId(int i)
{
    static const char* const ids[] = {
        "{11111111-1111-4111-8111-111111111111}", "{22222222-2222-4222-8222-222222222222}",
        "{33333333-3333-4333-8333-333333333333}", "{aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee}"};
    return QString::fromLatin1(ids[i % 4]);
}

QString randomText(FuzzedDataProvider& in, std::size_t maxUnits)
{
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, maxUnits);
    QString s;
    for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0:
            s += QLatin1Char(';');
            break;
        case 1:
            s += kMarker[in.ConsumeBool()];
            break;
        case 2: // any UTF-16 unit, lone surrogates and NUL included
            s += QChar(in.ConsumeIntegral<char16_t>());
            break;
        default:
            s += QChar(char16_t('A' + in.ConsumeIntegralInRange(0, 5)));
            break;
        }
    }
    return s;
}

QString deviceName(FuzzedDataProvider& in)
{
    if (in.ConsumeIntegralInRange(0, 3) == 0)
        return QString(); // a device that reports no name
    if (in.ConsumeBool())
        return QString(QChar(char16_t('A' + in.ConsumeIntegralInRange(0, 3)))); // repeats
    return randomText(in, 40);
}

QString storedName(FuzzedDataProvider& in, const QStringList (&devices)[2], int side)
{
    if (in.ConsumeBool() && !devices[side].isEmpty()) {
        const int i = in.ConsumeIntegralInRange(0, int(devices[side].size()) - 1);
        const QString& name = devices[side].at(i);
        // Usually the entry text the device has; sometimes that of another port number.
        const int number =
            in.ConsumeIntegralInRange(0, 3) == 0 ? in.ConsumeIntegralInRange(0, 9) : i + 1;
        return QString::number(number) + QLatin1Char(';') +
               (name.isEmpty() ? QString() : name + kMarker[side]);
    }
    return randomText(in, 30);
}

QString storedId(FuzzedDataProvider& in)
{
    switch (in.ConsumeIntegralInRange(0, 6)) {
    case 0:
        return poolId(in.ConsumeIntegral<int>() & 3).toUpper();
    case 1:
        return poolId(in.ConsumeIntegral<int>() & 3).mid(1, 36); // no braces
    case 2:
        return QUuid().toString();
    case 3:
        return randomText(in, 40);
    case 4:
        return QUuid::createUuid().toString();
    default:
        return poolId(in.ConsumeIntegral<int>() & 3);
    }
}

struct Lists
{
    QStringList names;
    QStringList ids;
};

QSettings::Scope scopeOf(int store)
{
    return store == 0 ? QSettings::SystemScope : QSettings::UserScope;
}

Lists readLists(const QString& product, int store, int side)
{
    QSettings s(QSettings::NativeFormat, scopeOf(store), kDomain, product);
    s.setFallbacksEnabled(false);
    return {s.value(kNames[side]).toStringList(), s.value(kIds[side]).toStringList()};
}

// The identity that the stored pairs give `text`: the first pair with that text whose id is
// a UUID not given to another port already, or null.
QUuid storedIdentity(const Lists& lists, const QString& text, const QSet<QUuid>& given)
{
    for (qsizetype k = 0; k < lists.names.size() && k < lists.ids.size(); ++k) {
        if (lists.names.at(k) == text) {
            const QUuid id(lists.ids.at(k));
            if (!id.isNull() && !given.contains(id))
                return id;
        }
    }
    return QUuid();
}

// A wide string as the code units it holds. (QString::fromUtf16 would drop a leading U+FEFF as
// a byte order mark, which a device name may well begin with.)
template <typename Char> QString wideText(const Char* text)
{
    static_assert(sizeof(Char) == sizeof(char16_t));
    const auto* units = reinterpret_cast<const char16_t*>(text);
    return QString(reinterpret_cast<const QChar*>(units),
                   qsizetype(std::char_traits<char16_t>::length(units)));
}

bool isPrefix(const QStringList& head, const QStringList& whole)
{
    return head.size() <= whole.size() && whole.mid(0, head.size()) == head;
}

// Everything that reads entry texts back, over what init made of them: the port list, the
// lookups between port numbers and identities, names, and identities by name.
void readEntryTexts(IMIDIPortAccessor* accessor)
{
    auto* transport = static_cast<TWinMIDI*>(&MIDITransportInstance(accessor));
    for (const bool direction : {false, true}) {
        const TSystemMIDIMap& map = accessor->plugs(direction);
        TMIDIPortInfoList list{0, nullptr};
        TMIDITransport::MIDIPorts(accessor, direction, &list);
        FUZZ_CHECK(list.count == int(map.size()));
        for (int i = 0; i < list.count; ++i) {
            const QUuid id = uuidFromGUID(list.ports[i].uuid);
            FUZZ_CHECK(map.contains(id));
            FUZZ_CHECK(list.ports[i].portNumber == tq3::ports::entryPortNumber(map.value(id)));
            // A wide string ends at its first NUL, which a device name cannot hold anyway.
            const QString name = tq3::ports::entryPortName(map.value(id));
            FUZZ_CHECK(wideText(list.ports[i].name) == name.left(name.indexOf(QChar())));
            CoTaskMemFree(list.ports[i].name);
        }
        CoTaskMemFree(list.ports);

        for (auto it = map.begin(); it != map.end(); ++it) {
            const int number = tq3::ports::entryPortNumber(it.value());
            FUZZ_CHECK((direction ? transport->getOutDescriptorPort(it.key())
                                  : transport->getInpDescriptorPort(it.key())) == number);
            // The first port in identity order with that number answers for it.
            const QUuid byNumber = direction ? transport->getOutPortDescriptor(number)
                                             : transport->getInpPortDescriptor(number);
            FUZZ_CHECK(tq3::ports::entryPortNumber(map.value(byNumber)) == number);
            FUZZ_CHECK(!transport->friendlyName(it.key()).isEmpty());
            FUZZ_CHECK(accessor->portName(it.key()) == it.value() ||
                       accessor->plugs(false).contains(it.key()));
            const QString name = tq3::ports::entryPortName(it.value());
            const QUuid byName = accessor->portIdentity(name, direction);
            FUZZ_CHECK(!byName.isNull());
            // (Stored lists may give an input and an output one identity; each map has its own.)
            FUZZ_CHECK(tq3::ports::entryPortName(accessor->plugs(false).value(byName)) == name ||
                       tq3::ports::entryPortName(accessor->plugs(true).value(byName)) == name);
        }
    }
    transport->Release();
}

// One run: init, checks against the stored lists, Release. Returns the identity of every port.
std::map<QString, QUuid> runOnce(const QString& product, const QStringList (&devices)[2],
                                 const bool (&corrupt)[2])
{
    Lists before[2][2]; // [store][side]
    for (int store = 0; store < 2; ++store)
        for (int side = 0; side < 2; ++side)
            before[store][side] = readLists(product, store, side);

    auto* accessor = new Devices(product, devices);
    accessor->init();

    std::map<QString, QUuid> identities;
    QSet<QUuid> fresh;
    QSet<QUuid> given; // to the ports so far, inputs first, as the accessor goes
    for (int side = 0; side < 2; ++side) {
        const TSystemMIDIMap& map = accessor->plugs(side == 1);
        FUZZ_CHECK(accessor->numberOfPlugs(side == 1) == int(map.size()));
        // No two ports share an identity, so none is pushed out of the map.
        FUZZ_CHECK(map.size() == devices[side].size());
        for (auto it = map.begin(); it != map.end(); ++it)
            FUZZ_CHECK(!it.key().isNull());

        // Each port: the identity stored for its text (own store first) that no port before it
        // has, else a new one.
        std::vector<QUuid> expected(devices[side].size());
        for (int i = 0; i < int(devices[side].size()); ++i) {
            const QString name = devices[side].at(i);
            const QString text =
                tq3::ports::portEntryText(i, name.isEmpty() ? QString() : name + kMarker[side]);
            FUZZ_CHECK(tq3::ports::entryPortNumber(text) == i + 1);
            if (!name.isEmpty() &&
                !text.mid(text.indexOf(QLatin1Char(';')) + 1).contains(QLatin1Char(';')))
                FUZZ_CHECK(tq3::ports::entryPortName(text) == name + kMarker[side]);
            QUuid id = storedIdentity(before[1][side], text, given);
            if (id.isNull())
                id = storedIdentity(before[0][side], text, given);
            if (id.isNull()) {
                for (auto it = map.begin(); it != map.end(); ++it)
                    if (it.value() == text)
                        id = it.key();
                FUZZ_CHECK(!id.isNull());
                FUZZ_CHECK(!fresh.contains(id)); // new identities are all different
                fresh.insert(id);
            }
            expected[i] = id;
            identities[text] = id;
            given.insert(id);
        }
        for (int i = 0; i < int(devices[side].size()); ++i)
            FUZZ_CHECK(map.value(expected[i]) ==
                       tq3::ports::portEntryText(i, devices[side].at(i).isEmpty()
                                                        ? QString()
                                                        : devices[side].at(i) + kMarker[side]));
    }
    readEntryTexts(accessor);
    accessor->Release();

    // Nothing stored is ever changed, moved or removed (what a file that is not settings
    // holds is not stored lists).
    for (int store = 0; store < 2; ++store) {
        if (!corrupt[store]) {
            for (int side = 0; side < 2; ++side) {
                const Lists after = readLists(product, store, side);
                FUZZ_CHECK(isPrefix(before[store][side].names, after.names));
                FUZZ_CHECK(isPrefix(before[store][side].ids, after.ids));
                // By pairs; lists that were out of step may first be brought into step.
                if (after.names.size() - before[store][side].names.size() !=
                    after.ids.size() - before[store][side].ids.size())
                    FUZZ_CHECK(after.names.size() == after.ids.size());
            }
        }
    }
    return identities;
}

void removeStore(const QString& product)
{
    for (const char* scope : {"/shared/", "/own/"}) {
        const QString path = g_root + QLatin1String(scope) + kDomain + QLatin1Char('/') + product;
        QFile::remove(path + QStringLiteral(".conf"));
        QFile::remove(path + QStringLiteral(".conf.lock"));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char pattern[] = "/tmp/tq3-fuzz-settings-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir)
        std::abort();
    g_root = QString::fromLocal8Bit(dir);
    std::atexit([] { QDir(g_root).removeRecursively(); });
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, g_root + "/shared");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, g_root + "/own");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    // A store of its own per input: Qt keeps parsed settings files of this process in memory.
    const QString product = QStringLiteral("run%1").arg(++g_run);

    QStringList devices[2];
    for (int side = 0; side < 2; ++side) {
        const int n = in.ConsumeIntegralInRange(0, 6);
        for (int i = 0; i < n; ++i)
            devices[side].append(deviceName(in));
    }

    bool corrupt[2] = {false, false};
    for (int store = 0; store < 2; ++store) {
        const int how = in.ConsumeIntegralInRange(0, 7);
        if (how == 0)
            continue; // no file
        if (how == 1) {
            // Whatever bytes: a file that the settings reader must survive.
            const QString dir = g_root + (store == 0 ? "/shared/" : "/own/") + kDomain;
            QDir().mkpath(dir);
            QFile file(dir + QLatin1Char('/') + product + QStringLiteral(".conf"));
            if (!file.open(QIODevice::WriteOnly))
                std::abort();
            const std::string raw = in.ConsumeRandomLengthString(512);
            file.write(raw.data(), qint64(raw.size()));
            corrupt[store] = true;
            continue;
        }
        QSettings s(QSettings::NativeFormat, scopeOf(store), kDomain, product);
        for (int side = 0; side < 2; ++side) {
            QStringList names;
            QStringList ids;
            if (in.ConsumeIntegralInRange(0, 15) == 0) {
                // A long history: many pairs before the ones that matter. (Longer lists cost
                // Qt's settings writer quadratic time under AddressSanitizer, not otherwise.)
                const int n = in.ConsumeIntegralInRange(1000, 3000);
                for (int k = 0; k < n; ++k) {
                    names.append(
                        QStringLiteral("%1;Old %2%3").arg(k % 50 + 1).arg(k).arg(kMarker[side]));
                    ids.append(QUuid::createUuid().toString());
                }
            }
            const int n = in.ConsumeIntegralInRange(0, 8);
            const int m = in.ConsumeBool() ? n : in.ConsumeIntegralInRange(0, 8);
            for (int k = 0; k < n; ++k)
                names.append(storedName(in, devices, side));
            for (int k = 0; k < m; ++k)
                ids.append(storedId(in));
            if (in.ConsumeIntegralInRange(0, 7) != 0) {
                s.setValue(kNames[side], names);
                s.setValue(kIds[side], ids);
            } else if (in.ConsumeBool()) {
                s.setValue(kNames[side], names.value(0)); // a plain string, not a list
            }
        }
        s.sync();
    }

    const std::map<QString, QUuid> first = runOnce(product, devices, corrupt);
    const std::map<QString, QUuid> second = runOnce(product, devices, corrupt);
    // Only texts that are well-formed UTF-16 are stored; those keep their identity.
    for (const auto& [text, id] : first)
        if (text.isValidUtf16())
            FUZZ_CHECK(second.at(text) == id);
    removeStore(product);
    return 0;
}
