#include "ports/UniIMIDIPortAccessor.h"

#include "midi/MidiMessage.h"
#include "ports/PortEntryText_p.h"
#include "utilities/GuidConversion.h"
#include "win32api/Win32Api_p.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLockFile>
#include <QLoggingCategory>
#include <QMultiMap>
#include <QSet>
#include <QSettings>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

Q_LOGGING_CATEGORY(lcStore, "tq3.ports")

const QString kNamesKey[2] = {QStringLiteral("/preferences/SystemPorts/Input/portNames"),
                              QStringLiteral("/preferences/SystemPorts/Output/portNames")};
const QString kIdsKey[2] = {QStringLiteral("/preferences/SystemPorts/Input/portIds"),
                            QStringLiteral("/preferences/SystemPorts/Output/portIds")};
// Identities by key: "device:" and the device's own identity, "port:" and the system's unique
// name. A pair of lists of their own, parallel as the two above, which earlier versions neither
// read nor write, so that their pairs and ours never get out of step.
const QString kKeysKey[2] = {QStringLiteral("/preferences/SystemPorts/Input/portKeys"),
                             QStringLiteral("/preferences/SystemPorts/Output/portKeys")};
const QString kKeyIdsKey[2] = {QStringLiteral("/preferences/SystemPorts/Input/portKeyIds"),
                               QStringLiteral("/preferences/SystemPorts/Output/portKeyIds")};

int side(bool direction)
{
    return direction ? 1 : 0;
}

#ifndef _WIN32
// Where QSettings keeps a store, found without opening it: QSettings reads its files as soon as
// it is made, those of the organisation and of the shared scope too. The probe is made for an
// organisation nobody stores under, so it finds no file to read.
QString storeFileName(QSettings::Scope scope, const QString& domain, const QString& product)
{
    const QString probeDomain = domain + QStringLiteral(".tq3-path-probe");
    const QSettings probe(QSettings::NativeFormat, scope, probeDomain, product);
    QString name = probe.fileName();
    const qsizetype at = name.lastIndexOf(probeDomain);
    if (at >= 0)
        name.replace(at, probeDomain.size(), domain);
    return name;
}

// A store is read and written only when it is a regular file (or a link to one) or does not
// exist yet. A FIFO would block the read for good, and writing replaces whatever has the
// store's name (a device node, say) with a regular file.
bool usableStore(const QString& fileName)
{
    const QFileInfo info(fileName);
    if (info.exists() ? info.isFile() : !info.isSymLink())
        return true;
    qCWarning(lcStore).noquote()
        << "settings store" << fileName
        << "is not a regular file; port identities are neither read from it nor stored in it";
    return false;
}
#endif

// The shared store of all users and the user's own store of the same name, each absent when it
// may not be used. Fallbacks are off: the organisation-wide files of QSettings are not ours to
// read.
struct PortStores
{
    std::optional<QSettings> shared;
    std::optional<QSettings> own;

    PortStores(const QString& domain, const QString& product)
    {
        open(&shared, QSettings::SystemScope, domain, product);
        open(&own, QSettings::UserScope, domain, product);
    }

private:
    static void open(std::optional<QSettings>* store, QSettings::Scope scope, const QString& domain,
                     const QString& product)
    {
#ifdef _WIN32
        // The registry is no file, and its name (\HKEY_...) read as a path would ask the
        // network for a server of that name.
        store->emplace(QSettings::NativeFormat, scope, domain, product); // the registry
        (*store)->setFallbacksEnabled(false);
#else
        const QString fileName = storeFileName(scope, domain, product);
        if (!usableStore(fileName))
            return;
        // The file alone: made by scope, the store would read the shared scope's file as well,
        // whatever that is.
        store->emplace(fileName, QSettings::IniFormat);
#endif
    }
};

// Pairs of a text and the UUID text of its identity, in two parallel lists.
struct PairList
{
    QStringList texts;
    QStringList ids;

