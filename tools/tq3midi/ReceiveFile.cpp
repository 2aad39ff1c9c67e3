#include "ReceiveFile.h"

#include <QFile>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tq3midi {

namespace {

#ifdef _WIN32
// A pipe or device (NUL, COM1) does not hold its opener as a FIFO can, and there is no
// controlling terminal to catch; the bytes go out unchanged.
constexpr int kDirectFlags = O_WRONLY | O_BINARY;
#else
// Without O_NONBLOCK a FIFO that nobody reads would hold the tool here for good.
constexpr int kDirectFlags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
#endif

} // namespace

ReceiveFile::ReceiveFile(const QString& path) : m_path(path) {}

ReceiveFile::~ReceiveFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ReceiveFile::open(QString* error)
{
    const QByteArray native = QFile::encodeName(m_path);
    struct stat info
    {
    };
    // stat follows links: a link to a device is a device.
    if (::stat(native.constData(), &info) != 0 || S_ISREG(info.st_mode)) {
        m_save = std::make_unique<QSaveFile>(m_path);
        if (m_save->open(QIODevice::WriteOnly))
            return true;
        *error = m_save->errorString();
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        *error = QStringLiteral("it is a directory");
        return false;
    }
    m_fd = ::open(native.constData(), kDirectFlags);
    if (m_fd < 0) {
        *error = errno == ENXIO && S_ISFIFO(info.st_mode)
                     ? QStringLiteral("it is a FIFO that no process has open for reading")
                     : QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
#ifndef _WIN32
    // Once open, a full FIFO or a slow device makes writes wait, as for any writer.
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
#endif
    return true;
}

bool ReceiveFile::write(const QByteArray& bytes)
{
    if (m_save) {
        if (m_save->write(bytes) != bytes.size())
            return false;
        m_written += bytes.size();
        return true;
    }
    const char* at = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(m_fd, at, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_error = QString::fromLocal8Bit(std::strerror(n < 0 ? errno : EIO));
            return false;
        }
        at += n;
        left -= n;
        m_written += n;
    }
    return true;
}

bool ReceiveFile::commit()
{
    if (m_save)
        return m_save->commit();
    return true;
}

void ReceiveFile::cancel()
{
    if (m_save)
        m_save->cancelWriting();
}

QString ReceiveFile::errorString() const
{
    return m_save ? m_save->errorString() : m_error;
}

} // namespace tq3midi
