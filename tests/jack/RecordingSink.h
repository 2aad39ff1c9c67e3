#pragma once
// An input sink that keeps every piece it gets, in order. It can be held shut, so that its
// receive() blocks the backend's delivery thread the way a slow application would. What it hands
// out are deep copies: Qt's implicitly shared containers, copied across threads, are reported by
// ThreadSanitizer (their sharing test is a relaxed load).

#include "platform/backends/MidiBackend.h"

#include <QByteArray>
#include <QList>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

class RecordingSink : public tq3::backend::IInputSink
{
public:
    void receive(const std::uint8_t* bytes, std::size_t length) override
    {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return !held_; });
        pieces_.emplace_back(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(length));
        bytes_ += length;
    }
    void failed() override { failed_.store(true); }

    void hold()
    {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release()
    {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        opened_.notify_all();
    }

    QList<QByteArray> pieces() const
    {
        std::lock_guard lock(mutex_);
        QList<QByteArray> copy;
        copy.reserve(qsizetype(pieces_.size()));
        for (const QByteArray& piece : pieces_)
            copy << QByteArray(piece.constData(), piece.size());
        return copy;
    }
    bool lastPieceIs(const QByteArray& piece) const
    {
        std::lock_guard lock(mutex_);
        return !pieces_.empty() && pieces_.back() == piece;
    }
    QByteArray joined() const
    {
        std::lock_guard lock(mutex_);
        QByteArray all;
        all.reserve(static_cast<qsizetype>(bytes_));
        for (const QByteArray& piece : pieces_)
            all += piece;
        return all;
    }
    std::size_t byteCount() const
    {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    qsizetype pieceCount() const
    {
        std::lock_guard lock(mutex_);
        return qsizetype(pieces_.size());
    }
    bool hasFailed() const { return failed_.load(); }

private:
    mutable std::mutex mutex_;
    std::condition_variable opened_;
    bool held_ = false;
    std::vector<QByteArray> pieces_;
    std::size_t bytes_ = 0;
    std::atomic<bool> failed_{false};
};