    // The identity stored for `text`. An element that does not parse, or that the ids list
    // does not reach, is passed over in favour of a later pair with the same text: letting it
    // stand would give the null UUID to every such port, so that they would push each other out
    // of the map. So is an identity in `taken`: two pairs of one UUID (a store edited by hand,
    // or merged) would otherwise give two ports one key, and one of them would vanish.
    QUuid find(const QString& text, const QSet<QUuid>& taken = {}) const
    {
        for (qsizetype k = texts.indexOf(text); k >= 0; k = texts.indexOf(text, k + 1)) {
            if (k >= ids.size())
                break;
            const QUuid id(ids.at(k));
            if (!id.isNull() && !taken.contains(id))
                return id;
        }
        return QUuid();
    }

    // Whether a run whose ports hold the identities in `held` finds `id` for `text`: pairs
    // before it whose identities other ports hold are passed over, as find() passes them.
    bool reaches(const QString& text, const QUuid& id, const QSet<QUuid>& held) const
    {
        for (qsizetype k = texts.indexOf(text); k >= 0; k = texts.indexOf(text, k + 1)) {
            if (k >= ids.size())
                break;
            const QUuid found(ids.at(k));
            if (found == id)
                return true;
            if (!found.isNull() && !held.contains(found))
                return false;
        }
        return false;
    }

    // Another text form of the UUID (other case, no braces) is the same pair.
    bool holds(const QString& text, const QUuid& id) const
    {
        for (qsizetype k = texts.indexOf(text); k >= 0; k = texts.indexOf(text, k + 1))
            if (k < ids.size() && QUuid(ids.at(k)) == id)
                return true;
        return false;
    }
};

struct StoredPairs
{
    PairList entries; // entry texts
    PairList keys;    // "device:..." and "port:..." texts

    StoredPairs() = default;
    // Nothing stored when there is no store to read.
    StoredPairs(const std::optional<QSettings>& store, int side)
    {
        if (store)
            read(*store, side);
    }
    void read(const QSettings& store, int side)
    {
        entries = {store.value(kNamesKey[side]).toStringList(),
                   store.value(kIdsKey[side]).toStringList()};
        keys = {store.value(kKeysKey[side]).toStringList(),
                store.value(kKeyIdsKey[side]).toStringList()};
    }

    QUuid find(const QString& entryText, const QSet<QUuid>& taken = {}) const
    {
        return entries.find(entryText, taken);
    }

    // Adds to `out` the identities stored under `name` with a port number other than that of
    // `entryText`.
    void namesakes(const QString& name, const QString& entryText, QSet<QUuid>* out) const
    {
        const qsizetype n = std::min(entries.texts.size(), entries.ids.size());
        for (qsizetype k = 0; k < n; ++k) {
            if (entries.texts.at(k) == entryText || namePart(entries.texts.at(k)) != name)
                continue;
            const QUuid id(entries.ids.at(k));
            if (!id.isNull())
                out->insert(id);
        }
    }

    // The identities that are kept by a key: number and name no longer decide for them.
    void keyed(QSet<QUuid>* out) const
    {
        for (const QString& id : keys.ids)
            if (const QUuid uuid(id); !uuid.isNull())
                out->insert(uuid);
    }

    // What follows the port number and its ";": the name with its marker. Empty for a text
    // without a number in front, and for a device without a name, which says nothing about
    // which device it is.
    static QString namePart(const QString& entryText)
    {
        const qsizetype semicolon = entryText.indexOf(QLatin1Char(';'));
        if (semicolon <= 0)
            return QString();
        for (qsizetype i = 0; i < semicolon; ++i)
            if (!entryText.at(i).isDigit())
                return QString();
        return entryText.mid(semicolon + 1);
    }
};

using RunPairs = QMultiMap<QUuid, QString>;

// The identities that the ports of a run hold, in both directions.
QSet<QUuid> heldIds(const RunPairs (&entries)[2], const RunPairs (&keys)[2])
{
    QSet<QUuid> held;
    for (const RunPairs* pairs : {&entries[0], &entries[1], &keys[0], &keys[1]})
        for (auto it = pairs->keyBegin(); it != pairs->keyEnd(); ++it)
            held.insert(*it);
    return held;
}

PairList runPairList(const RunPairs& pairs)
{
    PairList list;
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
        list.texts.append(it.value());
        list.ids.append(it.key().toString());
    }
    return list;
}

QUuid newIdentity()
{
    GUID guid{};
    if (CoCreateGuid(&guid) == S_OK) {
        const QUuid id = uuidFromGUID(guid);
        if (!id.isNull())
            return id;
    }
    // A port without an identity would vanish from its map; Qt's generator never fails.
    return QUuid::createUuid();
}

