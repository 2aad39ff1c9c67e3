/*
 * Feeds MIDI byte chunks to a transport's parser and checks what its observers receive. Most of
 * the tests pass chunks to parse() and compare the shared Journal, filled by the JournalObservers,
 * with the expected deliveries. The parser holds a pending System Exclusive assembly between
 * calls, so the order of the chunks in a row matters. Further tests cover registration order,
 * calls made from inside a delivery, terminate(), doEvent() and the length given for a status
 * byte. Each test function builds its own OwnedTransport, so no parser state passes from one row
 * to the next.
 */
#include "TestTransport.h"

#include <QTest>

namespace {

// Used on both sides of a row: as input it holds the arguments of parse(), as expectation the
// bytes and the strict flag an observer must be given.
struct Chunk
{
    QByteArray bytes;
    bool strict = true;
};

Chunk s(std::initializer_list<int> v)
{
    return {bytes(v), true};
}
// The non-strict twin of s(), for rows in which the flag changes the outcome.
Chunk ns(std::initializer_list<int> v)
{
    return {bytes(v), false};
}

} // namespace

// Test columns store their values by meta type, so this must come before the first addColumn or
// QFETCH of a QList<Chunk>.
Q_DECLARE_METATYPE(Chunk)

class tst_Parser : public QObject
{
    Q_OBJECT

private slots:
    // QTest calls each slot once per row added by the slot of the same name ending in _data, or
    // just once where there is none.
    void chunksBecomeMessages_data();
    void chunksBecomeMessages();
    void singleChunksAreNotCopied_data();
    void singleChunksAreNotCopied();
    void emptyNegativeAndNullChunksDoNothing();
    void terminatedParserDeliversNothing_data();
    void terminatedParserDeliversNothing();
    void terminateDuringDeliverySkipsLaterObservers_data();
    void terminateDuringDeliverySkipsLaterObservers();
    void observersAreCalledOnceInFirstRegistrationOrder();
    void observerMayRegisterAndSendEventsDuringDelivery();
    void doEventDeliversEvenAfterTerminate();
    void messageLength_data();
    void messageLength();
};

