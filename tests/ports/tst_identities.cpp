// Identities while the world moves, on the virtual backend: an open by number reaches the device
// that was listed there; listings under churn stay whole and keep every identity; the store is
// found by key, by earlier versions' entries, and written only when it gains a pair.

#include "PortStore.h"
#include "win32api/Win32Api_p.h"
#include "ports/MIDIPortAccessor.h"
#include "VirtualMidi.h"
#include "winmidi/MIDIBackend.h"
#include "winmidi/TWinMIDI.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace vm = tq3::virtualmidi;

namespace {

struct ReleaseTransport
{
    void operator()(TMIDITransport* transport) const { transport->Release(); }
};
using TransportPtr = std::unique_ptr<TMIDITransport, ReleaseTransport>;

const QString kLoopback = QStringLiteral("Virtual Loopback");

vm::PortPair loopback(const QString& name)
{
    vm::PortPair p;
    p.name = name;
    return p;
}

QString marked(const QString& name, bool output)
{
    return name + (output ? QStringLiteral("<[Out]>") : QStringLiteral("<[Inp]>"));
}

AccessorPtr openAccessor()
{
    return AccessorPtr(MIDIPortAccessor(kDomain, kProduct));
}

QString storeFile(const PortStore& store)
{
    return store.sharedPath() + QLatin1Char('/') + kDomain + QLatin1Char('/') + kProduct +
           QStringLiteral(".conf");
}

QStringList storedList(PortStore& store, const char* key)
{
    store.reopen();
    return store.settings(PortStore::Shared)->value(QLatin1String(key)).toStringList();
}

} // namespace

class tst_Identities : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { tq3::selectMIDIBackend(QStringLiteral("virtual")); }
    void init() { QVERIFY(vm::reset()); }

    void openFindsTheListedDeviceWhereItWent_data();
    void openFindsTheListedDeviceWhereItWent();
    void openOfADeviceThatLeftFails_data();
    void openOfADeviceThatLeftFails();
    void churnKeepsEveryIdentity();
    void keptByTheDevicesOwnIdentity();
    void earlierStoresKeepWorking();
    void plainListingLeavesTheStoreAlone();
    void storeGainingAPairKeepsOwnerAndMode();
};

void tst_Identities::openFindsTheListedDeviceWhereItWent_data()
{
    QTest::addColumn<bool>("output");
    QTest::newRow("input") << false;
    QTest::newRow("output") << true;
}

void tst_Identities::openFindsTheListedDeviceWhereItWent()
{
    QFETCH(bool, output);
    PortStore store;
    QVERIFY(vm::setPorts({loopback(kLoopback)}));
    AccessorPtr accessor = openAccessor();
    TransportPtr transport(&MIDITransportInstance(accessor.get()));
    const QUuid id = accessor->portIdentity(marked(kLoopback, output), output);
    const int number =
        output ? transport->getOutDescriptorPort(id) : transport->getInpDescriptorPort(id);
    QCOMPARE(number, 1);

    // A device is plugged in ahead of the loopback before the application reads the ports.
    QVERIFY(vm::addPorts(loopback(QStringLiteral("Newcomer")), 0));
    if (output) {
        QVERIFY(vm::setCapture(0, true) && vm::setCapture(1, true));
        QVERIFY(transport->openOutput(number));
        QVERIFY(vm::isOutputOpen(1) && !vm::isOutputOpen(0));
        const unsigned char note[] = {0x90, 0x3C, 0x64};
        QVERIFY(transport->outputData(int(sizeof note), note));
        QCOMPARE(vm::captured(1), QByteArray(reinterpret_cast<const char*>(note), sizeof note));
        QCOMPARE(vm::captured(0), QByteArray());
        QCOMPARE(transport->closeOutput(), 0);
    } else {
        QVERIFY(transport->openInput(number));
        QVERIFY(vm::isInputOpen(1) && !vm::isInputOpen(0));
        QCOMPARE(transport->closeInput(), 0);
    }
}

void tst_Identities::openOfADeviceThatLeftFails_data()
{
    QTest::addColumn<bool>("output");
    QTest::newRow("input") << false;
    QTest::newRow("output") << true;
}

