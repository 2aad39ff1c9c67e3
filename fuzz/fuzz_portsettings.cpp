// Port identities over stored lists that anything may have written: random device names, keys
// and device identities, corrupt and duplicate ids, lists of different lengths, huge lists and
// files that are not settings at all, through init, Release and a second run. Devices are listed
// as the platform lists them (one listing with keys, or the count-and-name hooks), nameless ones
// left out, and ports of our own among them. Every listed port must get the identity that the
// stored pairs give it (by device identity, system key, entry text whole and cut, a lone
// namesake) or a new one; the entry texts read back as they were made; the stored lists may only
// grow at their ends, and a store that gains nothing is not written; a port that could be stored
// keeps its identity in the next run, which writes nothing.

#include "FuzzCheck.h"

#include "ports/PortEntryText_p.h"
#include "ports/UniIMIDIPortAccessor.h"
#include "transport/TMIDIPortInfo.h"
#include "utilities/GuidConversion.h"
#include "win32api/Win32Api_p.h"
#include "winmidi/TWinMIDI.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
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

#include <sys/stat.h>

namespace {

const QString kDomain = QStringLiteral("tq3-fuzz");
const QString kNames[2] = {QStringLiteral("/preferences/SystemPorts/Input/portNames"),
                           QStringLiteral("/preferences/SystemPorts/Output/portNames")};
const QString kIds[2] = {QStringLiteral("/preferences/SystemPorts/Input/portIds"),
                         QStringLiteral("/preferences/SystemPorts/Output/portIds")};
const QString kKeys[2] = {QStringLiteral("/preferences/SystemPorts/Input/portKeys"),
                          QStringLiteral("/preferences/SystemPorts/Output/portKeys")};
const QString kKeyIds[2] = {QStringLiteral("/preferences/SystemPorts/Input/portKeyIds"),
                            QStringLiteral("/preferences/SystemPorts/Output/portKeyIds")};
const QString kMarker[2] = {QStringLiteral("<[Inp]>"), QStringLiteral("<[Out]>")};
constexpr int kCutUnits = 31; // what WinMM's capability structure holds of a name

QString g_root;
int g_run = 0;

// A device as the system shows it.
struct Device
{
    QString name;     // without the marker; empty for a device that reports none
    QString key;      // the system's unique name for the port, empty for none
    QString identity; // the device's own identity, empty for none
    QString ownName;  // the full name of a port of our own, empty for another device
};
using DeviceList = std::vector<Device>;

class Devices : public UniIMIDIPortAccessor
{
public:
    Devices(const QString& product, const DeviceList (&devices)[2], bool listing)
        : UniIMIDIPortAccessor(kDomain, product), m_devices{devices[0], devices[1]},
          m_listing(listing)
    {
    }

protected:
    QString systemPortName(int index, bool direction) override
    {
        const DeviceList& list = m_devices[direction];
        if (index < 0 || index >= int(list.size()) || list[index].name.isEmpty())
            return QString();
        return list[index].name + kMarker[direction];
    }
    int numberOfSystemPorts(bool direction) override { return int(m_devices[direction].size()); }
    // As the platform's accessor lists: one listing of the layer with keys and identities,
    // nameless devices left out; or, where the layer gives none, the accessor's own reading of
    // the two hooks.
    QList<SystemPort> systemPorts(bool direction) override
    {
        if (!m_listing)
            return UniIMIDIPortAccessor::systemPorts(direction);
        QList<SystemPort> ports;
        const DeviceList& list = m_devices[direction];
        for (int i = 0; i < int(list.size()); ++i)
            if (!list[i].name.isEmpty())
                ports.append(
                    {i, list[i].name + kMarker[direction], list[i].key, list[i].identity});
        return ports;
    }
    QString ownPortName(int index, bool direction) override
    {
        const DeviceList& list = m_devices[direction];
        return index >= 0 && index < int(list.size()) ? list[index].ownName : QString();
    }

private:
    DeviceList m_devices[2];
    bool m_listing;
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

// A key or device identity: none, one of a few that devices share, or any text.
QString deviceKey(FuzzedDataProvider& in)
{
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
    case 1:
        return QString();
    case 2:
        return QStringLiteral("k%1").arg(in.ConsumeIntegralInRange(0, 3));
    default:
        return randomText(in, 12);
    }
}

QString storedName(FuzzedDataProvider& in, const DeviceList (&devices)[2], int side)
{
    if (in.ConsumeBool() && !devices[side].empty()) {
        const int i = in.ConsumeIntegralInRange(0, int(devices[side].size()) - 1);
        const QString& name = devices[side][i].name;
        // Usually the entry text the device has; sometimes that of another port number, or
        // the name cut as WinMM shows it.
        const int number =
            in.ConsumeIntegralInRange(0, 3) == 0 ? in.ConsumeIntegralInRange(0, 9) : i + 1;
        const QString shown = in.ConsumeIntegralInRange(0, 3) == 0 ? name.left(kCutUnits) : name;
        return QString::number(number) + QLatin1Char(';') +
               (name.isEmpty() ? QString() : shown + kMarker[side]);
    }
    return randomText(in, 30);
}

QString storedKey(FuzzedDataProvider& in, const DeviceList (&devices)[2], int side)
{
    if (in.ConsumeIntegralInRange(0, 3) != 0 && !devices[side].empty()) {
        const Device& d =
            devices[side][in.ConsumeIntegralInRange(0, int(devices[side].size()) - 1)];
        return in.ConsumeBool() ? QStringLiteral("device:") + d.identity
                                : QStringLiteral("port:") + d.key;
    }
    return randomText(in, 20);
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

// Pairs of a text and an identity in two parallel lists, as stored.
struct Pairs
{
    QStringList texts;
    QStringList ids;

    bool operator==(const Pairs&) const = default;

    // The first pair with `text` whose id is a UUID not in `passed`, or null. Elements that the
    // other list does not reach pair with nothing.
    QUuid find(const QString& text, const QSet<QUuid>& passed) const
    {
        for (qsizetype k = 0; k < texts.size() && k < ids.size(); ++k) {
            if (texts.at(k) == text) {
                const QUuid id(ids.at(k));
                if (!id.isNull() && !passed.contains(id))
                    return id;
            }
        }
        return QUuid();
    }
};

struct Side
{
    Pairs entries;
    Pairs keys;
    bool operator==(const Side&) const = default;
};

// One store as the settings reader sees it, and its file as it is on disk.
struct Store
{
    Side sides[2];
    bool exists = false;
    quint64 inode = 0;
    QByteArray bytes;
};

QSettings::Scope scopeOf(int store)
{
    return store == 0 ? QSettings::SystemScope : QSettings::UserScope;
}

QString storePath(const QString& product, int store)
{
    return g_root + (store == 0 ? "/shared/" : "/own/") + kDomain + QLatin1Char('/') + product +
           QStringLiteral(".conf");
}

Store readStore(const QString& product, int store)
{
    Store result;
    {
        QSettings s(QSettings::NativeFormat, scopeOf(store), kDomain, product);
        s.setFallbacksEnabled(false);
        for (int side = 0; side < 2; ++side)
            result.sides[side] = {
                {s.value(kNames[side]).toStringList(), s.value(kIds[side]).toStringList()},
                {s.value(kKeys[side]).toStringList(), s.value(kKeyIds[side]).toStringList()}};
    }
    QFile file(storePath(product, store));
    result.exists = file.exists();
    if (result.exists) {
        struct stat info{};
        if (::stat(QFile::encodeName(file.fileName()).constData(), &info) == 0)
            result.inode = quint64(info.st_ino);
        if (!file.open(QIODevice::ReadOnly))
            std::abort();
        result.bytes = file.readAll();
    }
    return result;
}

// A store not written: the same file, the same bytes.
bool untouched(const Store& before, const Store& after)
{
    return before.exists == after.exists && before.inode == after.inode &&
           before.bytes == after.bytes;
}

// What follows a stored entry text's port number and its ";": empty for a text without a
// number in front.
QString namePart(const QString& text)
{
    const qsizetype semicolon = text.indexOf(QLatin1Char(';'));
    if (semicolon <= 0)
        return QString();
    for (qsizetype i = 0; i < semicolon; ++i)
        if (!text.at(i).isDigit())
            return QString();
    return text.mid(semicolon + 1);
}

// A name as WinMM's capability structure shows it: 31 units, no half of a surrogate pair.
QString cutName(const QString& name)
{
    if (name.size() <= kCutUnits)
        return name;
    return name.left(name.at(kCutUnits - 1).isHighSurrogate() ? kCutUnits - 1 : kCutUnits);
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

// The texts a port's identity is kept by, the surest first.
QStringList keyTexts(const Device& d)
{
    QStringList texts;
    if (!d.identity.isEmpty())
        texts << QStringLiteral("device:") + d.identity;
    if (!d.key.isEmpty())
        texts << QStringLiteral("port:") + d.key;
    return texts;
}

// What one run gave a port, by port number.
struct Given
{
    QUuid id;
    bool storable = false; // its identity has a pair that the store can keep
};
using RunResult = std::map<int, Given>[2];

// One run: init, checks against the stores as they were, Release, checks of what was written.
void runOnce(const QString& product, const DeviceList (&devices)[2], bool listing,
             RunResult& result, bool mayWrite)
{
    const Store before[2] = {readStore(product, 0), readStore(product, 1)};
    const Store* const sources[2] = {&before[1], &before[0]}; // own store first

    auto* accessor = new Devices(product, devices, listing);
    accessor->init();

    QSet<QUuid> given; // to the ports so far, inputs first, as the accessor goes
    QSet<QUuid> fresh;
    for (int side = 0; side < 2; ++side) {
        const bool direction = side == 1;
        const TSystemMIDIMap& map = accessor->plugs(direction);
        FUZZ_CHECK(accessor->numberOfPlugs(direction) == int(map.size()));
        for (auto it = map.begin(); it != map.end(); ++it)
            FUZZ_CHECK(!it.key().isNull());

        // Every named device has one entry, under its own number (nameless ones take none, and
        // the others keep theirs); no two share an identity, so none is pushed out of the map.
        QHash<QString, QUuid> byText;
        for (auto it = map.begin(); it != map.end(); ++it)
            byText.insert(it.value(), it.key());
        int named = 0;
        for (const Device& d : devices[side])
            named += d.name.isEmpty() ? 0 : 1;
        FUZZ_CHECK(int(map.size()) == named);
        FUZZ_CHECK(int(byText.size()) == named);

        QSet<QUuid> keyed; // kept by a key: not to be had by entry text by a port with keys
        for (const Store* store : sources)
            for (const QString& id : store->sides[side].keys.ids)
                if (const QUuid uuid(id); !uuid.isNull())
                    keyed.insert(uuid);

        struct Port
        {
            int index;
            QString text;
            QStringList keys;
            QUuid id;       // what the accessor gave it
            QUuid expected; // what the stored pairs give it, null where nothing does
        };
        std::vector<Port> ports;
        for (int i = 0; i < int(devices[side].size()); ++i) {
            const Device& d = devices[side][i];
            if (d.name.isEmpty())
                continue;
            const QString text = tq3::ports::portEntryText(i, d.name + kMarker[side]);
            FUZZ_CHECK(tq3::ports::entryPortNumber(text) == i + 1);
            if (!text.mid(text.indexOf(QLatin1Char(';')) + 1).contains(QLatin1Char(';')))
                FUZZ_CHECK(tq3::ports::entryPortName(text) == d.name + kMarker[side]);
            FUZZ_CHECK(byText.contains(text));
            const QUuid id = byText.value(text);

            QString name, key, identity;
            FUZZ_CHECK(accessor->listedDevice(id, direction, &name, &key, &identity));
            FUZZ_CHECK(name == d.name);
            FUZZ_CHECK(key == (listing ? d.key : QString()));
            FUZZ_CHECK(identity == (listing ? d.identity : QString()));

            if (!d.ownName.isEmpty()) {
                // Known by its full name alone, whatever is stored; it takes nothing from others.
                FUZZ_CHECK(id == UniIMIDIPortAccessor::ownPortIdentity(d.ownName, direction));
                result[side][i] = {id, true};
                continue;
            }
            const QStringList keys = listing ? keyTexts(d) : QStringList();
            Port port{i, text, keys, id, QUuid()};
            // By device identity, then system key, each in the own store and then the shared.
            for (const QString& k : keys)
                for (const Store* store : sources)
                    if (port.expected.isNull())
                        port.expected = store->sides[side].keys.find(k, given);
            // Then by entry text, whole and then as earlier versions cut it.
            QStringList texts{text};
            if (const QString cut =
                    tq3::ports::portEntryText(i, cutName(d.name) + kMarker[side]);
                cut != text)
                texts << cut;
            for (const QString& t : texts) {
                for (const Store* store : sources) {
                    QSet<QUuid> passed = given;
                    for (QUuid found; port.expected.isNull() &&
                                      !(found = store->sides[side].entries.find(t, passed)).isNull();
                         passed << found)
                        if (keys.isEmpty() || !keyed.contains(found))
                            port.expected = found;
                }
            }
            if (!port.expected.isNull()) {
                FUZZ_CHECK(id == port.expected);
                given.insert(id);
            }
            ports.push_back(port);
        }

        // The rest: the identity stored under the same name with another number, where exactly
        // one is, no port has it, no key keeps it (for a port with keys) and no other such port
        // claims it; else a new one.
        QHash<int, QUuid> claimed;
        QHash<QUuid, int> claims;
        for (const Port& p : ports) {
            if (!p.expected.isNull())
                continue;
            const QString name = namePart(p.text);
            if (name.isEmpty())
                continue;
            QSet<QUuid> namesakes;
            for (const Store* store : sources) {
                const Pairs& entries = store->sides[side].entries;
                for (qsizetype k = 0; k < entries.texts.size() && k < entries.ids.size(); ++k)
                    if (entries.texts.at(k) != p.text && namePart(entries.texts.at(k)) == name)
                        if (const QUuid id(entries.ids.at(k)); !id.isNull())
                            namesakes.insert(id);
            }
            if (!p.keys.isEmpty())
                namesakes.subtract(keyed);
            if (namesakes.size() == 1 && !given.contains(*namesakes.begin())) {
                claimed.insert(p.index, *namesakes.begin());
                ++claims[*namesakes.begin()];
            }
        }
        QSet<QUuid> stored; // every identity in this direction's lists
        for (const Store* store : sources)
            for (const Pairs* pairs : {&store->sides[side].entries, &store->sides[side].keys})
                for (const QString& id : pairs->ids)
                    stored.insert(QUuid(id));
        for (Port& p : ports) {
            bool minted = false;
            if (p.expected.isNull()) {
                const QUuid claim = claimed.value(p.index);
                if (!claim.isNull() && claims.value(claim) == 1) {
                    FUZZ_CHECK(p.id == claim);
                } else {
                    // New identities are all different, and none that is stored.
                    FUZZ_CHECK(!stored.contains(p.id));
                    FUZZ_CHECK(!fresh.contains(p.id));
                    fresh.insert(p.id);
                    minted = true;
                }
                FUZZ_CHECK(!given.contains(p.id));
                given.insert(p.id);
            }
            // What the store is given for it: its keys, and its entry text where it has no
            // keys or its identity is new. Texts that are not well-formed UTF-16 are not stored.
            bool storable = false;
            for (const QString& k : p.keys)
                storable = storable || k.isValidUtf16();
            if (p.keys.isEmpty() || minted)
                storable = storable || p.text.isValidUtf16();
            result[side][p.index] = {p.id, storable};
        }
    }
    readEntryTexts(accessor);
    accessor->Release();

    for (int store = 0; store < 2; ++store) {
        const Store after = readStore(product, store);
        bool gained = false;
        for (int side = 0; side < 2; ++side) {
            gained = gained || !(after.sides[side] == before[store].sides[side]);
            // Nothing stored is ever changed, moved or removed: the lists grow at their ends,
            // by pairs; lists that were out of step may first be brought into step.
            for (const bool entries : {true, false}) {
                const Pairs& was = entries ? before[store].sides[side].entries
                                           : before[store].sides[side].keys;
                const Pairs& now = entries ? after.sides[side].entries : after.sides[side].keys;
                FUZZ_CHECK(isPrefix(was.texts, now.texts));
                FUZZ_CHECK(isPrefix(was.ids, now.ids));
                if (now.texts.size() - was.texts.size() != now.ids.size() - was.ids.size())
                    FUZZ_CHECK(now.texts.size() == now.ids.size());
            }
        }
        // A store is written only when it gains a pair (whatever its file held).
        if (!gained || !mayWrite)
            FUZZ_CHECK(untouched(before[store], after));
    }
}

void removeStore(const QString& product)
{
    for (int store = 0; store < 2; ++store) {
        const QString path = storePath(product, store);
        QFile::remove(path);
        QFile::remove(path + QStringLiteral(".lock"));
        QFile::remove(path + QStringLiteral(".identities.lock"));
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

    DeviceList devices[2];
    for (int side = 0; side < 2; ++side) {
        const int n = in.ConsumeIntegralInRange(0, 6);
        for (int i = 0; i < n; ++i)
            devices[side].push_back({deviceName(in), QString(), QString(), QString()});
    }

    bool corrupt[2] = {false, false};
    for (int store = 0; store < 2; ++store) {
        const int how = in.ConsumeIntegralInRange(0, 7);
        if (how == 0)
            continue; // no file
        if (how == 1) {
            // Whatever bytes: a file that the settings reader must survive.
            QDir().mkpath(QFileInfo(storePath(product, store)).absolutePath());
            QFile file(storePath(product, store));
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

    // How the platform lists (drawn after the above, so that older inputs keep their devices
    // and stores): keys, device identities and ports of our own, and the stores' key lists.
    const bool listing = in.ConsumeIntegralInRange(0, 3) != 0;
    for (int side = 0; side < 2; ++side) {
        // The system names each port of a direction uniquely, and no two ports share a device
        // identity: a repeat is left out.
        QSet<QString> keys;
        QSet<QString> identities;
        for (int i = 0; i < int(devices[side].size()); ++i) {
            Device& d = devices[side][i];
            d.key = deviceKey(in);
            d.identity = deviceKey(in);
            if (keys.contains(d.key))
                d.key.clear();
            if (identities.contains(d.identity))
                d.identity.clear();
            keys.insert(d.key);
            identities.insert(d.identity);
            if (in.ConsumeIntegralInRange(0, 7) == 0)
                d.ownName = QStringLiteral("fuzz:own %1").arg(i);
        }
    }
    for (int store = 0; store < 2; ++store) {
        if (corrupt[store] || in.ConsumeBool())
            continue;
        QSettings s(QSettings::NativeFormat, scopeOf(store), kDomain, product);
        for (int side = 0; side < 2; ++side) {
            const int n = in.ConsumeIntegralInRange(0, 6);
            const int m = in.ConsumeBool() ? n : in.ConsumeIntegralInRange(0, 6);
            QStringList keys;
            QStringList ids;
            for (int k = 0; k < n; ++k)
                keys.append(storedKey(in, devices, side));
            for (int k = 0; k < m; ++k)
                ids.append(storedId(in));
            if (n + m > 0) {
                s.setValue(kKeys[side], keys);
                s.setValue(kKeyIds[side], ids);
            }
        }
        s.sync();
    }

    RunResult first;
    RunResult second;
    runOnce(product, devices, listing, first, true);
    // The second run finds every pair the first could store, and so writes nothing.
    runOnce(product, devices, listing, second, false);
    for (int side = 0; side < 2; ++side)
        for (const auto& [index, was] : first[side])
            if (was.storable)
                FUZZ_CHECK(second[side].at(index).id == was.id);
    removeStore(product);
    return 0;
}