// Each row is one sequence for a fresh transport, with the messages expected in order of delivery.
// An empty expected list means that every chunk was dropped.
void tst_Parser::chunksBecomeMessages_data()
{
    QTest::addColumn<QList<Chunk>>("chunks");
    QTest::addColumn<QList<Chunk>>("expected");

    // The fourth byte is delivered too: the chunk is not cut to the three bytes that
    // midi_msg_length() gives for 0x90.
    QTest::newRow("channel chunk as it came, four bytes")
        << QList<Chunk>{s({0x90, 0x3C, 0x64, 0x00})} << QList<Chunk>{s({0x90, 0x3C, 0x64, 0x00})};
    QTest::newRow("channel chunk is strict whatever the caller says")
        << QList<Chunk>{ns({0xC5, 0x01})} << QList<Chunk>{s({0xC5, 0x01})};
    // The leading 0x90 settles how the chunk is treated. The 0x80 and the 0xF0 further in start
    // nothing, and all eight bytes go out as one message.
    QTest::newRow("channel chunk is never split")
        << QList<Chunk>{s({0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00, 0xF0, 0xF7})}
        << QList<Chunk>{s({0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00, 0xF0, 0xF7})};
    QTest::newRow("identity reply in one chunk")
        << QList<Chunk>{s({0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7})}
        << QList<Chunk>{s({0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7})};
    QTest::newRow("complete chunk keeps the caller's strict")
        << QList<Chunk>{ns({0xF0, 0x01, 0xF7})} << QList<Chunk>{ns({0xF0, 0x01, 0xF7})};
    QTest::newRow("two chunks joined")
        << QList<Chunk>{s({0xF0, 0x7D, 0x01}), s({0x02, 0x03, 0x04, 0xF7})}
        << QList<Chunk>{s({0xF0, 0x7D, 0x01, 0x02, 0x03, 0x04, 0xF7})};
    // The first chunk came with true and the last with false, so the joined message is delivered
    // with false.
    QTest::newRow("assembly takes the final chunk's strict")
        << QList<Chunk>{s({0xF0, 0x01}), ns({0x02, 0xF7})}
        << QList<Chunk>{ns({0xF0, 0x01, 0x02, 0xF7})};
    QTest::newRow("data start dropped when strict")
        << QList<Chunk>{s({0x01, 0x02, 0xF7})} << QList<Chunk>{};
    QTest::newRow("data start delivered when not strict")
        << QList<Chunk>{ns({0x01, 0x02, 0xF7})} << QList<Chunk>{ns({0x01, 0x02, 0xF7})};
    // The first chunk needs no 0xF0 because it is not strict. The message still arrives as strict,
    // since the chunk that ends it is.
    QTest::newRow("data start opens an assembly when not strict")
        << QList<Chunk>{ns({0x01, 0x02}), s({0x03, 0xF7})}
        << QList<Chunk>{s({0x01, 0x02, 0x03, 0xF7})};
    // The strict first chunk opens no assembly, so the second one also meets an idle parser and is
    // dropped for starting with data.
    QTest::newRow("dropped start leaves nothing pending")
        << QList<Chunk>{s({0x01, 0x02}), s({0x03, 0xF7})} << QList<Chunk>{};
    QTest::newRow("real-time status dropped while idle")
        << QList<Chunk>{s({0xF8, 0x00, 0x00, 0x00})} << QList<Chunk>{};
    // While an assembly is pending the whole chunk is appended, zeros included: 2 + 4 + 2 bytes
    // make a message of 8.
    QTest::newRow("real-time status joins a pending assembly")
        << QList<Chunk>{s({0xF0, 0x01}), s({0xF8, 0x00, 0x00, 0x00}), s({0x02, 0xF7})}
        << QList<Chunk>{s({0xF0, 0x01, 0xF8, 0x00, 0x00, 0x00, 0x02, 0xF7})};
    // Messages are expected in the order they are completed, not begun: the channel chunk goes out
    // at once, while the assembly still waits for its 0xF7.
    QTest::newRow("channel chunk passes a pending assembly untouched")
        << QList<Chunk>{s({0xF0, 0x01}), s({0x90, 0x3C, 0x00, 0x00}), s({0x02, 0xF7})}
        << QList<Chunk>{s({0x90, 0x3C, 0x00, 0x00}), s({0xF0, 0x01, 0x02, 0xF7})};
    QTest::newRow("a further F0 chunk is appended, not a restart")
        << QList<Chunk>{s({0xF0, 0x01}), s({0xF0, 0x02, 0xF7})}
        << QList<Chunk>{s({0xF0, 0x01, 0xF0, 0x02, 0xF7})};
    QTest::newRow("lone F7 dropped while idle") << QList<Chunk>{s({0xF7})} << QList<Chunk>{};
    QTest::newRow("lone F7 ends an assembly")
        << QList<Chunk>{s({0xF0, 0x01}), s({0xF7})} << QList<Chunk>{s({0xF0, 0x01, 0xF7})};
    QTest::newRow("lone F0 starts an assembly")
        << QList<Chunk>{s({0xF0}), s({0x05}), s({0xF7})} << QList<Chunk>{s({0xF0, 0x05, 0xF7})};
    // The second chunk would end an assembly if one were still open. Its being dropped shows that
    // the first chunk left none behind.
    QTest::newRow("idle again after a complete chunk")
        << QList<Chunk>{s({0xF0, 0x01, 0xF7}), s({0x02, 0xF7})}
        << QList<Chunk>{s({0xF0, 0x01, 0xF7})};
    QTest::newRow("idle again after an assembly")
        << QList<Chunk>{s({0xF0, 0x01}), s({0x02, 0xF7}), s({0x03, 0xF7})}
        << QList<Chunk>{s({0xF0, 0x01, 0x02, 0xF7})};
    QTest::newRow("back-to-back assemblies")
        << QList<Chunk>{s({0xF0, 0x01}), s({0xF7}), s({0xF0, 0x02}), s({0x03, 0xF7})}
        << QList<Chunk>{s({0xF0, 0x01, 0xF7}), s({0xF0, 0x02, 0x03, 0xF7})};

    // A bulk dump in full input buffers: 0xF0, then data, the last buffer ending in 0xF7.
    QList<Chunk> buffers;
    QByteArray whole;
    for (int i = 0; i < 5; ++i) {
        QByteArray b(4096, '\0');
        // The mask keeps data bytes below 0x80, so no 0xF0 or 0xF7 turns up by chance. Since 4096
        // is a multiple of 128, the buffers would be alike without i * 31. With it, buffer 1
        // starts at 31 and buffer 2 at 62, so a swapped or repeated buffer shows.
        for (int k = 0; k < b.size(); ++k)
            b[k] = static_cast<char>((i * 31 + k) & 0x7F);
        if (i == 0)
            b[0] = static_cast<char>(0xF0);
        if (i == 4)
            b[b.size() - 1] = static_cast<char>(0xF7);
        buffers.append({b, true});
        whole += b;
    }
    QTest::newRow("bulk dump over five 4096-byte chunks") << buffers << QList<Chunk>{{whole, true}};
}