void tst_Identities::openOfADeviceThatLeftFails()
{
    QFETCH(bool, output);
    PortStore store;
    QVERIFY(vm::setPorts({loopback(kLoopback)}));
    AccessorPtr accessor = openAccessor();
    TransportPtr transport(&MIDITransportInstance(accessor.get()));

    // The loopback leaves and another device takes number 1: the open must not reach it.
    QVERIFY(vm::addPorts(loopback(QStringLiteral("Newcomer"))));
    QVERIFY(vm::removePorts(kLoopback));
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("the device listed there has gone or another took"));
    if (output) {
        QVERIFY(!transport->openOutput(1));
        QVERIFY(!vm::isOutputOpen(0));
    } else {
        QVERIFY(!transport->openInput(1));
        QVERIFY(!vm::isInputOpen(0));
    }
    // Read again, the number names the newcomer, and opens it.
    QVERIFY(accessor->refresh());
    QVERIFY(output ? transport->openOutput(1) : transport->openInput(1));
    QCOMPARE(output ? transport->closeOutput() : transport->closeInput(), 0);
}

void tst_Identities::churnKeepsEveryIdentity()
{
    PortStore store;
    QVERIFY(vm::setPorts({loopback(kLoopback)}));
    AccessorPtr accessor = openAccessor();
    const QUuid in = accessor->portIdentity(marked(kLoopback, false), false);
    const QUuid out = accessor->portIdentity(marked(kLoopback, true), true);
    QVERIFY(!in.isNull() && !out.isNull());

    // Devices plugged in ahead of the loopback and pulled out again, while the ports are read.
    constexpr int kChurned = 20;
    constexpr int kRounds = 10;
    std::atomic<bool> done{false};
    std::thread churn([&] {
        for (int round = 0; round < kRounds; ++round) {
            for (int k = 0; k < kChurned; ++k)
                vm::addPorts(loopback(QStringLiteral("Churn %1").arg(k)), 0);
            for (int k = 0; k < kChurned; ++k)
                vm::removePorts(QStringLiteral("Churn %1").arg(k));
        }
        done = true;
    });
    int readings = 0;
    while (!done || readings == 0) {
        accessor->refresh();
        ++readings;
        for (const bool direction : {false, true}) {
            const TSystemMIDIMap& map = accessor->plugs(direction);
            QSet<QString> names;
            for (auto it = map.begin(); it != map.end(); ++it) {
                const QString name = it.value().section(';', 1);
                QVERIFY2(!name.isEmpty(), qPrintable(it.value()));
                QVERIFY2(!names.contains(name), qPrintable(it.value())); // no device twice
                names.insert(name);
            }
            // The loopback never left: it is always there, under its one identity.
            QCOMPARE(accessor->portIdentity(marked(kLoopback, direction), direction),
                     direction ? out : in);
        }
    }
    churn.join();
    accessor.reset();

    // The store holds one identity for the loopback in each direction, and no nameless entry;
    // each churned device got one identity, however often it came.
    for (const bool direction : {false, true}) {
        const QStringList keys =
            storedList(store, direction ? "/preferences/SystemPorts/Output/portKeys"
                                        : "/preferences/SystemPorts/Input/portKeys");
        QCOMPARE(keys.count(QStringLiteral("port:") + kLoopback), 1);
        QVERIFY(keys.size() <= kChurned + 1);
        const QStringList names = store.names(direction);
        for (const QString& entry : names)
            QVERIFY2(!entry.section(';', 1).isEmpty(), qPrintable(entry));
        const QStringList ids = store.ids(direction);
        QVERIFY(QSet<QString>(ids.begin(), ids.end()).size() <= kChurned + 1);
    }
}

void tst_Identities::keptByTheDevicesOwnIdentity()
{
    // The same synth, known by its serial number, under another name and in another place.
    PortStore store;
    QVERIFY(vm::setPorts({loopback(QStringLiteral("Synth"))}));
    QVERIFY(vm::setDeviceIdentity(QStringLiteral("Synth"), QStringLiteral("SN-1")));
    QUuid id;
    {
        AccessorPtr accessor = openAccessor();
        id = accessor->portIdentity(marked(QStringLiteral("Synth"), false), false);
        QVERIFY(!id.isNull());
    }
    QVERIFY(vm::setPorts({loopback(QStringLiteral("Other")), loopback(QStringLiteral("Synth 2"))}));
    QVERIFY(vm::setDeviceIdentity(QStringLiteral("Synth 2"), QStringLiteral("SN-1")));
    AccessorPtr accessor = openAccessor();
    QCOMPARE(accessor->portIdentity(marked(QStringLiteral("Synth 2"), false), false), id);
    QVERIFY(accessor->portIdentity(marked(QStringLiteral("Other"), false), false) != id);
}

