#include "transport/TMIDIEventPushThread_p.h"
#include "transport/TMIDITransport.h"
#include "win32api/Win32Api_p.h"

TMIDIEventPushThread::TMIDIEventPushThread(TMIDITransport* transport) : m_transport(transport)
{
    setObjectName(QStringLiteral("tq3 MIDI push"));
}

void TMIDIEventPushThread::run()
{
    const HANDLE event = m_transport->m_event;
    // Observers hear of input as soon as it arrives, also while the machine is busy: where the
    // system allows, this thread runs ahead of ordinary work (below audio servers' threads).
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    while (!stopRequested()) {
        WaitForMultipleObjects(1, &event, TRUE, INFINITE);
        m_transport->drainInput();
    }
    // Input queued while the last drain ran, before the stop was asked for, is passed on too.
    m_transport->drainInput();
    m_finished.store(true, std::memory_order_release);
}

void TMIDIEventPushThread::join()
{
    wait();
    (void)m_finished.load(std::memory_order_acquire);
}
