#pragma once
// The file that -r fills. A regular file, or one that does not exist yet, is written beside
// its name and put in place only when the run succeeds, so that the user's earlier file
// survives any failure. A device or a FIFO cannot be replaced that way, and must never be: it
// is written directly, as it would be by a shell's redirection.

#include <QByteArray>
#include <QString>

#include <memory>

class QSaveFile;

namespace tq3midi {

class ReceiveFile
{
public:
    explicit ReceiveFile(const QString& path);
    ~ReceiveFile();
    ReceiveFile(const ReceiveFile&) = delete;
    ReceiveFile& operator=(const ReceiveFile&) = delete;

    // False with the reason (without the file's name) when it cannot be written.
    bool open(QString* error);
    bool write(const QByteArray& bytes);
    // Puts a regular file in place; a device or FIFO has had everything already.
    bool commit();
    // Leaves an earlier regular file as it was. What went to a device or FIFO stays sent.
    void cancel();
    // Whether bytes go straight to the named file (a device or FIFO).
    bool direct() const { return m_fd >= 0; }
    qint64 written() const { return m_written; }
    QString errorString() const;

private:
    QString m_path;
    std::unique_ptr<QSaveFile> m_save;
    int m_fd = -1;
    qint64 m_written = 0;
    QString m_error;
};

} // namespace tq3midi
