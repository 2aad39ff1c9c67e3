// Port identities when the settings store misbehaves: lists that are out of step, stores that
// nobody may write, files that are not settings, and two processes that start and end
// accessors on one store at the same time. Identities must stay stable and no pair may be lost.
//
// The test runs copies of itself as the other processes; TQ3_SETTINGS_RACE_SECONDS sets how
// long the two race (10 s unless set).

#include "ports/UniIMIDIPortAccessor.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextStream>
#include <QtTest>

#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>

namespace {

const QString kDomain = QStringLiteral("tq3-reliability");
const QString kProduct = QStringLiteral("identities");
const char* const kNamesKey[2] = {"/preferences/SystemPorts/Input/portNames",
                                  "/preferences/SystemPorts/Output/portNames"};
const char* const kIdsKey[2] = {"/preferences/SystemPorts/Input/portIds",
                                "/preferences/SystemPorts/Output/portIds"};
const QString U1 = QStringLiteral("{11111111-1111-4111-8111-111111111111}");
const QString U2 = QStringLiteral("{22222222-2222-4222-8222-222222222222}");
const QString U3 = QStringLiteral("{33333333-3333-4333-8333-333333333333}");

const char kRaceChild[] = "--race-child";
const char kReadOnlyChild[] = "--read-only-child";

class Devices : public UniIMIDIPortAccessor
{
public:
    Devices(const QStringList& inputs, const QStringList& outputs)
        : UniIMIDIPortAccessor(kDomain, kProduct), m_devices{inputs, outputs}
    {
    }

protected:
    QString systemPortName(int index, bool direction) override
    {
        return m_devices[direction].value(index) + (direction ? "<[Out]>" : "<[Inp]>");
    }
    int numberOfSystemPorts(bool direction) override { return int(m_devices[direction].size()); }

private:
    QStringList m_devices[2];
};

// One run of an application: the identity of every entry text, both directions.
QHash<QString, QUuid> runOnce(const QStringList& inputs, const QStringList& outputs = {})
{
    auto* accessor = new Devices(inputs, outputs);
    accessor->init();
    QHash<QString, QUuid> identities;
    for (const bool direction : {false, true}) {
        const TSystemMIDIMap& map = accessor->plugs(direction);
        for (auto it = map.begin(); it != map.end(); ++it)
            identities.insert(it.value(), it.key());
    }
    accessor->Release();
    return identities;
}

void pointAt(const QString& shared, const QString& own)
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, shared);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, own);
}

// Both scopes in a temporary folder of their own.
class Store
{
public:
    enum Scope { Shared, Own };

