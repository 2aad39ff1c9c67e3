#pragma once

#include "ports/UniIMIDIPortAccessor.h"

#include <QList>
#include <QString>
#include <QUuid>

// The accessor over the WinMM MIDI devices: device index i in a direction is port number i + 1,
// the device that the transport opens for that number. Reached through MIDIPortAccessor().
class WinIMIDIPortAccessor : public UniIMIDIPortAccessor
{
public:
    using UniIMIDIPortAccessor::UniIMIDIPortAccessor;
    // The ports it made are its own: a copy would take them away a second time.
    WinIMIDIPortAccessor(const WinIMIDIPortAccessor&) = delete;
    WinIMIDIPortAccessor& operator=(const WinIMIDIPortAccessor&) = delete;
    // Takes away the ports that createPort() made.
    ~WinIMIDIPortAccessor() override;

    QUuid createPort(const QString& name, bool direction, QString* error = nullptr) override;
    bool removePort(const QUuid& id) override;
    int portConnections(const QUuid& id) const override;

    // The name of WinMM device `index` of a direction with its direction marker; empty when
    // the device has no name or cannot be asked.
    static QString deviceName(int index, bool direction);

protected:
    // The device name with its direction marker; empty when the device has no name or cannot
    // be asked.
    QString systemPortName(int index, bool direction) override;
    // Every device of the direction, named or not, so that no named device is left out.
    int numberOfSystemPorts(bool direction) override;
    // One listing of the layer, with whole names, the system's keys and the devices' own
    // identities.
    QList<SystemPort> systemPorts(bool direction) override;
    QString ownPortName(int index, bool direction) override;

private:
    struct OwnPort
    {
        unsigned layerId;
        QUuid id;
    };
    QList<OwnPort> m_ownPorts;
};
