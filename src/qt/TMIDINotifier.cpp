#include "qt/TMIDINotifier.h"
#include "transport/TMIDITransport.h"

#include <QPointer>
#include <QTimer>

namespace {

// Losses that come with no message after them are noticed by asking this often.
constexpr int kLossPollMs = 250;

// What one queued item costs beside its message's bytes: the item itself and the heap block of
// its QByteArray (measured at about 150 bytes for a note).
constexpr qint64 kItemOverhead = 128;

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

void TMIDINotifier::SendRelay::sendFailed(quint64 send, TMIDISendError error, const QString& reason)
{
    Pending item(Pending::SendFailed);
    item.a = send;
    item.output = error == TMIDISendError::Cancelled;
    item.reason = reason;
    notifier->enqueue(std::move(item));
}

void TMIDINotifier::setQueueLimit(qint64 bytes)
{
    std::lock_guard lock(m_mutex);
    m_limit = std::max<qint64>(bytes, 0);
}

qint64 TMIDINotifier::queueLimit() const
{
    std::lock_guard lock(m_mutex);
    return m_limit;
}

qint64 TMIDINotifier::charge(const Pending& item)
{
    return item.message.size() + kItemOverhead;
}

void TMIDINotifier::enqueue(Pending item)
{
    bool first = false;
    {
        std::lock_guard lock(m_mutex);
        first = m_pending.isEmpty();
        if (item.kind == Pending::Message && !first && m_held + charge(item) > m_limit) {
            // Told where it would have come. Drops in a row share one report, so reports
            // take at most one item for each message that was queued.
            if (!m_droppedLast) {
                Pending report(Pending::Lost);
                m_held += charge(report);
                m_pending.append(std::move(report));
                m_droppedLast = true;
            }
            Pending& report = m_pending.last();
            ++report.a;
            report.b += quint64(item.message.size());
            return;
        }
        m_held += charge(item);
        m_pending.append(std::move(item));
        m_droppedLast = false;
    }
    // Posted to this object, so a notifier that is gone flushes nothing: its posted events go
    // with it. By name, so that Qt itself makes the call event.
    if (first)
        QMetaObject::invokeMethod(this, "flushPending", Qt::QueuedConnection);
}

void TMIDINotifier::flushPending()
{
    // A slot may delete the notifier: then nothing more is emitted from it, and no member is
    // touched again.
    const QPointer<TMIDINotifier> alive(this);
    if (m_next >= m_batch.size()) {
        // The whole queue at once: the threads that queue go on with a list of their own.
        m_batch.clear();
        m_next = 0;
        std::lock_guard lock(m_mutex);
        m_batch.swap(m_pending);
        m_held = 0;
        m_droppedLast = false;
    }
    while (alive && m_next < m_batch.size()) {
        const Pending item = m_batch.at(m_next++);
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
    if (!alive)
        return;
    // What came meanwhile found the queue busy and asked for no flush of its own.
    std::lock_guard lock(m_mutex);
    if (!m_pending.isEmpty())
        QMetaObject::invokeMethod(this, "flushPending", Qt::QueuedConnection);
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