void tst_Parser::chunksBecomeMessages()
{
    QFETCH(QList<Chunk>, chunks);
    QFETCH(QList<Chunk>, expected);

    OwnedTransport t;
    Journal journal;
    JournalObserver first(1, journal), second(2, journal);
    t->registerMIDIobserver(&first);
    t->registerMIDIobserver(&second);

    // parse() reports the full size for dropped chunks as well, so its result does not tell
    // whether anything was delivered.
    for (const Chunk& c : chunks)
        QCOMPARE(t->parse(c.bytes, c.strict), c.bytes.size());

    const QList<Delivery> got = journal.entries();
    QCOMPARE(got.size(), expected.size() * 2);
    // Both observers write to one journal, and each message reaches both before the next one goes
    // out. Message i therefore fills entries i * 2 and i * 2 + 1: for i = 1, entry 2 is from
    // observer 1 and entry 3 from observer 2.
    for (qsizetype i = 0; i < expected.size(); ++i) {
        for (int o = 0; o < 2; ++o) {
            const Delivery& d = got.at(i * 2 + o);
            QCOMPARE(d.observer, o + 1);
            QCOMPARE(d.bytes, expected.at(i).bytes);
            QCOMPARE(d.length, expected.at(i).bytes.size());
            QCOMPARE(d.strict, expected.at(i).strict);
            QCOMPARE(d.reserved, false);
        }
    }
}

void tst_Parser::singleChunksAreNotCopied_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::newRow("channel") << bytes({0x90, 0x3C, 0x64, 0x00});
    QTest::newRow("complete System Exclusive") << bytes({0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7});
}

// Compares addresses, not contents: the observer must be handed the chunk's own buffer. That works
// only for messages complete in one chunk, which need no assembling.
void tst_Parser::singleChunksAreNotCopied()
{
    QFETCH(QByteArray, chunk);
    OwnedTransport t;
    Journal journal;
    JournalObserver o(1, journal);
    t->registerMIDIobserver(&o);
    t->parse(chunk);
    QCOMPARE(journal.size(), 1);
    QCOMPARE(journal.entries().at(0).data, static_cast<const void*>(chunk.constData()));
}

void tst_Parser::emptyNegativeAndNullChunksDoNothing()
{
    OwnedTransport t;
    Journal journal;
    JournalObserver o(1, journal);
    t->registerMIDIobserver(&o);

    // Opens an assembly first, so that the odd calls below have some state they could disturb.
    QCOMPARE(t->parse(bytes({0xF0, 0x01})), 2);
    const char* some = "\x90\x3C\x64";
    // The length comes back just as it was passed, even when negative or when there is no data to
    // go with it.
    QCOMPARE(t->parse(0, some), 0);
    QCOMPARE(t->parse(-5, some), -5);
    QCOMPARE(t->parse(3, nullptr), 3);
    QCOMPARE(journal.size(), 0);

    // The pending assembly went through all of that unchanged.
    t->parse(bytes({0x02, 0xF7}));
    QCOMPARE(journal.size(), 1);
    QCOMPARE(journal.entries().at(0).bytes, bytes({0xF0, 0x01, 0x02, 0xF7}));
}