    Store() { pointAt(path(Shared), path(Own)); }
    ~Store()
    {
        // Tests take write permission away; the folder must still be removable.
        QDirIterator it(m_dir.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        const QFile::Permissions all = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
        QFile::setPermissions(m_dir.path(), all);
        while (it.hasNext())
            QFile::setPermissions(it.next(), all);
    }

    QString path(Scope scope) const
    {
        return m_dir.filePath(QString::fromLatin1(scope == Shared ? "shared" : "own"));
    }
    QString file(Scope scope) const
    {
        return path(scope) + QLatin1Char('/') + kDomain + QLatin1Char('/') + kProduct + ".conf";
    }
    QString root() const { return m_dir.path(); }

    // A scope that nobody can write, whoever runs the test: its folder would have to be made
    // below a plain file.
    void block(Scope scope)
    {
        QFile blocker(m_dir.filePath(QStringLiteral("blocker")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        m_blocked[scope] = true;
        repoint();
    }
    void unblock(Scope scope)
    {
        m_blocked[scope] = false;
        repoint();
    }

    void write(bool direction, const QStringList& names, const QStringList& ids,
               Scope scope = Shared)
    {
        QSettings s(QSettings::NativeFormat,
                    scope == Shared ? QSettings::SystemScope : QSettings::UserScope, kDomain,
                    kProduct);
        s.setValue(QLatin1String(kNamesKey[direction]), names);
        s.setValue(QLatin1String(kIdsKey[direction]), ids);
        s.sync();
        QCOMPARE(s.status(), QSettings::NoError);
    }

    // Read from the file, as another process would.
    QStringList list(const char* key, Scope scope = Shared) const
    {
        return QSettings(file(scope), QSettings::IniFormat)
            .value(QLatin1String(key))
            .toStringList();
    }
    QStringList names(bool direction, Scope scope = Shared) const
    {
        return list(kNamesKey[direction], scope);
    }
    QStringList ids(bool direction, Scope scope = Shared) const
    {
        return list(kIdsKey[direction], scope);
    }

private:
    void repoint()
    {
        const QString blocked = m_dir.filePath(QStringLiteral("blocker/x"));
        pointAt(m_blocked[Shared] ? blocked : path(Shared), m_blocked[Own] ? blocked : path(Own));
    }

    QTemporaryDir m_dir;
    bool m_blocked[2] = {false, false};
};

// The identity that the stored pairs give an entry text: the first pair whose id parses.
QUuid firstStored(const QStringList& names, const QStringList& ids, const QString& text)
{
    for (qsizetype k = 0; k < names.size() && k < ids.size(); ++k)
        if (names.at(k) == text && !QUuid(ids.at(k)).isNull())
            return QUuid(ids.at(k));
    return QUuid();
}

bool holdsPair(const QStringList& names, const QStringList& ids, const QString& text,
               const QUuid& id)
{
    for (qsizetype k = 0; k < names.size() && k < ids.size(); ++k)
        if (names.at(k) == text && QUuid(ids.at(k)) == id)
            return true;
    return false;
}

bool writeEmpty(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

int raceSeconds()
{
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("TQ3_SETTINGS_RACE_SECONDS", &ok);
    return ok && seconds > 0 ? seconds : 10;
}

// --- the other processes ----------------------------------------------------------------------

// Runs the application again and again for `seconds`: ports that both processes have, and
// ports of its own that come and go. Writes "<run> <uuid> <entry text>" for every port of every
// run to `log`.
int raceChild(const QStringList& args)
{
    const QString shared = args.value(0), own = args.value(1), log = args.value(4);
    const int me = args.value(2).toInt();
    const int seconds = args.value(3).toInt();
    pointAt(shared, own);
    QFile out(log);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text))
        return 2;
    QTextStream stream(&out);
    QElapsedTimer clock;
    clock.start();
    for (int run = 0; clock.elapsed() < seconds * 1000LL; ++run) {
        const QStringList inputs = {QStringLiteral("Synth"), QStringLiteral("Keys"),
                                    QStringLiteral("P%1 device %2").arg(me).arg(run % 40),
                                    QStringLiteral("Both %1").arg(run % 25)};
        const QHash<QString, QUuid> ids = runOnce(inputs, {QStringLiteral("Synth")});
        for (auto it = ids.begin(); it != ids.end(); ++it)
            stream << run << ' ' << it.value().toString() << ' ' << it.key() << '\n';
    }
    return 0;
}

// One run over the store (tests make it one that may be read but not written, or one that is no
// regular file); prints "<uuid> <entry text>" per port.
int readOnlyChild(const QStringList& args)
{
    pointAt(args.value(0), args.value(1));
    QTextStream out(stdout);
    const QHash<QString, QUuid> ids = runOnce({QStringLiteral("A"), QStringLiteral("B")});
    for (auto it = ids.begin(); it != ids.end(); ++it)
        out << it.value().toString() << ' ' << it.key() << '\n';
    return 0;
}

} // namespace

class tst_SettingsFaults : public QObject
{
    Q_OBJECT

private slots:
    void listsOutOfStep_data();
    void listsOutOfStep();
    void unwritableBothScopes();
    void readOnlyBothScopes();
    void corruptFile_data();
    void corruptFile();
    void twoProcessesOnOneStore();
    void storeThatIsNoRegularFile_data();
    void storeThatIsNoRegularFile();
    void leftoverLockFile_data();
    void leftoverLockFile();
    void oneIdentityStoredForTwoPorts();
};

void tst_SettingsFaults::listsOutOfStep_data()
{
    // Stored input lists of different lengths, which only someone else's writing makes.
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("ids");
    QTest::newRow("ids longer") << QStringList{} << QStringList{U1};
    QTest::newRow("ids longer, older pairs")
        << QStringList{"5;X<[Inp]>"} << QStringList{U1, U2, U3};
    QTest::newRow("names longer") << QStringList{"7;Old<[Inp]>", "8;Old<[Inp]>"} << QStringList{};
    QTest::newRow("names longer, the port among them")
        << QStringList{"2;B<[Inp]>", "1;A<[Inp]>", "1;A<[Inp]>"} << QStringList{U3};
}

void tst_SettingsFaults::listsOutOfStep()
{
    QFETCH(QStringList, names);
    QFETCH(QStringList, ids);
    Store store;
    store.write(false, names, ids);

    const QHash<QString, QUuid> first = runOnce({"A", "B"});
    for (const QUuid& id : first)
        QVERIFY(!id.isNull());
    const QStringList storedNames = store.names(false);
    const QStringList storedIds = store.ids(false);
    QCOMPARE(storedNames.mid(0, names.size()), names);
    QCOMPARE(storedIds.mid(0, ids.size()), ids);

    // The next runs read back what the first one stored.
    for (int run = 0; run < 2; ++run) {
        const QHash<QString, QUuid> again = runOnce({"A", "B"});
        QCOMPARE(again, first);
    }
    QCOMPARE(store.names(false), storedNames);
    QCOMPARE(store.ids(false), storedIds);
}

void tst_SettingsFaults::unwritableBothScopes()
{
    Store store;
    store.block(Store::Shared);
    store.block(Store::Own);
    const QHash<QString, QUuid> first = runOnce({"A", "B"}, {"A"});
    QCOMPARE(first.size(), 3);
    QCOMPARE(QSet<QUuid>(first.begin(), first.end()).size(), 3);
    QVERIFY(!first.values().contains(QUuid()));
    QVERIFY(!QFile::exists(store.file(Store::Shared)));
    QVERIFY(!QFile::exists(store.file(Store::Own)));

    // Once the store can be written again, identities are kept from then on.
    store.unblock(Store::Shared);
    store.unblock(Store::Own);
    const QHash<QString, QUuid> kept = runOnce({"A", "B"}, {"A"});
    QVERIFY(!kept.values().contains(QUuid()));
    QCOMPARE(runOnce({"A", "B"}, {"A"}), kept);
}

void tst_SettingsFaults::readOnlyBothScopes()
{
    Store store;
    store.write(false, {"1;A<[Inp]>"}, {U1}, Store::Shared);
    store.write(false, {"2;B<[Inp]>"}, {U2}, Store::Own);
    QByteArray before[2];
    for (const Store::Scope scope : {Store::Shared, Store::Own}) {
        QFile f(store.file(scope));
        QVERIFY(f.open(QIODevice::ReadOnly));
        before[scope] = f.readAll();
    }

    // Readable by all, writable by none: the files, their folders and the folders above.
    const QFile::Permissions readOnlyFile = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther;
    const QFile::Permissions readOnlyDir =
        readOnlyFile | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    for (const Store::Scope scope : {Store::Shared, Store::Own}) {
        QVERIFY(QFile::setPermissions(store.file(scope), readOnlyFile));
        QVERIFY(QFile::setPermissions(QFileInfo(store.file(scope)).absolutePath(), readOnlyDir));
        QVERIFY(QFile::setPermissions(store.path(scope), readOnlyDir));
    }
    QVERIFY(QFile::setPermissions(store.root(), readOnlyDir));

    // Root may write anything; the runs then go as an unprivileged user.
    const bool root = geteuid() == 0;
    auto runChild = [&] {
        QProcess child;
        if (root) {
            child.setChildProcessModifier([] {
                // Only async-signal-safe calls here; a failure shows as a write that works.
                const gid_t nobody = 65534;
                if (setgroups(1, &nobody) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
                    _exit(3);
            });
        }
        child.start(QCoreApplication::applicationFilePath(),
                    {kReadOnlyChild, store.path(Store::Shared), store.path(Store::Own)});
        if (!child.waitForFinished(60000))
            return QHash<QString, QUuid>();
        if (child.exitCode() != 0)
            qWarning() << "read-only child:" << child.readAllStandardError();
        QHash<QString, QUuid> ids;
        for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
            const qsizetype space = line.indexOf(' ');
            if (space > 0)
                ids.insert(QString::fromUtf8(line.mid(space + 1)), QUuid(line.left(space)));
        }
        return ids;
    };
    const QHash<QString, QUuid> first = runChild();
    const QHash<QString, QUuid> second = runChild();
    QCOMPARE(first.size(), 2);
    QCOMPARE(first.value("1;A<[Inp]>"), QUuid(U1));
    QCOMPARE(first.value("2;B<[Inp]>"), QUuid(U2));
    QCOMPARE(second, first);
    for (const Store::Scope scope : {Store::Shared, Store::Own}) {
        QFile f(store.file(scope));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before[scope]);
    }
}

