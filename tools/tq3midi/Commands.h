#pragma once

#include <QString>

namespace tq3midi {

struct Options
{
    bool list = false;
    bool json = false;
    bool watch = false; // with -l: then every change of the ports
    QString port;       // -p: both directions
    QString inputPort;  // --input: overrides -p for receiving
    QString outputPort; // --output: overrides -p for sending
    QString virtualName; // --virtual: ports of our own, in the directions the transfer needs
    QString sendFile;
    QString sendHex;
    bool hasSendHex = false;
    QString receiveFile;
    bool dump = false;
    bool decode = false;
    bool full = false;
    bool timestamps = false; // -T: each message with its time of arrival
    double timeout = 0; // seconds of silence that end receiving; 0 = none
    bool keepActiveSensing = false;
    bool keepClock = false;
    int intervalMs = 0;
    qint64 byteLimit = 0; // 0 = none
    bool quiet = false;

    bool sending() const { return hasSendHex || !sendFile.isEmpty(); }
    bool receiving() const { return dump || decode || !receiveFile.isEmpty(); }
};

int runList(const Options& options);
int runTransfer(const Options& options);
int runDemo();

} // namespace tq3midi