// Appends to `list` the pairs of `pairs` that it lacks. Texts that are not well-formed UTF-16
// are left out: the store would keep them altered, and a different device whose text equals
// the altered one would then inherit the identity. An entry text counts as missing also when
// its stored identity went to another port of this run (a UUID stored twice): the pair this
// port got must be found after the one it could not have. A pair that the list holds already
// is not appended again, wherever it stands: a second copy after it is never found before it.
// True when something was appended.
bool appendPairs(QStringList* texts, QStringList* ids, const RunPairs& pairs)
{
    const PairList stored{*texts, *ids};
    QStringList newTexts;
    QStringList newIds;
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
        const QString idText = it.key().toString();
        const bool missing = !stored.holds(it.value(), it.key());
        if (missing && it.value().isValidUtf16() && !newTexts.contains(it.value())) {
            newTexts.append(it.value());
            newIds.append(idText);
        }
    }
    if (newTexts.isEmpty())
        return false;
    // Lists of different lengths (which only someone else's writing makes) would put the new
    // pairs out of step, so that the next run reads another element as a port's identity, or
    // none. Then the shorter list is first filled up with empty elements, which match no text
    // and parse as no UUID.
    PairList written{*texts + newTexts, *ids + newIds};
    bool inStep = true;
    for (qsizetype k = 0; k < newTexts.size() && inStep; ++k)
        inStep = written.holds(newTexts.at(k), QUuid(newIds.at(k)));
    if (!inStep) {
        const qsizetype length = std::max(texts->size(), ids->size());
        texts->resize(length);
        ids->resize(length);
    }
    *texts += newTexts;
    *ids += newIds;
    return true;
}

// Sets the lists of one direction to what they hold plus the pairs they lack; true when
// something was added. Lists that gain nothing are not set, so that the store stays as it is.
bool appendMissing(QSettings& store, int side, const RunPairs& entryPairs, const RunPairs& keyPairs)
{
    bool added = false;
    for (const bool entries : {true, false}) {
        const QString& textsKey = entries ? kNamesKey[side] : kKeysKey[side];
        const QString& idsKey = entries ? kIdsKey[side] : kKeyIdsKey[side];
        QStringList texts = store.value(textsKey).toStringList();
        QStringList ids = store.value(idsKey).toStringList();
        if (appendPairs(&texts, &ids, entries ? entryPairs : keyPairs)) {
            store.setValue(textsKey, texts);
            store.setValue(idsKey, ids);
            added = true;
        }
    }
    return added;
}

#ifndef _WIN32
// A store that is written is written as a new file that takes the old one's place, so that a
// crash or a full disk never leaves half a store (which would cost every identity). The new
// file gets the old one's mode and, where we may give it (a store of another user written by
// root), its owner and group.
class KeepOwner
{
public:
    explicit KeepOwner(const QString& fileName) : m_path(QFile::encodeName(fileName))
    {
        m_known = ::stat(m_path.constData(), &m_before) == 0;
    }
    void restore() const
    {
        struct stat now{};
        if (!m_known || ::stat(m_path.constData(), &now) != 0)
            return;
        if ((now.st_mode & 07777) != (m_before.st_mode & 07777))
            ::chmod(m_path.constData(), m_before.st_mode & 07777);
        if (now.st_uid != m_before.st_uid || now.st_gid != m_before.st_gid) {
            if (::chown(m_path.constData(), m_before.st_uid, m_before.st_gid) != 0)
                qCWarning(lcStore).noquote()
                    << "settings store" << QFile::decodeName(m_path)
                    << "could not be given back to its owner:" << qt_error_string(errno);
        }
    }

private:
    QByteArray m_path;
    struct stat m_before{};
    bool m_known = false;
};
#endif

// The store locks its file only while it writes, so two processes that read the lists and then
// write them back would each drop the pairs that the other appended in between. A lock of our
// own spans the read and the write. Whoever cannot have it, or the store's own lock, within this
// long does not store rather than freeze its caller: a lock file that a killed process left
// empty looks held for half a minute. It is asked for often: the waits of QLockFile grow to
// seconds, so a process that releases accessors in a row would keep the lock from the other for
// that long.
constexpr qint64 kStoreLockWaitMs = 1500;
constexpr unsigned long kStoreLockPollMs = 2;