void tst_SettingsFaults::corruptFile_data()
{
    // What the shared store's file holds: junk alone, or junk after the pair 1;A -> U1 as the
    // store writes it.
    QTest::addColumn<bool>("pairFirst");
    QTest::addColumn<QByteArray>("junk");
    QByteArray binary(3000, Qt::Uninitialized);
    for (int i = 0; i < binary.size(); ++i)
        binary[i] = char((i * 131 + 7) ^ (i >> 3));
    QTest::newRow("binary") << false << binary;
    QTest::newRow("pair, then binary") << true << binary;
    QTest::newRow("cut short") << false
                               << QByteArray(
                                      "[preferences]\nSystemPorts\\Input\\portNames=\"1;A<[I");
    QTest::newRow("pair, then junk lines") << true << QByteArray("\x01\x02=\n[[[\n==\n\\\n");
    QTest::newRow("ids not a list")
        << false
        << QByteArray("[preferences]\nSystemPorts\\Input\\portIds=@Variant(\\0\\0\\0\\x7f\\0)\n");
    QTest::newRow("pair, then a huge line") << true << QByteArray(1 << 20, 'x') + "\n";
}

void tst_SettingsFaults::corruptFile()
{
    QFETCH(bool, pairFirst);
    QFETCH(QByteArray, junk);
    Store store;
    if (pairFirst)
        store.write(false, {"1;A<[Inp]>"}, {U1});
    QVERIFY(QDir().mkpath(QFileInfo(store.file(Store::Shared)).absolutePath()));
    {
        QFile f(store.file(Store::Shared));
        QVERIFY(f.open(QIODevice::Append));
        f.write(junk);
    }

    const QHash<QString, QUuid> first = runOnce({"A", "B"}, {"A"});
    QCOMPARE(first.size(), 3);
    QVERIFY(!first.values().contains(QUuid()));
    if (pairFirst)
        QCOMPARE(first.value("1;A<[Inp]>"), QUuid(U1));
    // Stored somewhere all the same, so the next runs agree.
    QCOMPARE(runOnce({"A", "B"}, {"A"}), first);
    QCOMPARE(runOnce({"A", "B"}, {"A"}), first);
}