void tst_Parser::terminatedParserDeliversNothing_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::newRow("channel") << bytes({0x90, 0x3C, 0x64});
    QTest::newRow("complete System Exclusive") << bytes({0xF0, 0x01, 0xF7});
    // This chunk would complete the F0 01 that the test parses before it calls terminate().
    QTest::newRow("end of a pending assembly") << bytes({0x02, 0xF7});
}

void tst_Parser::terminatedParserDeliversNothing()
{
    QFETCH(QByteArray, chunk);
    OwnedTransport t;
    Journal journal;
    JournalObserver o(1, journal);
    t->registerMIDIobserver(&o);
    t->parse(bytes({0xF0, 0x01}));

    t->terminate();
    // After terminate() the chunk still counts as fully taken, though no observer hears of it.
    // valid() stays true as well.
    QCOMPARE(t->parse(chunk), chunk.size());
    QCOMPARE(journal.size(), 0);
    QVERIFY(t->valid());
}

// The rows reach the observers in three ways: as a channel chunk, as a complete chunk and from an
// assembly. Each has to stop after the observer that terminates.
void tst_Parser::terminateDuringDeliverySkipsLaterObservers_data()
{
    QTest::addColumn<QList<Chunk>>("chunks");
    QTest::newRow("channel") << QList<Chunk>{s({0x90, 0x3C, 0x64})};
    QTest::newRow("complete System Exclusive") << QList<Chunk>{s({0xF0, 0x01, 0xF7})};
    QTest::newRow("assembled System Exclusive")
        << QList<Chunk>{s({0xF0, 0x01}), s({0x02}), s({0x03, 0xF7})};
}

void tst_Parser::terminateDuringDeliverySkipsLaterObservers()
{
    QFETCH(QList<Chunk>, chunks);
    OwnedTransport t;
    Journal journal;
    JournalObserver first(1, journal), second(2, journal);
    // Runs inside the delivery to the first observer, before the second has had its turn.
    first.action = [&] { t->terminate(); };
    t->registerMIDIobserver(&first);
    t->registerMIDIobserver(&second);

    for (const Chunk& c : chunks)
        t->parse(c.bytes, c.strict);

    // The cut delivery still released its assembly: the leak checker would see it otherwise.
    const QList<Delivery> got = journal.entries();
    QCOMPARE(got.size(), 1);
    QCOMPARE(got.at(0).observer, 1);
}

// Registering an observer again neither adds a second call nor moves it back, and a null observer
// is ignored: a, b, a, null, c, b gives 1, 2, 3.
void tst_Parser::observersAreCalledOnceInFirstRegistrationOrder()
{
    OwnedTransport t;
    Journal journal;
    JournalObserver a(1, journal), b(2, journal), c(3, journal);
    t->registerMIDIobserver(&a);
    t->registerMIDIobserver(&b);
    t->registerMIDIobserver(&a);
    t->registerMIDIobserver(nullptr);
    t->registerMIDIobserver(&c);
    t->registerMIDIobserver(&b);

    t->parse(bytes({0x90, 0x3C, 0x64}));
    // doEvent() goes through the same observers as parse(), so the same order must show up a
    // second time.
    TMIDIEvent event(bytes({0xB0, 0x07, 0x7F}));
    t->doEvent(event);

    QList<int> order;
    for (const Delivery& d : journal.entries())
        order.append(d.observer);
    QCOMPARE(order, (QList<int>{1, 2, 3, 1, 2, 3}));
}

