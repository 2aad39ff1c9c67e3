#pragma once
// An input sink that keeps every piece it gets, in order. It can be held shut, so that its
// receive() blocks the backend's delivery thread the way a slow application would. What it hands
// out are deep copies: Qt's implicitly shared containers, copied across threads, are reported by
// ThreadSanitizer (their sharing test is a relaxed load).

#include "platform/backends/Backend_p.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

class RecordingSink : public tq3::backend::IInputSink
{
public:
    void receive(const std::uint8_t* bytes, std::size_t length, std::int64_t time) override
    {
        std::unique_lock lock(m_mutex);
        m_opened.wait(lock, [this] { return !m_held; });
        m_pieces.emplace_back(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(length));
        m_times.push_back(time);
        m_bytes += length;
    }
    void lost(std::uint64_t messages, std::uint64_t bytes, bool cut, const char* reason) override
    {
        std::lock_guard lock(m_mutex);
        m_losses.push_back({messages, bytes, cut, QString::fromUtf8(reason)});
    }
    void failed() override { m_failed.store(true); }

    struct Loss
    {
        std::uint64_t messages;
        std::uint64_t bytes;
        bool cut;
        QString reason;
    };
    std::vector<Loss> losses() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<Loss> copy;
        for (const Loss& loss : m_losses)
            copy.push_back({loss.messages, loss.bytes, loss.cut,
                            QString(loss.reason.constData(), loss.reason.size())});
        return copy;
    }
    std::uint64_t lostBytes() const
    {
        std::lock_guard lock(m_mutex);
        std::uint64_t bytes = 0;
        for (const Loss& loss : m_losses)
            bytes += loss.bytes;
        return bytes;
    }

    void hold()
    {
        std::lock_guard lock(m_mutex);
        m_held = true;
    }
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_held = false;
        }
        m_opened.notify_all();
    }

    QList<QByteArray> pieces() const
    {
        std::lock_guard lock(m_mutex);
        QList<QByteArray> copy;
        copy.reserve(qsizetype(m_pieces.size()));
        for (const QByteArray& piece : m_pieces)
            copy << QByteArray(piece.constData(), piece.size());
        return copy;
    }
    bool lastPieceIs(const QByteArray& piece) const
    {
        std::lock_guard lock(m_mutex);
        return !m_pieces.empty() && m_pieces.back() == piece;
    }
    QByteArray joined() const
    {
        std::lock_guard lock(m_mutex);
        QByteArray all;
        all.reserve(static_cast<qsizetype>(m_bytes));
        for (const QByteArray& piece : m_pieces)
            all += piece;
        return all;
    }
    std::size_t byteCount() const
    {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }
    qsizetype pieceCount() const
    {
        std::lock_guard lock(m_mutex);
        return qsizetype(m_pieces.size());
    }
    bool hasFailed() const { return m_failed.load(); }
    // The time the backend gave each piece, in order.
    std::vector<std::int64_t> times() const
    {
        std::lock_guard lock(m_mutex);
        return m_times;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_held = false;
    std::vector<QByteArray> m_pieces;
    std::vector<std::int64_t> m_times;
    std::size_t m_bytes = 0;
    std::vector<Loss> m_losses;
    std::atomic<bool> m_failed{false};
};
