// The library on the system's own WinMM: enumeration, the accessor and the port directory, on a
// machine with or without MIDI devices, and TWinMIDI's construction and what it refuses there.

#include "ports/MIDIPortAccessor.h"
#include "transport/TMIDIPortInfo.h"
#include "transport/TMIDITransport.h"
#include "winmidi/TWinMIDI.h"

#include <QSettings>
#include <QUuid>
#include <QtTest>

#include <algorithm>

#include <windows.h>
#include <mmsystem.h>

namespace {

const QString kProduct = QStringLiteral("system");

// The accessor is reference-counted, so the smart pointer gives back its one reference with
// Release() and does not delete the object itself.
struct ReleaseAccessor
{
    void operator()(IMIDIPortAccessor* a) const
    {
        if (a)
            a->Release();
    }
};
struct ReleaseTransport
{
    void operator()(TMIDITransport* t) const
    {
        if (t)
            t->Release();
    }
};
using AccessorPtr = std::unique_ptr<IMIDIPortAccessor, ReleaseAccessor>;
using TransportPtr = std::unique_ptr<TMIDITransport, ReleaseTransport>;

} // namespace

class tst_WinSystem : public QObject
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
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(
                                               QStringLiteral("Software\\%1").arg(m_domain).utf16()));
    }

    void accessor()
    {
        AccessorPtr accessor(MIDIPortAccessor(m_domain, kProduct));
        QVERIFY(accessor);
        const int devices[] = {int(midiInGetNumDevs()), int(midiOutGetNumDevs())};
        for (const bool direction : {false, true}) {
            QCOMPARE(accessor->numberOfPlugs(direction), devices[direction]);
            QCOMPARE(int(accessor->plugs(direction).size()), devices[direction]);
        }
        QVERIFY(accessor->portIdentity(QStringLiteral("Synth<[Inp]>"), false).isNull());
        QCOMPARE(accessor->portName(QUuid::createUuid()), QStringLiteral("<unknown port name>"));

        TMIDIPortInfoList list{-1, nullptr};
        TMIDITransport::MIDIPorts(accessor.get(), false, &list);
        QCOMPARE(list.count, devices[0]);
        CoTaskMemFree(list.ports);
        if (devices[0] != 0 || devices[1] != 0)
            return;

        // Nothing to remember: the settings stay empty.
        accessor.reset();
        const QSettings machine(QSettings::NativeFormat, QSettings::SystemScope, m_domain, kProduct);
        QVERIFY(machine.value("/preferences/SystemPorts/Input/portIds").toStringList().isEmpty());
    }

    // WinMM has no ports that other programs connect to: asking for one fails, says why and
    // lists nothing new.
    void ownPortsAreRefusedWithAReason()
    {
        AccessorPtr accessor(MIDIPortAccessor(m_domain, kProduct));
        QVERIFY(accessor);
        const int devices[] = {int(midiInGetNumDevs()), int(midiOutGetNumDevs())};
        for (const bool direction : {false, true}) {
            QString error;
            QVERIFY(accessor->createPort(QStringLiteral("editor"), direction, &error).isNull());
            QCOMPARE(error, QStringLiteral("Windows' MIDI system (WinMM) has no ports that other "
                                           "applications connect to"));
            QCOMPARE(accessor->numberOfPlugs(direction), devices[direction]);
        }
        QVERIFY(!accessor->removePort(QUuid::createUuid()));
    }

    void transport()
    {
        AccessorPtr accessor(MIDIPortAccessor(m_domain, kProduct));
        TransportPtr transport(&MIDITransportInstance(accessor.get()));
        QVERIFY(transport->valid());
        const int inputs = int(midiInGetNumDevs());
        const int outputs = int(midiOutGetNumDevs());
        QCOMPARE(transport->numberOfInputs(), inputs);
        QCOMPARE(transport->numberOfOutputs(), outputs);
        // Every device has an identity, which names it back; none past the last.
        for (int port = 1; port <= inputs; ++port) {
            const QUuid id = transport->getInpPortDescriptor(port);
            QVERIFY2(!id.isNull(), qPrintable(QString::number(port)));
            QCOMPARE(transport->getInpDescriptorPort(id), port);
        }
        for (int port = 1; port <= outputs; ++port) {
            const QUuid id = transport->getOutPortDescriptor(port);
            QVERIFY2(!id.isNull(), qPrintable(QString::number(port)));
            QCOMPARE(transport->getOutDescriptorPort(id), port);
        }
        QVERIFY(transport->getInpPortDescriptor(inputs + 1).isNull());
        QVERIFY(transport->getOutPortDescriptor(outputs + 1).isNull());
        QCOMPARE(transport->getInpDescriptorPort(QUuid::createUuid()), 0);
        QCOMPARE(transport->getOutDescriptorPort(QUuid()), 0);
    }

    // Wine's WinMM hands every buffer to the device as a message of its own: there each
    // message goes out in one buffer unless the application chose pieces.
    void piecesForTheWinMMInUse()
    {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        const bool wine = ntdll && GetProcAddress(ntdll, "wine_get_version");
        TransportPtr transport(&MIDITransportInstance(nullptr));
        auto* winmidi = static_cast<TWinMIDI*>(transport.get());
        QCOMPARE(winmidi->outputPieceBytes(), wine ? 0 : 4096);
        QVERIFY(winmidi->setOutputPieces(256, 5));
        QCOMPARE(winmidi->outputPieceBytes(), 256);
        QVERIFY(winmidi->setOutputPieces(0));
        QCOMPARE(winmidi->outputPieceBytes(), wine ? 0 : 4096);
        QCOMPARE(winmidi->outputPiecePause(), 0);
    }

    void refusals_data()
    {
        QTest::addColumn<bool>("withAccessor");
        QTest::newRow("with an accessor") << true;
        QTest::newRow("without an accessor") << false;
    }
    void refusals()
    {
        QFETCH(bool, withAccessor);
        AccessorPtr accessor(withAccessor ? MIDIPortAccessor(m_domain, kProduct) : nullptr);
        TransportPtr transport(&MIDITransportInstance(accessor.get()));
        // No device behind a port number past the last; 0 and less name none and give the
        // open handle.
        const int last = int(std::max(midiInGetNumDevs(), midiOutGetNumDevs()));
        for (const int port : {last + 1, last + 2, 0, -1, last + 1000}) {
            QVERIFY2(!transport->openInput(port), qPrintable(QString::number(port)));
            QVERIFY2(!transport->openOutput(port), qPrintable(QString::number(port)));
        }
        const unsigned char note[] = {0x90, 0x3C, 0x40};
        const unsigned char dump[] = {0xF0, 0x7D, 0x01, 0xF7};
        QVERIFY(!transport->outputData(sizeof note, note));
        QVERIFY(!transport->outputData(sizeof dump, dump));
        QVERIFY(!transport->outputData(0, note));
        QVERIFY(!transport->outputData(3, nullptr));
        QCOMPARE(transport->closeInput(), -1);
        QCOMPARE(transport->closeOutput(), -1);
        // Refusing leaves it whole: it can still be asked and ended.
        QVERIFY(transport->valid());
        QCOMPARE(transport->AddRef(), 2u);
        QCOMPARE(transport->Release(), 1u);
    }
};

QTEST_GUILESS_MAIN(tst_WinSystem)
#include "tst_winsystem.moc"
