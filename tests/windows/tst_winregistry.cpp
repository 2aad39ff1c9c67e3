// Port identities in the Windows registry: stored under HKEY_LOCAL_MACHINE as string lists, read
// back by the next accessor and the next run of the program, and stored under
// HKEY_CURRENT_USER when the machine's key cannot be written. The registry's key names are never
// looked up as files.

#include "ports/UniIMIDIPortAccessor.h"

#include <QMutex>
#include <QProcess>
#include <QSettings>
#include <QStringList>
#include <QUuid>
#include <QtTest>

#ifdef TQ3_QT_FILE_ENGINE_HANDLER
#include <private/qabstractfileengine_p.h>
#endif

#include <memory>

#include <windows.h>
#include <sddl.h>

namespace {

const QString kProduct = QStringLiteral("ports");

// An accessor whose devices are two lists of names, so that identities can be stored on a
// machine without MIDI devices.
class NamedPorts : public UniIMIDIPortAccessor
{
public:
    NamedPorts(const QString& domain, QStringList inputs, QStringList outputs)
        : UniIMIDIPortAccessor(domain, kProduct), m_names{std::move(inputs), std::move(outputs)}
    {
        init();
    }

protected:
    QString systemPortName(int index, bool direction) override
    {
        return m_names[direction].value(index) +
               (direction ? QStringLiteral("<[Out]>") : QStringLiteral("<[Inp]>"));
    }
    int numberOfSystemPorts(bool direction) override { return int(m_names[direction].size()); }

private:
    QStringList m_names[2];
};

const QStringList kInputs = {QStringLiteral("Synth A"), QStringLiteral("Synth B")};
const QStringList kOutputs = {QStringLiteral("Synth A")};

// The identities an accessor gave, by entry text.
QMap<QString, QString> identities(const UniIMIDIPortAccessor& accessor)
{
    QMap<QString, QString> byEntry;
    for (const bool direction : {false, true}) {
        const TSystemMIDIMap& map = accessor.plugs(direction);
        for (auto it = map.begin(); it != map.end(); ++it)
            byEntry.insert(it.value(), it.key().toString());
    }
    return byEntry;
}

QMap<QString, QString> identitiesOfNewAccessor(const QString& domain,
                                               const QStringList& inputs = kInputs)
{
    auto* accessor = new NamedPorts(domain, inputs, kOutputs);
    const QMap<QString, QString> ids = identities(*accessor);
    accessor->Release();
    return ids;
}

QString oneLine(const QMap<QString, QString>& ids)
{
    QStringList parts;
    for (auto it = ids.begin(); it != ids.end(); ++it)
        parts.append(it.key() + QLatin1Char('=') + it.value());
    return parts.join(QLatin1Char(' '));
}

QString keyPath(const QString& domain)
{
    return QStringLiteral("Software\\%1\\%2").arg(domain, kProduct);
}

// The value as the registry holds it, read without QSettings: its type and its strings.
QStringList registryStrings(HKEY root, const QString& domain, const QString& side,
                            const QString& value, DWORD* type)
{
    const QString key = keyPath(domain) + QStringLiteral("\\preferences\\SystemPorts\\") + side;
    wchar_t data[4096] = {};
    DWORD size = sizeof data - sizeof(wchar_t) * 2;
    *type = REG_NONE;
    if (RegGetValueW(root, reinterpret_cast<LPCWSTR>(key.utf16()),
                     reinterpret_cast<LPCWSTR>(value.utf16()), RRF_RT_ANY, type, data, &size) !=
        ERROR_SUCCESS)
        return {};
    QStringList strings;
    for (const wchar_t* p = data; *p; p += wcslen(p) + 1)
        strings.append(QString::fromWCharArray(p));
    return strings;
}

// The pairs of entry text and identity that one root holds for both directions, as the
// registry holds them (two string lists per direction, element by element).
QMap<QString, QString> storedPairs(HKEY root, const QString& domain)
{
    QMap<QString, QString> pairs;
    for (const char* side : {"Input", "Output"}) {
        DWORD namesType = REG_NONE, idsType = REG_NONE;
        const QStringList names =
            registryStrings(root, domain, side, QStringLiteral("portNames"), &namesType);
        const QStringList ids = registryStrings(root, domain, side, QStringLiteral("portIds"), &idsType);
        if (names.isEmpty() && ids.isEmpty())
            continue;
        // String lists, as the registry's own type for them, so that other tools read them.
        if (namesType != REG_MULTI_SZ || idsType != REG_MULTI_SZ || names.size() != ids.size())
            return {{QStringLiteral("malformed"), side}};
        for (qsizetype i = 0; i < names.size(); ++i)
            pairs.insert(names.at(i), ids.at(i));
    }
    return pairs;
}

void deleteTree(HKEY root, const QString& domain)
{
    RegDeleteTreeW(root, reinterpret_cast<LPCWSTR>(
                             QStringLiteral("Software\\%1").arg(domain).utf16()));
}

// Makes the machine's key of `domain` one that everybody may read and nobody may change.
bool makeReadOnly(const QString& domain)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(keyPath(domain).utf16()), 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    PSECURITY_DESCRIPTOR sd = nullptr;
    bool done = ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;KR;;;WD)",
                                                                    SDDL_REVISION_1, &sd, nullptr) &&
                RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd) == ERROR_SUCCESS;
    LocalFree(sd);
    RegCloseKey(key);
    return done;
}