bool lockWithin(QLockFile& lock, qint64 ms)
{
    QElapsedTimer waited;
    waited.start();
    while (!lock.tryLock(0)) {
        if (waited.elapsed() >= ms || lock.error() == QLockFile::PermissionError)
            return false;
        QThread::msleep(kStoreLockPollMs);
    }
    return true;
}

// Where the lock of a store lives: beside its file, or, for a store in the Windows registry
// (whose "file name" is a key path), in the temporary folder under a name made from that path.
QString lockPath(const QSettings& store)
{
#ifdef _WIN32
    const QByteArray key = store.fileName().toLower().toUtf8();
    return QDir::temp().filePath(
        QStringLiteral("tq3-identities-%1.lock")
            .arg(QString::fromLatin1(
                QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex().left(16))));
#else
    return store.fileName() + QStringLiteral(".identities.lock");
#endif
}

bool lockedOut(const QSettings& store, const QString& lockName)
{
    qCWarning(lcStore).noquote() << "settings store" << store.fileName() << "is locked ("
                                 << lockName << "); the port identities of this run are not stored";
    return true;
}

// Runs `body` on `store` with the identities lock held and the store read again; when `body`
// says it set something, writes the store once. False when the lock could not be had or the
// write failed.
template <class Body> bool withStoreLocked(QSettings& store, Body&& body)
{
    const QFileInfo file(lockPath(store));
    QLockFile lock(file.filePath());
    // Where the folder cannot be made, the write fails anyway.
    if (QDir().mkpath(file.absolutePath())) {
        if (!lockWithin(lock, kStoreLockWaitMs) && lockedOut(store, file.filePath()))
            return false;
#ifndef _WIN32
        // The store waits for its own lock without a limit when it writes: asked first, and let
        // go at once, as the store takes it itself.
        QLockFile own(store.fileName() + QStringLiteral(".lock"));
        if (!lockWithin(own, kStoreLockWaitMs) && lockedOut(store, own.fileName()))
            return false;
        own.unlock();
#endif
    }
    store.sync(); // reads what others stored since this object read the file
    if (!body())
        return store.status() == QSettings::NoError;
#ifndef _WIN32
    const KeepOwner owner(store.fileName());
#endif
    store.sync();
#ifndef _WIN32
    owner.restore();
#endif
    return store.status() == QSettings::NoError;
}

bool appendAll(QSettings& store, const RunPairs (&entryPairs)[2], const RunPairs (&keyPairs)[2])
{
    return withStoreLocked(store, [&] {
        bool added = false;
        for (int s = 0; s < 2; ++s)
            added = appendMissing(store, s, entryPairs[s], keyPairs[s]) || added;
        return added;
    });
}

// The texts a port's identity is kept by, the surest first.
QStringList keyTexts(const UniIMIDIPortAccessor::SystemPort& port)
{
    QStringList texts;
    if (!port.identity.isEmpty())
        texts << QStringLiteral("device:") + port.identity;
    if (!port.key.isEmpty())
        texts << QStringLiteral("port:") + port.key;
    return texts;
}

// The entry text that earlier versions stored for a port: its name cut as WinMM shows it.
QString cutEntryText(const UniIMIDIPortAccessor::SystemPort& port, bool direction)
{
    QString name = port.name;
    const QLatin1StringView marker = tq3::ports::directionMarker(direction);
    if (name.endsWith(marker))
        name.chop(marker.size());
    return tq3::ports::portEntryText(port.index, tq3::cutDeviceName(name) + marker);
}

} // namespace

UniIMIDIPortAccessor::UniIMIDIPortAccessor(const QString& domain, const QString& product)
    : domain(domain), product(product)
{
}

UniIMIDIPortAccessor::UniIMIDIPortAccessor(const UniIMIDIPortAccessor& other) = default;

UniIMIDIPortAccessor& UniIMIDIPortAccessor::operator=(const UniIMIDIPortAccessor& other) = default;

UniIMIDIPortAccessor::~UniIMIDIPortAccessor() = default;

