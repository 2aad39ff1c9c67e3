#pragma once
// The observer the tests register: it keeps a copy of every delivery. `intercept` runs first on
// the delivering thread (returning true keeps the delivery out of the record); `hook` runs after
// it is recorded. Both are set before the observer is registered.

#include "transport/TMIDIReaderRefConInterface.h"

#include <QByteArray>
#include <QList>

#include <functional>
#include <mutex>

class RecordingObserver : public TMIDIReaderRefConInterface
{
public:
    int read(int length, const void* data, bool strict, bool reserved) override;

    int count() const;
    // Deep copies: a list shared with the push thread would be released inside Qt, where the
    // race checker cannot see the ordering.
    QList<QByteArray> messages() const;
    QByteArray at(int i) const;
    // Looked up under the lock rather than copied out, for the same reason.
    bool has(const QByteArray& message) const;
    QList<bool> strictFlags() const;
    qint64 totalBytes() const;
    void clear();

    std::function<bool(const QByteArray&)> intercept;
    std::function<void(const QByteArray&)> hook;

private:
    mutable std::mutex m_mutex;
    QList<QByteArray> m_messages;
    QList<bool> m_strict;
};