void tst_SettingsFaults::twoProcessesOnOneStore()
{
    Store store;
    const int seconds = raceSeconds();
    QTemporaryDir logs;
    QProcess children[2];
    for (int i = 0; i < 2; ++i) {
        children[i].setProcessChannelMode(QProcess::ForwardedErrorChannel);
        children[i].start(QCoreApplication::applicationFilePath(),
                          {kRaceChild, store.path(Store::Shared), store.path(Store::Own),
                           QString::number(i + 1), QString::number(seconds),
                           logs.filePath(QString::number(i + 1))});
    }
    for (QProcess& child : children) {
        QVERIFY(child.waitForFinished((seconds + 120) * 1000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
    }

    const QStringList names = store.names(false);
    const QStringList ids = store.ids(false);
    QCOMPARE(names.size(), ids.size());
    int runs[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        QFile log(logs.filePath(QString::number(i + 1)));
        QVERIFY(log.open(QIODevice::ReadOnly | QIODevice::Text));
        // Per entry text: the identities this process got, run after run.
        QHash<QString, QList<QUuid>> seen;
        for (const QByteArray& line : log.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() < 3)
                continue;
            runs[i] = fields.at(0).toInt() + 1;
            const QUuid id(fields.at(1));
            const QString text =
                QString::fromUtf8(line.mid(fields.at(0).size() + fields.at(1).size() + 2));
            if (text.endsWith("<[Out]>"))
                continue; // kept in the other lists; the inputs carry the race
            // No pair lost: whatever a run handed out is stored with its text.
            if (!holdsPair(names, ids, text, id))
                QFAIL(qPrintable(
                    QStringLiteral("process %1 lost %2 %3").arg(i + 1).arg(text, id.toString())));
            seen[text].append(id);
        }
        // Stable: a text may start with an identity that the other process beat to the store,
        // but once it has the stored one it keeps it. A text that a process met in one run
        // only may have met it while the other's pair was on its way.
        for (auto it = seen.begin(); it != seen.end(); ++it) {
            const QUuid settled = firstStored(names, ids, it.key());
            const QList<QUuid>& got = it.value();
            if (got.size() < 2)
                continue;
            const qsizetype from = got.indexOf(settled);
            QVERIFY2(from >= 0, qPrintable(it.key()));
            for (qsizetype k = from; k < got.size(); ++k)
                QVERIFY2(got.at(k) == settled, qPrintable(it.key()));
            for (qsizetype k = 1; k < from; ++k)
                QVERIFY2(got.at(k) == got.at(0), qPrintable(it.key()));
        }
    }
    qInfo("%d and %d runs in %d s", runs[0], runs[1], seconds);
    QVERIFY(runs[0] > 1 && runs[1] > 1);
}

void tst_SettingsFaults::storeThatIsNoRegularFile_data()
{
    QTest::addColumn<QString>("kind"); // fifo, or device (a node with the null device's numbers)
    QTest::addColumn<int>("scope");    // Store::Scope
    QTest::addColumn<bool>("linked");  // the store's name is a link to the node
    QTest::newRow("shared store is a FIFO") << "fifo" << int(Store::Shared) << false;
    QTest::newRow("shared store links to a FIFO") << "fifo" << int(Store::Shared) << true;
    QTest::newRow("own store links to a FIFO") << "fifo" << int(Store::Own) << true;
    QTest::newRow("shared store links to a device") << "device" << int(Store::Shared) << true;
    QTest::newRow("own store is a device") << "device" << int(Store::Own) << false;
}

void tst_SettingsFaults::storeThatIsNoRegularFile()
{
    // Neither read (a FIFO would block for good) nor written (the node would be replaced by a
    // regular file); the ports get identities all the same, and the log says why they will not
    // be kept there.
    QFETCH(QString, kind);
    QFETCH(int, scope);
    QFETCH(bool, linked);
    Store store;
    const QString file = store.file(Store::Scope(scope));
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    const QString node = linked ? store.root() + QStringLiteral("/node") : file;
    const QByteArray nodeName = QFile::encodeName(node);
    if (kind == "fifo") {
        QCOMPARE(::mkfifo(nodeName.constData(), 0600), 0);
    } else {
        if (geteuid() != 0)
            QSKIP("making a device node needs root");
        QCOMPARE(::mknod(nodeName.constData(), S_IFCHR | 0600, makedev(1, 3)), 0);
    }
    if (linked)
        QVERIFY(QFile::link(node, file));

    // In a process of its own, which can be ended if it waits on the store after all.
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {kReadOnlyChild, store.path(Store::Shared), store.path(Store::Own)});
    const bool finished = child.waitForFinished(20000);
    if (!finished) {
        child.kill();
        child.waitForFinished();
    }
    QVERIFY2(finished, "the accessor waited on the store");
    QCOMPARE(child.exitCode(), 0);
    QHash<QString, QUuid> ids;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        const qsizetype space = line.indexOf(' ');
        if (space > 0)
            ids.insert(QString::fromUtf8(line.mid(space + 1)), QUuid(line.left(space)));
    }
    QCOMPARE(ids.size(), 2);
    QVERIFY(!ids.values().contains(QUuid()));
    QVERIFY(ids.value("1;A<[Inp]>") != ids.value("2;B<[Inp]>"));
    const QByteArray log = child.readAllStandardError();
    QVERIFY2(log.contains("is not a regular file"), log.constData());

    struct stat info
    {
    };
    QCOMPARE(::lstat(nodeName.constData(), &info), 0);
    QVERIFY(kind == "fifo" ? S_ISFIFO(info.st_mode) : S_ISCHR(info.st_mode));
    QCOMPARE(QFileInfo(file).isSymLink(), linked);
}