namespace {

// What init decides for one port.
struct Assigned
{
    UniIMIDIPortAccessor::SystemPort port;
    QString entryText;
    QUuid id;
    bool minted = false;
};

// Gives the ports of both directions their identities from the stores and this run's pairs:
// by the device's own identity, then by the system's name for the port, then (only for an
// identity that no key keeps yet, which earlier versions stored) by entry text, whole or as
// WinMM cut it, then by a name stored under another number alone. The rest get new ones when
// `mint`, else none.
struct Assignment
{
    QList<Assigned> ports[2];

    Assignment(const PortStores& stores, const QList<UniIMIDIPortAccessor::SystemPort> (&listed)[2],
               const PairList (&runEntries)[2], const PairList (&runKeys)[2], bool mint)
    {
        QSet<QUuid> given; // to the ports of this run, both directions
        for (int s = 0; s < 2; ++s) {
            const bool direction = s == 1;
            StoredPairs run;
            run.entries = runEntries[s];
            run.keys = runKeys[s];
            const StoredPairs own(stores.own, s);
            const StoredPairs shared(stores.shared, s);
            const StoredPairs* sources[] = {&own, &shared, &run};
            QSet<QUuid> keyed;
            for (const StoredPairs* pairs : sources)
                pairs->keyed(&keyed);
            QList<Assigned>& out = ports[s];

            QList<qsizetype> unknown;
            for (const UniIMIDIPortAccessor::SystemPort& port : listed[s]) {
                Assigned a{port, tq3::ports::portEntryText(port.index, port.name), QUuid(), false};
                const QStringList keys = keyTexts(port);
                for (const QString& key : keys)
                    for (const StoredPairs* pairs : sources)
                        if (a.id.isNull())
                            a.id = pairs->keys.find(key, given);
                QStringList texts{a.entryText};
                if (const QString cut = cutEntryText(port, direction); cut != a.entryText)
                    texts << cut;
                for (const QString& text : texts) {
                    for (const StoredPairs* pairs : sources) {
                        if (!a.id.isNull())
                            break;
                        QSet<QUuid> passed = given;
                        // An identity that a key keeps belongs to that key's device alone.
                        for (QUuid id; !(id = pairs->find(text, passed)).isNull(); passed << id) {
                            if (keys.isEmpty() || !keyed.contains(id)) {
                                a.id = id;
                                break;
                            }
                        }
                    }
                }
                if (a.id.isNull())
                    unknown.append(out.size());
                else
                    given.insert(a.id);
                out.append(a);
            }

            // A port whose number changed (another device took its old one, or it was plugged
            // in elsewhere) keeps its identity when that is beyond doubt: exactly one identity
            // is stored under its name with another number, no port present holds it, no key
            // keeps it, and no other new port claims it.
            QHash<qsizetype, QUuid> claimed;
            QHash<QUuid, int> claims;
            for (const qsizetype k : unknown) {
                const Assigned& a = out.at(k);
                const QString name = StoredPairs::namePart(a.entryText);
                if (name.isEmpty())
                    continue;
                QSet<QUuid> namesakes;
                for (const StoredPairs* pairs : sources)
                    pairs->namesakes(name, a.entryText, &namesakes);
                if (!keyTexts(a.port).isEmpty())
                    namesakes.subtract(keyed);
                if (namesakes.size() == 1 && !given.contains(*namesakes.begin())) {
                    claimed.insert(k, *namesakes.begin());
                    ++claims[*namesakes.begin()];
                }
            }
            for (const qsizetype k : unknown) {
                Assigned& a = out[k];
                const QUuid id = claimed.value(k);
                if (!id.isNull() && claims.value(id) == 1) {
                    a.id = id;
                } else if (mint) {
                    a.id = newIdentity();
                    a.minted = true;
                }
                if (!a.id.isNull())
                    given.insert(a.id);
            }
        }
    }

    bool complete() const
    {
        for (const QList<Assigned>& list : ports)
            for (const Assigned& a : list)
                if (a.id.isNull())
                    return false;
        return true;
    }

