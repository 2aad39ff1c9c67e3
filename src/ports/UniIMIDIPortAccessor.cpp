#include "ports/UniIMIDIPortAccessor.h"

#include "ports/PortEntryText_p.h"
#include "utilities/GuidConversion.h"
#include "win32api/Win32Api_p.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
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
#include <optional>
#include <utility>

namespace {

Q_LOGGING_CATEGORY(lcStore, "tq3.ports")

const QString kNamesKey[2] = {QStringLiteral("/preferences/SystemPorts/Input/portNames"),
                              QStringLiteral("/preferences/SystemPorts/Output/portNames")};
const QString kIdsKey[2] = {QStringLiteral("/preferences/SystemPorts/Input/portIds"),
                            QStringLiteral("/preferences/SystemPorts/Output/portIds")};

int side(bool direction)
{
    return direction ? 1 : 0;
}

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
        const QString fileName = storeFileName(scope, domain, product);
        if (!usableStore(fileName))
            return;
#ifdef _WIN32
        store->emplace(QSettings::NativeFormat, scope, domain, product); // the registry
        (*store)->setFallbacksEnabled(false);
#else
        // The file alone: made by scope, the store would read the shared scope's file as well,
        // whatever that is.
        store->emplace(fileName, QSettings::IniFormat);
#endif
    }
};

struct StoredPairs
{
    QStringList names;
    QStringList ids;

    // Nothing stored when there is no store to read.
    StoredPairs(const std::optional<QSettings>& store, int side)
        : names(store ? store->value(kNamesKey[side]).toStringList() : QStringList()),
          ids(store ? store->value(kIdsKey[side]).toStringList() : QStringList())
    {
    }
    StoredPairs(QStringList names, QStringList ids) : names(std::move(names)), ids(std::move(ids))
    {
    }

    // The identity stored for `entryText`. An element that does not parse, or that the ids list
    // does not reach, is passed over in favour of a later pair with the same text: letting it
    // stand would give the null UUID to every such port, so that they would push each other out
    // of the map. So is an identity in `taken`: two pairs of one UUID (a store edited by hand,
    // or merged) would otherwise give two ports one key, and one of them would vanish.
    QUuid find(const QString& entryText, const QSet<QUuid>& taken = {}) const
    {
        for (qsizetype k = names.indexOf(entryText); k >= 0; k = names.indexOf(entryText, k + 1)) {
            if (k >= ids.size())
                break;
            const QUuid id(ids.at(k));
            if (!id.isNull() && !taken.contains(id))
                return id;
        }
        return QUuid();
    }

    // Adds to `out` the identities stored under `name` with a port number other than that of
    // `entryText`.
    void namesakes(const QString& name, const QString& entryText, QSet<QUuid>* out) const
    {
        const qsizetype n = std::min(names.size(), ids.size());
        for (qsizetype k = 0; k < n; ++k) {
            if (names.at(k) == entryText || namePart(names.at(k)) != name)
                continue;
            const QUuid id(ids.at(k));
            if (!id.isNull())
                out->insert(id);
        }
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

StoredPairs runPairList(const RunPairs& pairs)
{
    StoredPairs list{QStringList(), QStringList()};
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
        list.names.append(it.value());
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

// Appends to `store` every pair of this run whose UUID text it does not hold yet. Texts that are
// not well-formed UTF-16 are left out: the store would keep them altered, and a different
// device whose text equals the altered one would then inherit the identity.
//
// A port that kept its identity under a new entry text has that text stored with it as well,
// so that the next run finds it by either text.
void appendMissing(QSettings& store, int side, const RunPairs& pairs)
{
    const StoredPairs stored(StoredPairs(store.value(kNamesKey[side]).toStringList(),
                                         store.value(kIdsKey[side]).toStringList()));
    QStringList newNames;
    QStringList newIds;
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
        const QString idText = it.key().toString();
        // Also when the text's stored identity went to another port of this run (a UUID stored
        // twice): the pair this port got must be found after the one it could not have.
        const bool missing = !stored.ids.contains(idText) || stored.find(it.value()) != it.key();
        if (missing && it.value().isValidUtf16()) {
            newNames.append(it.value());
            newIds.append(idText);
        }
    }
    QStringList names = stored.names + newNames;
    QStringList ids = stored.ids + newIds;
    // Lists of different lengths (which only someone else's writing makes) would put the new
    // pairs out of step, so that the next run reads another element as a port's identity, or
    // none. Then the shorter list is first filled up with empty elements, which match no entry
    // text and parse as no UUID.
    const StoredPairs written(names, ids);
    bool inStep = true;
    for (qsizetype k = 0; k < newNames.size() && inStep; ++k)
        inStep = written.find(newNames.at(k)) == QUuid(newIds.at(k));
    if (!inStep) {
        const qsizetype length = std::max(stored.names.size(), stored.ids.size());
        QStringList paddedNames = stored.names;
        QStringList paddedIds = stored.ids;
        paddedNames.resize(length);
        paddedIds.resize(length);
        names = paddedNames + newNames;
        ids = paddedIds + newIds;
    }
    store.setValue(kNamesKey[side], names);
    store.setValue(kIdsKey[side], ids);
}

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

bool appendAll(QSettings& store, const RunPairs (&pairs)[2])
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
    for (int s = 0; s < 2; ++s) {
        appendMissing(store, s, pairs[s]);
        store.sync();
    }
    return store.status() == QSettings::NoError;
}

} // namespace