// Write access back, so that the key can be deleted.
void makeWritable(const QString& domain)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(keyPath(domain).utf16()), 0,
                      WRITE_DAC, &key) != ERROR_SUCCESS)
        return;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;KA;;;WD)", SDDL_REVISION_1,
                                                             &sd, nullptr))
        RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd);
    LocalFree(sd);
    RegCloseKey(key);
}

#ifdef TQ3_QT_FILE_ENGINE_HANDLER
// Every path that Qt's file classes (QFileInfo, QFile, QLockFile, QDir) are asked about while it
// exists, as Qt hands each one to the registered handlers first. It takes none of them over.
class FileLookups : public QAbstractFileEngineHandler
{
public:
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    std::unique_ptr<QAbstractFileEngine> create(const QString& fileName) const override
#else
    QAbstractFileEngine* create(const QString& fileName) const override
#endif
    {
        const QMutexLocker locker(&m_mutex);
        m_paths.append(fileName);
        return nullptr;
    }

    QStringList paths() const
    {
        const QMutexLocker locker(&m_mutex);
        return m_paths;
    }

private:
    mutable QMutex m_mutex;
    mutable QStringList m_paths;
};
#endif

} // namespace

class tst_WinRegistry : public QObject
{
    Q_OBJECT

    QString m_domain;

private slots:
    void init()
    {
        m_domain = QStringLiteral("tq3-tests-") + QUuid::createUuid().toString(QUuid::Id128);
    }
    void cleanup()
    {
        makeWritable(m_domain);
        deleteTree(HKEY_LOCAL_MACHINE, m_domain);
        deleteTree(HKEY_CURRENT_USER, m_domain);
    }

    void storedUnderTheMachineKey()
    {
        const QMap<QString, QString> ids = identitiesOfNewAccessor(m_domain);
        QCOMPARE(ids.keys(), QStringList({QStringLiteral("1;Synth A<[Inp]>"),
                                          QStringLiteral("1;Synth A<[Out]>"),
                                          QStringLiteral("2;Synth B<[Inp]>")}));
        QCOMPARE(storedPairs(HKEY_LOCAL_MACHINE, m_domain), ids);
        QVERIFY(storedPairs(HKEY_CURRENT_USER, m_domain).isEmpty());
        for (const QString& id : ids)
            QVERIFY2(!QUuid::fromString(id).isNull(), qPrintable(id));
    }

    void readBackByTheNextAccessor()
    {
        const QMap<QString, QString> first = identitiesOfNewAccessor(m_domain);
        QCOMPARE(identitiesOfNewAccessor(m_domain), first);

        // A new port gets a new identity, added to the store; the known ones keep theirs.
        const QMap<QString, QString> grown = identitiesOfNewAccessor(
            m_domain, kInputs + QStringList{QStringLiteral("Synth C")});
        QCOMPARE(grown.size(), 4);
        for (auto it = first.begin(); it != first.end(); ++it)
            QCOMPARE(grown.value(it.key()), it.value());
        const QString added = grown.value(QStringLiteral("3;Synth C<[Inp]>"));
        QVERIFY(!added.isEmpty() && !first.values().contains(added));
        QCOMPARE(storedPairs(HKEY_LOCAL_MACHINE, m_domain), grown);
    }