void tst_Identities::earlierStoresKeepWorking()
{
    // A store of an earlier version: entry texts alone, a long name cut as WinMM shows it.
    const QString longName = QStringLiteral("a2j:Midi Through [14] (capture): Midi Through Port-1");
    const QString cut = longName.left(31);
    const QUuid loopbackId = QUuid::createUuid();
    const QUuid longId = QUuid::createUuid();
    PortStore store;
    const QStringList oldNames{"1;" + marked(kLoopback, false), "2;" + marked(cut, false)};
    const QStringList oldIds{loopbackId.toString(), longId.toString()};
    store.write(false, oldNames, oldIds);

    QVERIFY(vm::setPorts({loopback(kLoopback), loopback(longName)}));
    {
        AccessorPtr accessor = openAccessor();
        QCOMPARE(accessor->portIdentity(marked(kLoopback, false), false), loopbackId);
        QCOMPARE(accessor->portIdentity(marked(longName, false), false), longId);
    }
    // The old lists stay as they were (an earlier version still finds its pairs), and the
    // identities are now kept by key too: a device plugged in ahead moves nothing.
    QCOMPARE(store.names(false), oldNames);
    QCOMPARE(store.ids(false), oldIds);
    QVERIFY(vm::addPorts(loopback(QStringLiteral("Newcomer")), 0));
    AccessorPtr accessor = openAccessor();
    QCOMPARE(accessor->portIdentity(marked(kLoopback, false), false), loopbackId);
    QCOMPARE(accessor->portIdentity(marked(longName, false), false), longId);
    const QUuid newcomer = accessor->portIdentity(marked(QStringLiteral("Newcomer"), false), false);
    QVERIFY(!newcomer.isNull() && newcomer != loopbackId && newcomer != longId);
}

void tst_Identities::plainListingLeavesTheStoreAlone()
{
    PortStore store;
    openAccessor(); // the first run stores the identities
    const QString file = storeFile(store);
    QVERIFY(QFileInfo::exists(file));
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::Append));
        f.write("; the studio's ports, kept by hand\n");
    }
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray before = f.readAll();
    struct stat was{};
    QCOMPARE(::stat(QFile::encodeName(file).constData(), &was), 0);

    store.reopen(); // as the next run would see it
    AccessorPtr accessor = openAccessor();
    QVERIFY(accessor->refresh() == false);
    accessor.reset();

    const QString now = storeFile(store);
    QFile g(now);
    QVERIFY(g.open(QIODevice::ReadOnly));
    QCOMPARE(g.readAll(), before);
    struct stat is{};
    QCOMPARE(::stat(QFile::encodeName(now).constData(), &is), 0);
    QCOMPARE(is.st_ino, was.st_ino);
}

void tst_Identities::storeGainingAPairKeepsOwnerAndMode()
{
    PortStore store;
    openAccessor();
    const QByteArray file = QFile::encodeName(storeFile(store));
    QCOMPARE(::chmod(file.constData(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root)
        QCOMPARE(::chown(file.constData(), 1234, 1234), 0);

    // A new device: its pairs are written, in one new file that keeps mode and owner.
    QVERIFY(vm::addPorts(loopback(QStringLiteral("Newcomer"))));
    QUuid newcomer;
    {
        AccessorPtr accessor = openAccessor();
        newcomer = accessor->portIdentity(marked(QStringLiteral("Newcomer"), false), false);
    }
    QVERIFY(store.ids(false).contains(newcomer.toString()));
    struct stat is{};
    QCOMPARE(::stat(QFile::encodeName(storeFile(store)).constData(), &is), 0);
    QCOMPARE(int(is.st_mode & 07777), 0640);
    if (root) {
        QCOMPARE(int(is.st_uid), 1234);
        QCOMPARE(int(is.st_gid), 1234);
    }
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    tst_Identities test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_identities.moc"
