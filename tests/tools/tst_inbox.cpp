// The inbox between the transport's push thread and the tool's main thread: bounded, and what
// does not fit is counted.

#include "Inbox.h"

#include <QTest>

using namespace tq3midi;

class tst_Inbox : public QObject
{
    Q_OBJECT

private slots:
    void dropsAndCountsWhatDoesNotFit();
    void aLongMessageToAnEmptyInboxIsTaken();
};

namespace {

QList<QByteArray> take(Inbox& inbox)
{
    QList<QByteArray> messages;
    for (const Arrival& arrival : inbox.take(std::chrono::milliseconds(0)))
        messages.append(arrival.bytes);
    return messages;
}

void deliver(Inbox& inbox, const QByteArray& message)
{
    QCOMPARE(inbox.read(int(message.size()), message.constData(), true, false),
             int(message.size()));
}

const QByteArray kNote = QByteArray::fromHex("903c6400"); // as the transport hands it over

} // namespace

void tst_Inbox::dropsAndCountsWhatDoesNotFit()
{
    // Room for three notes: the fourth and fifth are dropped, counted by their 3 MIDI bytes.
    Inbox inbox(3 * (kNote.size() + Inbox::kMessageOverhead));
    for (int i = 0; i < 5; ++i)
        deliver(inbox, kNote);
    QCOMPARE(take(inbox), QList<QByteArray>(3, kNote));
    QCOMPARE(inbox.dropped().messages, 2);
    QCOMPARE(inbox.dropped().bytes, 6);

    // Taking what is there makes room again; the count stays.
    const QByteArray dump = QByteArray::fromHex("f0010203f7");
    deliver(inbox, dump);
    deliver(inbox, kNote);
    QCOMPARE(take(inbox), (QList<QByteArray>{dump, kNote}));
    QCOMPARE(inbox.dropped().messages, 2);
}

void tst_Inbox::aLongMessageToAnEmptyInboxIsTaken()
{
    Inbox inbox(100);
    const QByteArray dump = QByteArray(1000, 0x01).prepend('\xF0').append('\xF7');
    deliver(inbox, dump);
    deliver(inbox, dump); // but not a second one behind it
    QCOMPARE(take(inbox), QList<QByteArray>{dump});
    QCOMPARE(inbox.dropped().messages, 1);
    QCOMPARE(inbox.dropped().bytes, dump.size());
}

QTEST_GUILESS_MAIN(tst_Inbox)
#include "tst_inbox.moc"
