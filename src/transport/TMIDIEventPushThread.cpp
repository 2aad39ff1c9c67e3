#include "transport/TMIDIEventPushThread_p.h"
#include "transport/TMIDITransport.h"
#include "win32api/Win32Api_p.h"

thread_local const TMIDITransport* TMIDIEventPushThread::t_runningFor = nullptr;

TMIDIEventPushThread::TMIDIEventPushThread(TMIDITransport* transport) : m_transport(transport)
{
    setObjectName(QStringLiteral("tq3 MIDI push"));
}

void TMIDIEventPushThread::run()
{
    const HANDLE event = m_transport->m_event;
    t_runningFor = m_transport;
    // Ahead of ordinary work where the system allows, but never real-time: observers are the
    // application's code, and a real-time thread that shares a processor with the backend's
    // delivery thread would preempt it for every message. (A pumped input makes this thread
    // real-time while it waits for the backend and pumps, and no longer: see tq3midiInPumpIdle.)
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    while (!stopRequested()) {
        WaitForMultipleObjects(1, &event, TRUE, INFINITE);
        m_transport->drainInput();
    }
    // Input queued while the last drain ran, before the stop was asked for, is passed on too.
    m_transport->drainInput();
    t_runningFor = nullptr;
    m_finished.store(true, std::memory_order_release);
}

void TMIDIEventPushThread::join()
{
    wait();
    (void)m_finished.load(std::memory_order_acquire);
}
