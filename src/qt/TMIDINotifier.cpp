#include "qt/TMIDINotifier.h"
#include "transport/TMIDITransport.h"

#include <QTimer>

namespace {

// Losses that come with no message after them are noticed by asking this often.
constexpr int kLossPollMs = 250;

} // namespace

TMIDINotifier::TMIDINotifier(TMIDITransport& transport, unsigned options, QObject* parent)
    : QObject(parent), m_transport(transport)
{
    m_transport.AddRef();
    // Only what is lost from now on is news.
    m_reportedRecords = m_transport.lostInputRecords();
    m_reportedBytes = m_transport.lostInputBytes();
    m_lossTimer = new QTimer(this);
    m_lossTimer->setInterval(kLossPollMs);
    connect(m_lossTimer, &QTimer::timeout, this, &TMIDINotifier::reportLosses);
    m_lossTimer->start();
    m_transport.registerMIDIobserver(this, options);
    m_transport.registerPortObserver(&m_ports);
    m_transport.registerSendObserver(&m_sends);
}

TMIDINotifier::~TMIDINotifier()
{
    // Waits for a delivery to this notifier that is under way, so none outlives it.
    m_transport.unregisterSendObserver(&m_sends);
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
    Pending item(Pending::Message);
    item.message = QByteArray(bytes, size);
    item.time = m_transport.messageTime();
    enqueue(std::move(item));
    reportLosses();
    return length;
}

void TMIDINotifier::PortRelay::portsChanged()
{
    notifier->enqueue(Pending(Pending::PortsChanged));
}

void TMIDINotifier::PortRelay::portLost(bool direction, const QUuid& port)
{
    Pending item(Pending::PortLost);
    item.output = direction;
    item.port = port;
    notifier->enqueue(std::move(item));
}

void TMIDINotifier::SendRelay::sendProgress(quint64 send, const TMIDISendProgress& progress)
{
    Pending item(Pending::SendProgress);
    item.a = send;
    item.progress = progress;
    notifier->enqueue(std::move(item));
}

void TMIDINotifier::SendRelay::sent(quint64 send)
{
    Pending item(Pending::Sent);
    item.a = send;
    notifier->enqueue(std::move(item));
}

void TMIDINotifier::SendRelay::sendFailed(quint64 send, TMIDISendError error,
                                          const QString& reason)
{
    Pending item(Pending::SendFailed);
    item.a = send;
    item.output = error == TMIDISendError::Cancelled;
    item.reason = reason;
    notifier->enqueue(std::move(item));
}

void TMIDINotifier::enqueue(Pending item)
{
    bool first = false;
    {
        std::lock_guard lock(m_mutex);
        first = m_pending.isEmpty();
        m_pending.append(std::move(item));
    }
    // Posted to this object, so a notifier that is gone flushes nothing: its posted events go
    // with it. By name, so that Qt itself makes the call event.
    if (first)
        QMetaObject::invokeMethod(this, "flushPending", Qt::QueuedConnection);
}

void TMIDINotifier::flushPending()
{
    QList<Pending> items;
    {
        std::lock_guard lock(m_mutex);
        items.swap(m_pending);
    }
    for (const Pending& item : items) {
        switch (item.kind) {
        case Pending::Message:
            Q_EMIT messageReceived(item.message, item.time);
            break;
        case Pending::Lost:
            Q_EMIT inputLost(item.a, item.b);
            break;
        case Pending::PortsChanged:
            Q_EMIT portsChanged();
            break;
        case Pending::PortLost:
            Q_EMIT portLost(item.output, item.port);
            break;
        case Pending::SendProgress:
            Q_EMIT sendProgress(item.a, item.progress.bytesSent, item.progress.bytesTotal,
                                item.progress.messagesSent, item.progress.messagesTotal);
            break;
        case Pending::Sent:
            Q_EMIT sent(item.a);
            break;
        case Pending::SendFailed:
            Q_EMIT sendFailed(item.a, item.reason, item.output);
            break;
        }
    }
}

void TMIDINotifier::reportLosses()
{
    Pending item(Pending::Lost);
    {
        std::lock_guard lock(m_mutex);
        const quint64 records = m_transport.lostInputRecords();
        const quint64 bytes = m_transport.lostInputBytes();
        if (records == m_reportedRecords && bytes == m_reportedBytes)
            return;
        item.a = records - m_reportedRecords;
        item.b = bytes - m_reportedBytes;
        m_reportedRecords = records;
        m_reportedBytes = bytes;
    }
    enqueue(std::move(item));
}