    // The pairs to be stored: every key of a port with its identity; the entry text of a new
    // identity (so that earlier versions find it too), and, for a port without keys, of every
    // identity under its present text, as before.
    void pending(RunPairs (&entries)[2], RunPairs (&keys)[2]) const
    {
        for (int s = 0; s < 2; ++s) {
            for (const Assigned& a : ports[s]) {
                if (a.id.isNull())
                    continue;
                const QStringList texts = keyTexts(a.port);
                for (const QString& key : texts)
                    if (!keys[s].contains(a.id, key))
                        keys[s].insert(a.id, key);
                if ((a.minted || texts.isEmpty()) && !entries[s].contains(a.id, a.entryText))
                    entries[s].insert(a.id, a.entryText);
            }
        }
    }
};

// Whether a store lacks any of the pairs.
bool lacks(const PortStores& stores, const RunPairs (&entries)[2], const RunPairs (&keys)[2])
{
    const QSet<QUuid> held = heldIds(entries, keys);
    for (int s = 0; s < 2; ++s) {
        const StoredPairs own(stores.own, s);
        const StoredPairs shared(stores.shared, s);
        for (auto it = entries[s].begin(); it != entries[s].end(); ++it)
            if (!own.entries.reaches(it.value(), it.key(), held) &&
                !shared.entries.reaches(it.value(), it.key(), held))
                return true;
        for (auto it = keys[s].begin(); it != keys[s].end(); ++it)
            if (!own.keys.holds(it.value(), it.key()) && !shared.keys.holds(it.value(), it.key()))
                return true;
    }
    return false;
}

// Stores the pairs in the shared store, else in the user's own; false when neither took them.
bool storePairs(PortStores& stores, const RunPairs (&entries)[2], const RunPairs (&keys)[2])
{
    if (stores.shared && stores.shared->isWritable() && appendAll(*stores.shared, entries, keys))
        return true;
    return stores.own && appendAll(*stores.own, entries, keys);
}

} // namespace

QList<UniIMIDIPortAccessor::SystemPort> UniIMIDIPortAccessor::systemPorts(bool direction)
{
    // The hooks ask the system afresh at every call; a list that moves meanwhile would show a
    // device that left as nameless, or one that came twice. Read until two readings agree.
    constexpr int kReadings = 8;
    QStringList names;
    for (int reading = 0; reading < kReadings; ++reading) {
        QStringList again;
        const int n = numberOfSystemPorts(direction);
        for (int i = 0; i < n; ++i)
            again << systemPortName(i, direction);
        if (numberOfSystemPorts(direction) == n && again == names)
            break;
        names = again;
    }
    QList<SystemPort> ports;
    for (int i = 0; i < names.size(); ++i)
        if (!names.at(i).isEmpty())
            ports.append({i, names.at(i), QString(), QString()});
    return ports;
}

void UniIMIDIPortAccessor::init()
{
    PortStores stores(domain, product);
    QList<SystemPort> listed[2] = {systemPorts(false), systemPorts(true)};
    // Ports of ours are known by their names alone, whatever their numbers or the stores say:
    // they take no part in the assignment, and nothing is stored for them.
    QList<std::pair<SystemPort, QUuid>> ours[2];
    for (int s = 0; s < 2; ++s) {
        for (qsizetype k = 0; k < listed[s].size();) {
            const QString ownName = ownPortName(listed[s].at(k).index, s == 1);
            if (ownName.isEmpty()) {
                ++k;
                continue;
            }
            ours[s].append({listed[s].takeAt(k), ownPortIdentity(ownName, s == 1)});
        }
    }
    const PairList runEntries[2] = {runPairList(seenPairs[0]), runPairList(seenPairs[1])};
    const PairList runKeys[2] = {runPairList(m_seenKeys[0]), runPairList(m_seenKeys[1])};

    std::optional<Assignment> assignment;
    assignment.emplace(stores, listed, runEntries, runKeys, false);
    RunPairs entries[2], keys[2];
    assignment->pending(entries, keys);
    if (!assignment->complete() || lacks(stores, entries, keys)) {
        // New identities are made and stored under the lock, from the stores as they are then:
        // a process that made one for the same port meanwhile has stored it, and it is taken.
        const auto reassign = [&] {
            assignment.emplace(stores, listed, runEntries, runKeys, true);
            for (RunPairs& p : entries)
                p.clear();
            for (RunPairs& p : keys)
                p.clear();
            assignment->pending(entries, keys);
        };
        const auto assignAndAppend = [&](QSettings& store) {
            return withStoreLocked(store, [&] {
                reassign();
                bool added = false;
                for (int s = 0; s < 2; ++s)
                    added = appendMissing(store, s, entries[s], keys[s]) || added;
                return added;
            });
        };
        const bool stored = (stores.shared && stores.shared->isWritable() &&
                             assignAndAppend(*stores.shared)) ||
                            (stores.own && assignAndAppend(*stores.own));
        if (!stored || !assignment->complete()) {
            // Kept for this run, and stored at Release when the store takes them then.
            reassign();
        }
    }

    for (int s = 0; s < 2; ++s) {
        for (const Assigned& a : assignment->ports[s]) {
            portMaps[s][a.id] = a.entryText;
            m_listed[s].insert(a.id, a.port);
        }
        for (const auto& [port, id] : ours[s]) {
            portMaps[s][id] = tq3::ports::portEntryText(port.index, port.name);
            m_listed[s].insert(id, port);
        }
        for (auto it = entries[s].begin(); it != entries[s].end(); ++it)
            if (!seenPairs[s].contains(it.key(), it.value()))
                seenPairs[s].insert(it.key(), it.value());
        for (auto it = keys[s].begin(); it != keys[s].end(); ++it)
            if (!m_seenKeys[s].contains(it.key(), it.value()))
                m_seenKeys[s].insert(it.key(), it.value());
    }
}

