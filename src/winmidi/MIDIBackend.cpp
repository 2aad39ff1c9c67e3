/*
 * Forwards backend queries and selection to the platform layer, converting between QString and
 * UTF-8.
 */
#include "winmidi/MIDIBackend.h"

#include "win32api/Extensions_p.h"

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
    const QByteArray utf8 = name.toUtf8();
    // An empty name goes down as null, so no backend is named.
    return tq3midiSelectBackend(name.isEmpty() ? nullptr : utf8.constData()) == MMSYSERR_NOERROR;
}

} // namespace tq3
