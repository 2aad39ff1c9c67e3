#include "qt/TMIDINotifier.h"
#include "transport/TMIDITransport.h"
#include "winmidi/TWinMIDI.h"

#include <QTimer>

namespace {

// Losses that come with no message after them are noticed by asking this often.
constexpr int kLossPollMs = 250;

} // namespace

TMIDINotifier::TMIDINotifier(TMIDITransport& transport, unsigned options, QObject* parent)
    : QObject(parent), m_transport(transport)
{
    m_transport.AddRef();
    if (auto* win = dynamic_cast<TWinMIDI*>(&m_transport)) {
        // Only what is lost from now on is news.
        m_reportedRecords = win->lostInputRecords();
        m_reportedBytes = win->lostInputBytes();
        m_lossTimer = new QTimer(this);
        m_lossTimer->setInterval(kLossPollMs);
        connect(m_lossTimer, &QTimer::timeout, this, &TMIDINotifier::reportLosses);
        m_lossTimer->start();
    }
    m_transport.registerMIDIobserver(this, options);
    m_transport.registerPortObserver(&m_ports);
}

TMIDINotifier::~TMIDINotifier()
{
    // Waits for a delivery to this notifier that is under way, so none outlives it.
    m_transport.unregisterPortObserver(&m_ports);
    m_transport.unregisterMIDIobserver(this);
    m_transport.Release();
}

int TMIDINotifier::read(int length, const void* data, bool, bool)
{
    if (length <= 0 || !data)
        return length;
    const auto* bytes = static_cast<const char*>(data);
    const auto status = static_cast<unsigned char>(bytes[0]);
    qsizetype size = length;
    // A channel message comes as the device's 4-byte word; the application wants its bytes.
    if (status >= 0x80 && status <= 0xEF && length <= 4)
        size = std::min<qsizetype>(length, m_transport.midi_msg_length(status));
    // Posted to this object, so a notifier that is gone emits nothing: its posted events go
    // with it.
    QMetaObject::invokeMethod(
        this,
        [this, message = QByteArray(bytes, size), time = m_transport.messageTime()] {
            Q_EMIT messageReceived(message, time);
        },
        Qt::QueuedConnection);
    reportLosses();
    return length;
}

void TMIDINotifier::PortRelay::portsChanged()
{
    TMIDINotifier* n = notifier;
    QMetaObject::invokeMethod(n, [n] { Q_EMIT n->portsChanged(); }, Qt::QueuedConnection);
}

void TMIDINotifier::PortRelay::portLost(bool direction, const QUuid& port)
{
    TMIDINotifier* n = notifier;
    QMetaObject::invokeMethod(
        n, [n, direction, port] { Q_EMIT n->portLost(direction, port); }, Qt::QueuedConnection);
}

void TMIDINotifier::reportLosses()
{
    auto* win = dynamic_cast<TWinMIDI*>(&m_transport);
    if (!win)
        return;
    quint64 records = 0, bytes = 0;
    {
        std::lock_guard lock(m_lossMutex);
        const quint64 nowRecords = win->lostInputRecords();
        const quint64 nowBytes = win->lostInputBytes();
        if (nowRecords == m_reportedRecords && nowBytes == m_reportedBytes)
            return;
        records = nowRecords - m_reportedRecords;
        bytes = nowBytes - m_reportedBytes;
        m_reportedRecords = nowRecords;
        m_reportedBytes = nowBytes;
    }
    QMetaObject::invokeMethod(
        this, [this, records, bytes] { Q_EMIT inputLost(records, bytes); }, Qt::QueuedConnection);
}
