#include "os/Win32Api_p.h"
#include "transport/TMIDIEventPushThread_p.h"
#include "transport/TMIDITransport.h"

TMIDIEventPushThread::TMIDIEventPushThread(TMIDITransport* transport) : m_transport(transport)
{
    setObjectName(QStringLiteral("tq3 MIDI push"));
}

void TMIDIEventPushThread::run()
{
    TMIDIReaderRefConInterface* reader = m_transport;
    const HANDLE event = m_transport->m_event;
    while (!stopRequested()) {
        WaitForMultipleObjects(1, &event, TRUE, INFINITE);
        // An empty chunk: the transport drains whatever input it has queued.
        reader->read(0, nullptr, true, false);
    }
    // Input queued while the last read ran, before the stop was asked for, is read too.
    reader->read(0, nullptr, true, false);
    m_finished.store(true, std::memory_order_release);
}

void TMIDIEventPushThread::join()
{
    wait();
    (void)m_finished.load(std::memory_order_acquire);
}