UniIMIDIPortAccessor::UniIMIDIPortAccessor(const QString& domain, const QString& product)
    : domain(domain), product(product)
{
}

UniIMIDIPortAccessor::UniIMIDIPortAccessor(const UniIMIDIPortAccessor& other) = default;

UniIMIDIPortAccessor& UniIMIDIPortAccessor::operator=(const UniIMIDIPortAccessor& other) = default;

UniIMIDIPortAccessor::~UniIMIDIPortAccessor() = default;

void UniIMIDIPortAccessor::init()
{
    const PortStores stores(domain, product);
    QSet<QUuid> given; // to the ports of this run, both directions
    for (const bool direction : {false, true}) {
        const int s = side(direction);
        const StoredPairs own(stores.own, s);
        const StoredPairs shared(stores.shared, s);
        // Identities given earlier in this run and not stored yet are kept by a refresh.
        const StoredPairs run = runPairList(seenPairs[s]);
        TSystemMIDIMap& map = portMaps[s];
        const auto take = [&](const QUuid& id, const QString& entryText) {
            map[id] = entryText;
            given.insert(id);
            if (!seenPairs[s].contains(id, entryText))
                seenPairs[s].insert(id, entryText);
        };

        QStringList unknown; // entry texts that nobody stored
        const int n = numberOfSystemPorts(direction);
        for (int i = 0; i < n; ++i) {
            const QString entryText = tq3::ports::portEntryText(i, systemPortName(i, direction));
            QUuid id = own.find(entryText, given);
            if (id.isNull())
                id = shared.find(entryText, given);
            if (id.isNull())
                id = run.find(entryText, given);
            if (id.isNull())
                unknown.append(entryText);
            else
                take(id, entryText);
        }

        // A port whose number changed (another device took its old one, or it was plugged in
        // elsewhere) keeps its identity when that is beyond doubt: exactly one identity is stored
        // under its name with another number, no port present holds it, and no other new port
        // claims it. Otherwise it gets a new identity, as any unknown port does.
        QList<QUuid> claimed(unknown.size());
        QHash<QUuid, int> claims;
        for (qsizetype k = 0; k < unknown.size(); ++k) {
            const QString name = StoredPairs::namePart(unknown.at(k));
            if (name.isEmpty())
                continue;
            QSet<QUuid> namesakes;
            for (const StoredPairs* pairs : {&own, &shared, &run})
                pairs->namesakes(name, unknown.at(k), &namesakes);
            if (namesakes.size() == 1 && !given.contains(*namesakes.begin())) {
                claimed[k] = *namesakes.begin();
                ++claims[claimed[k]];
            }
        }
        for (qsizetype k = 0; k < unknown.size(); ++k) {
            const QUuid id = claimed.at(k);
            take(!id.isNull() && claims.value(id) == 1 ? id : newIdentity(), unknown.at(k));
        }
    }
}

bool UniIMIDIPortAccessor::refresh()
{
    const TSystemMIDIMap before[2] = {portMaps[0], portMaps[1]};
    portMaps[0].clear();
    portMaps[1].clear();
    try {
        init();
    } catch (...) {
        portMaps[0] = before[0];
        portMaps[1] = before[1];
        throw;
    }
    return portMaps[0] != before[0] || portMaps[1] != before[1];
}

void UniIMIDIPortAccessor::Release()
{
    {
        PortStores stores(domain, product);
        const bool stored =
            stores.shared && stores.shared->isWritable() && appendAll(*stores.shared, seenPairs);
        if (!stored && stores.own)
            appendAll(*stores.own, seenPairs);
    }
    delete this;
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
