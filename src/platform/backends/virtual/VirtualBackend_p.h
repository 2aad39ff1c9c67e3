#pragma once
// The virtual backend: in-process port pairs, a loopback cable and a simulated synthesizer.

#include "platform/backends/Backend_p.h"

#include <memory>
#include <mutex>
#include <vector>

namespace tq3::virtualmidi::detail {

struct PairState;

class VirtualBackend final : public tq3::backend::IBackend
{
public:
    const char* name() const override { return "virtual"; }
    // Its delivery threads call the sink with no lock held.
    bool callbacksOnInputThreads() const override { return true; }
    void setListener(tq3::backend::IBackendListener* listener) override;
    QStringList inputNames() override;
    QStringList outputNames() override;
    QList<tq3::backend::DeviceInfo> devices(bool output) override;

    // Device i is pair i of the latest listing (made first if there was none): a pair added in
    // front meanwhile does not shift what an index opens, and a pair taken away opens as no
    // device.

    unsigned openInput(int index, tq3::backend::IInputSink* sink,
                       std::unique_ptr<tq3::backend::IInputPort>* port) override;
    unsigned openOutput(int index, std::unique_ptr<tq3::backend::IOutputPort>* port) override;
    // Named "client:port" after the client name of the settings (else "tq3midi").
    unsigned createPort(const QString& name, bool output, int* id, QString* fullName) override;
    unsigned removePort(int id) override;
    int ownPortAt(bool output, int index, QString* fullName) override;
    // An output of ours counts one program connected while the test captures it (the test is
    // that program); an input none.
    unsigned portConnections(int id, unsigned* count) override;

private:
    std::shared_ptr<PairState> listed(bool output, int index, bool* gone);

    std::mutex m_mutex; // the listings
    bool m_haveListing[2] = {false, false};
    std::vector<std::weak_ptr<PairState>> m_listing[2];
};

} // namespace tq3::virtualmidi::detail
