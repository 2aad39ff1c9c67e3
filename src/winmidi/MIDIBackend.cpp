#include "winmidi/MIDIBackend.h"

#include "os/Extensions_p.h"

#if !defined(_WIN32)
#include "platform/winmm/WinMMLayer_p.h"
#endif

namespace tq3 {

QString midiBackendName()
{
    return QString::fromUtf8(tq3midiBackendName());
}

QString midiBackendError()
{
    return QString::fromUtf8(tq3midiBackendError());
}

bool selectMIDIBackend(const QString& name)
{
#if defined(_WIN32)
    return name.isEmpty() || name == u"winmm"; // the system's WinMM is all there is
#else
    const QByteArray utf8 = name.toUtf8();
    return tq3::winmm::selectBackend(name.isEmpty() ? nullptr : utf8.constData()) ==
           MMSYSERR_NOERROR;
#endif
}

} // namespace tq3
