#pragma once
// What the platform tests share: headers with their own buffers, a recorder for the WinMM
// input and output callbacks, and a clean virtual backend for every test.

#include "VirtualMidi.h"
#include "platform/winmm/WinMMLayer_p.h"
#include "win32api/Extensions_p.h"
#include "win32api/Win32Api_p.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vm = tq3::virtualmidi;

inline constexpr UINT kHdr = sizeof(MIDIHDR);

// The layer changes header flags on its own threads; read them as the transport does.
inline DWORD flagsOf(const MIDIHDR& header)
{
    return std::atomic_ref<DWORD>(const_cast<DWORD&>(header.dwFlags)).load();
}

// Headers that own their buffers.
class Headers
{
public:
    Headers(int count, DWORD size) : m_buffers(count, std::vector<char>(size)), m_headers(count)
    {
        for (int i = 0; i < count; ++i) {
            m_headers[i] = MIDIHDR{};
            m_headers[i].lpData = m_buffers[i].data();
            m_headers[i].dwBufferLength = size;
        }
    }
    MIDIHDR& operator[](int i) { return m_headers[i]; }
    int count() const { return static_cast<int>(m_headers.size()); }
    // A long message in header i.
    MIDIHDR& load(int i, const QByteArray& bytes)
    {
        m_buffers[i].assign(bytes.begin(), bytes.end());
        m_headers[i].lpData = m_buffers[i].data();
        m_headers[i].dwBufferLength = static_cast<DWORD>(bytes.size());
        return m_headers[i];
    }
    QByteArray recorded(int i) const
    {
        return QByteArray(m_headers[i].lpData, m_headers[i].dwBytesRecorded);
    }

private:
    std::vector<std::vector<char>> m_buffers;
    std::vector<MIDIHDR> m_headers;
};

// Every callback, with the thread it came on. Buffer callbacks keep a copy of the bytes.
class Recorder
{
public:
    struct Call
    {
        UINT msg = 0;
        DWORD_PTR param1 = 0;
        DWORD_PTR param2 = 0;
        QByteArray bytes; // MIM_LONGDATA / MIM_LONGERROR: what the buffer held
        std::thread::id thread;
        long long time = -1; // input: what tq3midiInGetMessageTime told inside the callback
    };

    static void inProc(HMIDIIN handle, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2)
    {
        long long time = -1;
        if (tq3midiInGetMessageTime(handle, &time) != MMSYSERR_NOERROR)
            time = -1;
        reinterpret_cast<Recorder*>(instance)->add(msg, p1, p2, time);
    }
    static void outProc(HMIDIOUT, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2)
    {
        reinterpret_cast<Recorder*>(instance)->add(msg, p1, p2);
    }

    void add(UINT msg, DWORD_PTR p1, DWORD_PTR p2, long long time = -1)
    {
        Call c{msg, p1, p2, {}, std::this_thread::get_id(), time};
        if ((msg == MIM_LONGDATA || msg == MIM_LONGERROR) && p1) {
            const auto* h = reinterpret_cast<const MIDIHDR*>(p1);
            c.bytes = QByteArray(h->lpData, h->dwBytesRecorded);
        }
        std::lock_guard lock(m_mutex);
        m_calls.push_back(c);
    }

    // A copy made under the lock (the callback thread keeps appending).
    QList<Call> calls() const
    {
        std::lock_guard lock(m_mutex);
        return QList<Call>(m_calls.begin(), m_calls.end());
    }
    int count() const
    {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(m_calls.size());
    }
    int count(UINT msg) const
    {
        std::lock_guard lock(m_mutex);
        int n = 0;
        for (const Call& c : m_calls)
            n += c.msg == msg;
        return n;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
    }

    // The data callbacks as text, in order: "D:903c64" for MIM_DATA (the packed word),
    // "E:..." for MIM_ERROR, "L:f0 01 f7" for MIM_LONGDATA, "X:..." for MIM_LONGERROR.
    QStringList trace() const
    {
        QStringList out;
        for (const Call& c : calls()) {
            if (c.msg == MIM_DATA)
                out << QStringLiteral("D:") + QString::number(c.param1, 16);
            else if (c.msg == MIM_ERROR)
                out << QStringLiteral("E:") + QString::number(c.param1, 16);
            else if (c.msg == MIM_LONGDATA)
                out << QStringLiteral("L:") + QString::fromLatin1(c.bytes.toHex(' '));
            else if (c.msg == MIM_LONGERROR)
                out << QStringLiteral("X:") + QString::fromLatin1(c.bytes.toHex(' '));
        }
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
};

// Every test starts from the default virtual ports with nothing armed.
inline bool resetVirtual()
{
    return tq3::winmm::selectBackend("virtual") == MMSYSERR_NOERROR && vm::reset();
}

inline QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}