void tst_Parser::observerMayRegisterAndSendEventsDuringDelivery()
{
    OwnedTransport t;
    Journal journal;
    JournalObserver a(1, journal), late(2, journal);
    TMIDIEvent answer(bytes({0xF0, 0x7E, 0x00, 0xF7}));
    // doEvent() calls observer a again from within its own action. Without this flag, set before
    // the event is sent, each answer would trigger another without end.
    bool answered = false;
    a.action = [&] {
        if (answered)
            return;
        answered = true;
        t->registerMIDIobserver(&late);
        t->doEvent(answer); // same thread: the transport mutex is taken again, not waited for
    };
    t->registerMIDIobserver(&a);

    t->parse(bytes({0x90, 0x3C, 0x64}));
    t->parse(bytes({0x80, 0x3C, 0x00}));

    QList<QPair<int, QByteArray>> got;
    for (const Delivery& d : journal.entries())
        got.append({d.observer, d.bytes});
    // The first entry precedes the answer because an observer's journal entry is made before its
    // action runs.
    const QList<QPair<int, QByteArray>> expected{
        {1, bytes({0x90, 0x3C, 0x64})}, // the late observer misses the running delivery
        {1, answer},                    // but hears the answer sent inside it
        {2, answer},                    //
        {1, bytes({0x80, 0x3C, 0x00})}, // and every later message
        {2, bytes({0x80, 0x3C, 0x00})},
    };
    QCOMPARE(got, expected);
}

// terminate() silences parse() but not doEvent(), which still reaches both observers, even with an
// empty event.
void tst_Parser::doEventDeliversEvenAfterTerminate()
{
    OwnedTransport t;
    Journal journal;
    JournalObserver a(1, journal), b(2, journal);
    t->registerMIDIobserver(&a);
    t->registerMIDIobserver(&b);
    t->terminate();

    TMIDIEvent event(bytes({0x90, 0x3C, 0x64}));
    const QByteArray before = event;
    t->doEvent(event);
    TMIDIEvent empty;
    t->doEvent(empty);

    const QList<Delivery> got = journal.entries();
    QCOMPARE(got.size(), 4);
    // Entries 0 and 1 belong to the three-byte event, 2 and 3 to the empty one. The address check
    // shows that the event's own buffer is passed on without a copy.
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(got.at(i).observer, i + 1);
        QCOMPARE(got.at(i).data, static_cast<const void*>(event.constData()));
        QCOMPARE(got.at(i).length, 3);
        QCOMPARE(got.at(i).strict, true);
        QCOMPARE(got.at(i).reserved, false);
        QCOMPARE(got.at(2 + i).length, 0);
        QCOMPARE(got.at(2 + i).strict, true);
    }
    QCOMPARE(QByteArray(event), before);
}

void tst_Parser::messageLength_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("length");
    // From 0x80 to 0xEF the high half of the byte decides, so 0xC5 and 0xDF both give 2. From 0xF0
    // on the length depends on the single status: 3 for 0xF2, 2 for 0xF3, 1 for the others listed.
    // Data bytes below 0x80 give 1.
    const QList<QPair<int, int>> cases{
        {0x80, 3}, {0x90, 3}, {0xA3, 3}, {0xB0, 3}, {0xC5, 2}, {0xDF, 2},
        {0xE0, 3}, {0xF0, 1}, {0xF1, 1}, {0xF2, 3}, {0xF3, 2}, {0xF6, 1},
        {0xF7, 1}, {0xF8, 1}, {0xFF, 1}, {0x00, 1}, {0x40, 1}, {0x7F, 1},
    };
    for (const auto& [status, length] : cases)
        QTest::addRow("0x%02X", status) << status << length;
}

void tst_Parser::messageLength()
{
    QFETCH(int, status);
    QFETCH(int, length);
    OwnedTransport t;
    QCOMPARE(t->midi_msg_length(static_cast<unsigned char>(status)), length);
}

// The class is declared in this source file, so the moc output has to be included below it.
QTEST_GUILESS_MAIN(tst_Parser)
#include "tst_parser.moc"
