#pragma once
// Test support: a settings store of our own in temporary folders, and an accessor whose
// "devices" are lists of names.

#include "ports/UniIMIDIPortAccessor.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <memory>

inline const QString kDomain = QStringLiteral("tq3-tests");
inline const QString kProduct = QStringLiteral("ports");

inline const char* const kNamesKey[2] = {"/preferences/SystemPorts/Input/portNames",
                                         "/preferences/SystemPorts/Output/portNames"};
inline const char* const kIdsKey[2] = {"/preferences/SystemPorts/Input/portIds",
                                       "/preferences/SystemPorts/Output/portIds"};

// Both scopes of the store in a temporary folder. Qt keeps parsed settings files in memory for
// the process; reopen() moves the folders so that the next reader parses the files from disk,
// as the next run of the application would.
class PortStore
{
public:
    PortStore() { point(); }
    ~PortStore()
    {
        // Tests may take write permission away; the folder must still be removable.
        QDirIterator it(m_dir.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            QFile::setPermissions(it.next(),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    PortStore(const PortStore&) = delete;
    PortStore& operator=(const PortStore&) = delete;

    enum Scope { Shared, Own };

    void reopen()
    {
        const QString oldShared = sharedPath();
        const QString oldOwn = ownPath();
        ++m_generation;
        if (QDir(oldShared).exists())
            QVERIFY(QDir().rename(oldShared, sharedPath()));
        if (QDir(oldOwn).exists())
            QVERIFY(QDir().rename(oldOwn, ownPath()));
        point();
    }

    // A shared scope that nobody can write, whoever runs the test: its folder would have to be
    // made below a plain file.
    void makeSharedUnwritable()
    {
        const QString blocker = m_dir.filePath(QStringLiteral("blocker"));
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        m_blocked = true;
        point();
    }

    QStringList names(bool direction, Scope scope = Shared)
    {
        reopen();
        return settings(scope)->value(QLatin1String(kNamesKey[direction])).toStringList();
    }
    QStringList ids(bool direction, Scope scope = Shared)
    {
        reopen();
        return settings(scope)->value(QLatin1String(kIdsKey[direction])).toStringList();
    }

    void write(bool direction, const QStringList& names, const QStringList& ids,
               Scope scope = Shared)
    {
        auto s = settings(scope);
        s->setValue(QLatin1String(kNamesKey[direction]), names);
        s->setValue(QLatin1String(kIdsKey[direction]), ids);
        s->sync();
        QCOMPARE(s->status(), QSettings::NoError);
    }

    bool exists(Scope scope) const
    {
        return QFile::exists((scope == Shared ? sharedPath() : ownPath()) + QLatin1Char('/') +
                             kDomain + QLatin1Char('/') + kProduct + QStringLiteral(".conf"));
    }

    std::unique_ptr<QSettings> settings(Scope scope)
    {
        auto s = std::make_unique<QSettings>(
            QSettings::NativeFormat,
            scope == Shared ? QSettings::SystemScope : QSettings::UserScope, kDomain, kProduct);
        s->setFallbacksEnabled(false);
        return s;
    }

    // Where the two scopes are now (reopen() moves them).
    QString sharedPath() const
    {
        return m_blocked ? m_dir.filePath(QStringLiteral("blocker/shared"))
                         : m_dir.filePath(QStringLiteral("shared%1").arg(m_generation));
    }
    QString ownPath() const { return m_dir.filePath(QStringLiteral("own%1").arg(m_generation)); }

private:
    void point()
    {
        QVERIFY(m_dir.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, sharedPath());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, ownPath());
    }

    QTemporaryDir m_dir;
    int m_generation = 0;
    bool m_blocked = false;
};

// An accessor over devices given by name; an empty name is a device that reports none.
class FakePortAccessor : public UniIMIDIPortAccessor
{
public:
    FakePortAccessor(const QStringList& inputs, const QStringList& outputs)
        : UniIMIDIPortAccessor(kDomain, kProduct), m_devices{inputs, outputs}
    {
    }

    // Devices that come and go while the accessor lives; refresh() reads them.
    void setDevices(const QStringList& inputs, const QStringList& outputs = {})
    {
        m_devices[0] = inputs;
        m_devices[1] = outputs;
    }

protected:
    QString systemPortName(int index, bool direction) override
    {
        const QStringList& devices = m_devices[direction];
        if (index < 0 || index >= devices.size() || devices.at(index).isEmpty())
            return QString();
        return devices.at(index) + (direction ? "<[Out]>" : "<[Inp]>");
    }
    int numberOfSystemPorts(bool direction) override { return int(m_devices[direction].size()); }

private:
    QStringList m_devices[2];
};

struct ReleaseAccessor
{
    void operator()(IMIDIPortAccessor* accessor) const { accessor->Release(); }
};
using AccessorPtr = std::unique_ptr<IMIDIPortAccessor, ReleaseAccessor>;

inline AccessorPtr openFake(const QStringList& inputs, const QStringList& outputs = {})
{
    auto* accessor = new FakePortAccessor(inputs, outputs);
    accessor->init();
    return AccessorPtr(accessor);
}

// One run of the application: open, look, release. The maps as they were before the release.
struct RunResult
{
    TSystemMIDIMap maps[2];

    // The UUID of port number `port` (1-based), or the null UUID.
    QUuid idOf(bool direction, int port) const
    {
        const QString prefix = QString::number(port) + QLatin1Char(';');
        for (auto it = maps[direction].begin(); it != maps[direction].end(); ++it) {
            if (it.value().startsWith(prefix))
                return it.key();
        }
        return QUuid();
    }
};

inline RunResult runOnce(const QStringList& inputs, const QStringList& outputs = {})
{
    AccessorPtr accessor = openFake(inputs, outputs);
    RunResult result{{accessor->plugs(false), accessor->plugs(true)}};
    return result;
}