void tst_SettingsFaults::leftoverLockFile_data()
{
    // An empty lock file is what a process killed at the wrong moment leaves: Qt's own beside
    // the store's file, or ours.
    QTest::addColumn<QString>("suffix");
    QTest::newRow("the store's own lock") << ".lock";
    QTest::newRow("the identities lock") << ".identities.lock";
}

void tst_SettingsFaults::leftoverLockFile()
{
    // Nobody holds the lock, but it looks held until it is old: the accessor waits a moment,
    // then goes on without storing rather than freeze its caller, and says so.
    QFETCH(QString, suffix);
    Store store;
    store.write(false, {"1;A<[Inp]>"}, {U1});
    store.block(Store::Own); // so that the pair can only go to the shared store
    QVERIFY(writeEmpty(store.file(Store::Shared) + suffix));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("is locked")));
    const QHash<QString, QUuid> ids = runOnce({"A", "B"});
    QCOMPARE(ids.value("1;A<[Inp]>"), QUuid(U1));
    QVERIFY(!ids.value("2;B<[Inp]>").isNull());
    QCOMPARE(store.names(false), QStringList{"1;A<[Inp]>"});
    QCOMPARE(store.ids(false), QStringList{U1});
}

void tst_SettingsFaults::oneIdentityStoredForTwoPorts()
{
    // A store edited by hand or merged from two: both ports stay, the first keeps the identity,
    // the second gets one of its own, and later runs agree.
    Store store;
    store.write(false, {"1;A<[Inp]>", "2;B<[Inp]>"}, {U1, U1});
    const QHash<QString, QUuid> first = runOnce({"A", "B"});
    QCOMPARE(first.size(), 2);
    QCOMPARE(first.value("1;A<[Inp]>"), QUuid(U1));
    QVERIFY(!first.value("2;B<[Inp]>").isNull());
    QVERIFY(first.value("2;B<[Inp]>") != QUuid(U1));
    // Port 2's own pair is stored once, after the one it cannot have: later runs find it there,
    // and neither write nor grow the store.
    const QStringList names = store.names(false);
    const QStringList ids = store.ids(false);
    QCOMPARE(names, QStringList({"1;A<[Inp]>", "2;B<[Inp]>", "2;B<[Inp]>"}));
    QCOMPARE(ids.last(), first.value("2;B<[Inp]>").toString());
    QCOMPARE(runOnce({"A", "B"}), first);
    QCOMPARE(runOnce({"A", "B"}), first);
    QCOMPARE(store.names(false), names);
    QCOMPARE(store.ids(false), ids);

    // Port 3 cannot have the identity stored for its text, and takes the one its name has under
    // another number: that pair must be stored, or the next run finds another namesake (port 1's
    // new one) and gives port 3 a new identity.
    Store another;
    another.write(false, {"2;X<[Inp]>", "3;A<[Inp]>", "5;A<[Inp]>"}, {U1, U1, U2});
    const QHash<QString, QUuid> renamed = runOnce({"A", "X", "A"});
    QCOMPARE(renamed.value("2;X<[Inp]>"), QUuid(U1));
    QCOMPARE(renamed.value("3;A<[Inp]>"), QUuid(U2));
    QCOMPARE(runOnce({"A", "X", "A"}), renamed);

    // The user's store, read first, gives port 1 its identity; the shared store has another one
    // first under that text and learns port 1's pair once: not again at Release, nor in later
    // runs, whose Release tries again every time because port 2's name (an unpaired surrogate)
    // can never be stored.
    Store third;
    third.write(false, {"1;A<[Inp]>"}, {U1}, Store::Own);
    third.write(false, {"1;A<[Inp]>"}, {U2});
    const QString broken = QStringLiteral("B") + QChar(0xDC00);
    for (int run = 0; run < 2; ++run) {
        QCOMPARE(runOnce({"A", broken}).value("1;A<[Inp]>"), QUuid(U1));
        QCOMPARE(third.names(false), QStringList({"1;A<[Inp]>", "1;A<[Inp]>"}));
        QCOMPARE(third.ids(false), QStringList({U2, U1}));
    }
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(2);
    if (argc > 1 && std::strcmp(argv[1], kRaceChild) == 0)
        return raceChild(args);
    if (argc > 1 && std::strcmp(argv[1], kReadOnlyChild) == 0)
        return readOnlyChild(args);
    tst_SettingsFaults test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settingsfaults.moc"
