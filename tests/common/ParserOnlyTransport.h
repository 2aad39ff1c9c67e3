#pragma once
// A transport without devices, whose parser a test, a benchmark or a fuzz target calls directly
// with the chunks a device transport would drain.

#include "transport/TMIDITransport.h"

#include <QByteArray>

class ParserOnlyTransport : public TMIDITransport
{
public:
    ParserOnlyTransport() : TMIDITransport(nullptr) {}

    int numberOfInputs() const override { return 0; }
    int numberOfOutputs() const override { return 0; }
    QUuid getInpPortDescriptor(int) const override { return {}; }
    QUuid getOutPortDescriptor(int) const override { return {}; }
    void* openInput(int) override { return nullptr; }
    int closeInput() override { return -1; }
    void* openOutput(int) override { return nullptr; }
    int closeOutput() override { return -1; }
    bool outputData(int, const void*) override { return false; }

    int parse(int length, const void* data, bool strict = true, bool reserved = false)
    {
        return TMIDITransport::read(length, data, strict, reserved);
    }
    int parse(const QByteArray& chunk, bool strict = true)
    {
        return parse(static_cast<int>(chunk.size()), chunk.constData(), strict);
    }
    bool terminated() const { return isTerminated(); }

protected:
    ~ParserOnlyTransport() override = default;
};