    void stableAcrossTwoRuns()
    {
        // Two runs of this program, one after the other, as two sessions of an application.
        QStringList printed;
        for (int run = 0; run < 2; ++run) {
            QProcess child;
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--print-identities"), m_domain});
            QVERIFY(child.waitForFinished(60000));
            QCOMPARE(child.exitCode(), 0);
            printed.append(QString::fromUtf8(child.readAllStandardOutput()).trimmed());
        }
        QVERIFY(printed.at(0).contains(QStringLiteral("2;Synth B<[Inp]>={")));
        QCOMPARE(printed.at(1), printed.at(0));
        QCOMPARE(oneLine(storedPairs(HKEY_LOCAL_MACHINE, m_domain)), printed.at(0));
    }

    void userKeyWhenTheMachineKeyIsReadOnly()
    {
        QVERIFY(makeReadOnly(m_domain));
        QVERIFY(!QSettings(QSettings::NativeFormat, QSettings::SystemScope, m_domain, kProduct)
                     .isWritable());

        const QMap<QString, QString> ids = identitiesOfNewAccessor(m_domain);
        QCOMPARE(storedPairs(HKEY_CURRENT_USER, m_domain), ids);
        QVERIFY(storedPairs(HKEY_LOCAL_MACHINE, m_domain).isEmpty());
        // The next accessor finds them in the user's key.
        QCOMPARE(identitiesOfNewAccessor(m_domain), ids);
    }

    // A key's name (\HKEY_LOCAL_MACHINE\Software\...) taken for a path is looked up at the root
    // of the current drive, which may be a network share: a stall for nothing, on every accessor.
    void registryKeysAreNoFiles_data()
    {
        QTest::addColumn<bool>("machineKeyReadOnly");
        QTest::newRow("stored under the machine key") << false;
        QTest::newRow("stored under the user key") << true;
    }
    void registryKeysAreNoFiles()
    {
#ifndef TQ3_QT_FILE_ENGINE_HANDLER
        QSKIP("needs Qt's private headers (Qt6::CorePrivate), whose file engine handlers see the "
              "paths looked up");
#else
        QFETCH(bool, machineKeyReadOnly);
        if (machineKeyReadOnly)
            QVERIFY(makeReadOnly(m_domain));
        QStringList looked;
        QMap<QString, QString> ids;
        {
            const FileLookups lookups;
            ids = identitiesOfNewAccessor(m_domain);
            looked = lookups.paths();
        }
        QCOMPARE(ids.size(), 3);
        QCOMPARE(storedPairs(machineKeyReadOnly ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, m_domain),
                 ids);
        // The identities lock lives in the temporary folder: looked up, so the handler was asked.
        QVERIFY2(!looked.filter(QStringLiteral("tq3-identities-")).isEmpty(),
                 qPrintable(looked.join(QLatin1Char('\n'))));
        for (const QString& path : looked)
            QVERIFY2(!path.contains(QLatin1String("HKEY_"), Qt::CaseInsensitive) &&
                         !path.contains(m_domain, Qt::CaseInsensitive),
                     qPrintable(QStringLiteral("looked up as a file: ") + path));
#endif
    }

    void machineKeyReadEvenWhenReadOnly()
    {
        // Identities an administrator stored stay the ones every user sees.
        const QMap<QString, QString> stored = identitiesOfNewAccessor(m_domain);
        QVERIFY(makeReadOnly(m_domain));
        QCOMPARE(identitiesOfNewAccessor(m_domain), stored);
        QCOMPARE(identitiesOfNewAccessor(m_domain), stored);
        QCOMPARE(storedPairs(HKEY_LOCAL_MACHINE, m_domain), stored);
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The child of stableAcrossTwoRuns: one session that prints its identities.
    if (argc == 3 && qstrcmp(argv[1], "--print-identities") == 0) {
        const QString line = oneLine(identitiesOfNewAccessor(QString::fromLocal8Bit(argv[2])));
        std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
        return 0;
    }
    tst_WinRegistry test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_winregistry.moc"