bool UniIMIDIPortAccessor::refresh()
{
    const TSystemMIDIMap before[2] = {portMaps[0], portMaps[1]};
    const QHash<QUuid, SystemPort> listedBefore[2] = {m_listed[0], m_listed[1]};
    portMaps[0].clear();
    portMaps[1].clear();
    m_listed[0].clear();
    m_listed[1].clear();
    try {
        init();
    } catch (...) {
        portMaps[0] = before[0];
        portMaps[1] = before[1];
        m_listed[0] = listedBefore[0];
        m_listed[1] = listedBefore[1];
        throw;
    }
    return portMaps[0] != before[0] || portMaps[1] != before[1];
}

void UniIMIDIPortAccessor::Release()
{
    {
        PortStores stores(domain, product);
        // Only what the settings lack, if anything: a store that has it all is left untouched.
        if (lacks(stores, seenPairs, m_seenKeys))
            storePairs(stores, seenPairs, m_seenKeys);
    }
    delete this;
}

bool UniIMIDIPortAccessor::listedDevice(const QUuid& id, bool direction, QString* name,
                                        QString* key, QString* identity) const
{
    const auto it = m_listed[side(direction)].find(id);
    if (it == m_listed[side(direction)].end())
        return false;
    QString shown = it->name;
    const QLatin1StringView marker = tq3::ports::directionMarker(direction);
    if (shown.endsWith(marker))
        shown.chop(marker.size());
    if (name)
        *name = shown;
    if (key)
        *key = it->key;
    if (identity)
        *identity = it->identity;
    return true;
}

QUuid UniIMIDIPortAccessor::ownPortIdentity(const QString& fullName, bool direction)
{
    // A name-based UUID in a namespace of our own: what names the port decides its identity.
    static const QUuid kOwnPorts(QStringLiteral("{5e0c7d1a-3f64-4b9e-a7d2-2c61f0b8e93d}"));
    return QUuid::createUuidV5(kOwnPorts, (direction ? QStringLiteral("out\n")
                                                     : QStringLiteral("in\n")) +
                                              fullName);
}

QUuid UniIMIDIPortAccessor::portIdentity(const QString& name, bool) const
{
    QUuid result;
    for (const TSystemMIDIMap& map : portMaps) {
        if (!result.isNull())
            break;
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (tq3::ports::entryPortName(it.value()) == name) {
                result = it.key();
                break;
            }
        }
    }
    return result;
}

QString UniIMIDIPortAccessor::portName(const QUuid& id) const
{
    for (const TSystemMIDIMap& map : portMaps) {
        const auto it = map.find(id);
        if (it != map.end())
            return it.value();
    }
    return QStringLiteral("<unknown port name>");
}

int UniIMIDIPortAccessor::numberOfPlugs(bool direction) const
{
    return int(plugs(direction).count());
}

const TSystemMIDIMap& UniIMIDIPortAccessor::plugs(bool direction) const
{
    return portMaps[side(direction)];
}
