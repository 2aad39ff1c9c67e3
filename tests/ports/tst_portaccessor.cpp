// The accessor that gives ports their identities: enumeration, lookups and the settings store.

#include "PortStore.h"

#include "platform/win32/Win32Faults_p.h"

#include <QFileInfo>
#include <QSet>
#include <QtTest>

namespace {

// Runs accessors over made-up device lists and checks which UUID each port gets and what the
// stored name and id lists hold afterwards. Most tests let runOnce go through a whole accessor
// life, then compare its maps with the store and with a later run; those that need a living
// accessor open one themselves and release it to have its pairs written. The direction flag is
// false for inputs and true for outputs, and also indexes the pair of maps. Each test creates its
// PortStore before any accessor, so the store is still there when they are released.
const QString U1 = QStringLiteral("{11111111-1111-4111-8111-111111111111}");
const QString U2 = QStringLiteral("{22222222-2222-4222-8222-222222222222}");
const QString U3 = QStringLiteral("{33333333-3333-4333-8333-333333333333}");
// The only one of the four with letters, so its upper-case form is a different text for the same
// UUID.
const QString U4 = QStringLiteral("{aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee}");

// Gives the keys in map order, ascending by UUID, so the result can be compared element by element
// with a stored id list.
QStringList idTexts(const TSystemMIDIMap& map)
{
    QStringList texts;
    for (auto it = map.begin(); it != map.end(); ++it)
        texts.append(it.key().toString());
    return texts;
}

// The values come in key order too, so element i here belongs to element i of idTexts for the same
// map.
QStringList entryTexts(const TSystemMIDIMap& map)
{
    return QStringList(map.values());
}

} // namespace

class tst_PortAccessor : public QObject
{
    Q_OBJECT

private slots:
    void firstAndSecondRun();
    void deviceChanges_data();
    void deviceChanges();
    void namesRoundTripThroughStore_data();
    void namesRoundTripThroughStore();
    void malformedNameIsNotStored();
    void noDevicesKeepsStoredLists();
    void portIdentity_data();
    void portIdentity();
    void portNameAndPlugs();
    void storedLists_data();
    void storedLists();
    void unparsableIdsForSeveralPorts();
    void releasesOfTwoAccessorsOnOneStore();
    void uuidGeneratorFails();
    void sharedStoreIsWrittenWhenWritable();
    void ownStoreTakesOverWhenSharedIsUnwritable();
    void ownStoreIsReadBeforeShared();
    void readOnlySharedStoreWithContent();
    void refreshKeepsThisRunsIdentities();
    void refreshWithoutChange();
};

void tst_PortAccessor::firstAndSecondRun()
{
    PortStore store;
    const RunResult first = runOnce({"Synth", "Keys"}, {"Synth"});

    // Sorted first, because the map follows the random UUIDs and either device may come first.
    QStringList inputs = entryTexts(first.maps[0]);
    inputs.sort();
    QCOMPARE(inputs, QStringList({"1;Synth<[Inp]>", "2;Keys<[Inp]>"}));
    QCOMPARE(entryTexts(first.maps[1]), QStringList({"1;Synth<[Out]>"}));
    // One set for both directions: the input and the output named Synth must get different UUIDs,
    // which makes three in all.
    QSet<QUuid> all;
    for (const TSystemMIDIMap& map : first.maps) {
        for (auto it = map.begin(); it != map.end(); ++it) {
            QVERIFY(!it.key().isNull());
            all.insert(it.key());
        }
    }
    QCOMPARE(all.size(), 3);

    // Stored in ascending UUID order, the lists parallel.
    for (const bool direction : {false, true}) {
        QCOMPARE(store.names(direction), entryTexts(first.maps[direction]));
        QCOMPARE(store.ids(direction), idTexts(first.maps[direction]));
    }

    // The same devices again must find their stored pairs: equal maps, and lists that have not
    // grown.
    const RunResult second = runOnce({"Synth", "Keys"}, {"Synth"});
    for (const bool direction : {false, true}) {
        QCOMPARE(second.maps[direction], first.maps[direction]);
        QCOMPARE(store.names(direction), entryTexts(first.maps[direction]));
        QCOMPARE(store.ids(direction), idTexts(first.maps[direction]));
    }
}

void tst_PortAccessor::deviceChanges_data()
{
    // Input devices of successive runs; for each port of the last run, the port of the first
    // run whose identity it carries (0: a new one); the pairs stored in the end.
    QTest::addColumn<QList<QStringList>>("runs");
    QTest::addColumn<QList<int>>("kept");
    QTest::addColumn<int>("stored");

    QTest::newRow("same devices") << QList<QStringList>{{"A", "B"}, {"A", "B"}} << QList<int>{1, 2}
                                  << 2;
    QTest::newRow("renamed") << QList<QStringList>{{"A", "B"}, {"A", "X"}} << QList<int>{1, 0} << 3;
    // A port under a new number keeps the identity stored under its name when only one is and
    // no port present holds it; its new entry text is stored with it.
    QTest::newRow("moved to another index")
        << QList<QStringList>{{"A", "B"}, {"B"}} << QList<int>{2} << 3;
    QTest::newRow("inserted device shifts the others")
        << QList<QStringList>{{"A", "B"}, {"N", "A", "B"}} << QList<int>{0, 1, 2} << 5;
    QTest::newRow("another device takes the number")
        << QList<QStringList>{{"A", "B"}, {"X", "A"}} << QList<int>{0, 1} << 4;
    QTest::newRow("moved, then back")
        << QList<QStringList>{{"A", "B"}, {"B"}, {"A", "B"}} << QList<int>{1, 2} << 3;
    QTest::newRow("identity held by a port present")
        << QList<QStringList>{{"A"}, {"A", "A"}} << QList<int>{1, 0} << 2;
    QTest::newRow("two identities under the name")
        << QList<QStringList>{{"S", "S"}, {"N", "S", "S"}} << QList<int>{0, 2, 0} << 4;
    QTest::newRow("two new ports claim one identity")
        << QList<QStringList>{{"X", "A"}, {"A", "Y", "A"}} << QList<int>{0, 0, 0} << 5;
    // A nameless device says nothing about which device it is: it gets no identity, and the
    // named one keeps its own when it takes the nameless one's number.
    QTest::newRow("a device without a name gets no identity")
        << QList<QStringList>{{"", "B"}, {"B", ""}} << QList<int>{2} << 2;
    QTest::newRow("comes back under its old number and name")
        << QList<QStringList>{{"A", "B"}, {"A", "X"}, {"A", "B"}} << QList<int>{1, 2} << 3;
    QTest::newRow("same names kept apart by number")
        << QList<QStringList>{{"S", "S"}, {"S", "S"}} << QList<int>{1, 2} << 2;
    QTest::newRow("devices without names")
        << QList<QStringList>{{"", ""}, {"", ""}} << QList<int>{} << 0;
}

void tst_PortAccessor::deviceChanges()
{
    QFETCH(QList<QStringList>, runs);
    QFETCH(QList<int>, kept);
    QFETCH(int, stored);

    PortStore store;
    const RunResult first = runOnce(runs.first());
    // Noted before the later runs, so that the end of the test can show that these first elements
    // were neither changed nor moved.
    const QStringList firstNames = store.names(false);
    const QStringList firstIds = store.ids(false);
    RunResult last;
    // Starts at 1 because the first run is done already. Only the last result is kept, but each
    // run leaves its pairs in the store for the next.
    for (qsizetype r = 1; r < runs.size(); ++r)
        last = runOnce(runs.at(r));

    QCOMPARE(last.maps[0].size(), kept.size());
    for (int port = 1; port <= kept.size(); ++port) {
        const QUuid id = last.idOf(false, port);
        QVERIFY(!id.isNull());
        const int from = kept.at(port - 1);
        if (from > 0) {
            QCOMPARE(id, first.idOf(false, from));
        } else {
            // A new identity must differ from all those of the first run, including those whose
            // devices have gone.
            for (auto it = first.maps[0].begin(); it != first.maps[0].end(); ++it)
                QVERIFY(it.key() != id);
        }
    }
    // The lists only grow at their ends.
    const QStringList names = store.names(false);
    const QStringList ids = store.ids(false);
    QCOMPARE(names.size(), stored);
    QCOMPARE(ids.size(), stored);
    QCOMPARE(names.mid(0, firstNames.size()), firstNames);
    QCOMPARE(ids.mid(0, firstIds.size()), firstIds);
}

void tst_PortAccessor::namesRoundTripThroughStore_data()
{
    QTest::addColumn<QString>("name");

    QTest::newRow("comma") << "Port, 1";
    QTest::newRow("quotes") << "\"Quoted\" 'single'";
    QTest::newRow("semicolon") << "A;B";
    QTest::newRow("leading semicolon") << ";X";
    QTest::newRow("percent and digits") << "%1 50% %2";
    QTest::newRow("non-ASCII") << QString::fromUtf8("Größe ♫ 日本語 \xF0\x9F\x8E\xB9");
    QTest::newRow("31 units") << QString(31, QChar(u'W'));
    QTest::newRow("looks like a Qt variant") << "@Invalid()";
    QTest::newRow("at sign") << "@";
    QTest::newRow("backslashes") << "C:\\midi\\x41\\";
    QTest::newRow("ini syntax") << "[General] #a=b";
    QTest::newRow("control characters") << "line\nbreak\ttab\r";
    QTest::newRow("surrounding blanks") << "  padded  ";
    QTest::newRow("NUL inside") << QString::fromUtf16(u"A\0B", 3);
}

void tst_PortAccessor::namesRoundTripThroughStore()
{
    QFETCH(QString, name);

    // One input (a list of one element) and three outputs (a list of several).
    PortStore store;
    const QStringList inputs{name};
    // The name stands at numbers 1 and 3, so the two equal names can be told apart only by their
    // numbers.
    const QStringList outputs{name, "Plain", name};
    const RunResult first = runOnce(inputs, outputs);
    QCOMPARE(first.maps[0].size(), 1);
    QCOMPARE(first.maps[1].size(), 3);
    for (const bool direction : {false, true})
        QCOMPARE(store.names(direction), entryTexts(first.maps[direction]));

    // If a stored text came back altered, the port would not match it and would add another pair;
    // equal maps and unchanged list sizes rule that out.
    const RunResult second = runOnce(inputs, outputs);
    for (const bool direction : {false, true}) {
        QCOMPARE(second.maps[direction], first.maps[direction]);
        QCOMPARE(store.names(direction).size(), first.maps[direction].size());
    }
}

void tst_PortAccessor::malformedNameIsNotStored()
{
    // An unpaired surrogate cannot be kept in the store as it is; stored, it would become "A".
    PortStore store;
    // 0xDC00 is the second half of a surrogate pair without its first half.
    const QString broken = QStringLiteral("A") + QChar(0xDC00);
    const RunResult first = runOnce({broken, "Plain"});
    // The port is still listed and has an identity for this run; only its pair is kept out of the
    // store.
    QCOMPARE(first.maps[0].size(), 2);
    QCOMPARE(store.names(false), QStringList({"2;Plain<[Inp]>"}));
    QCOMPARE(store.ids(false), QStringList({first.idOf(false, 2).toString()}));

    // A device really named "A" now sits at number 1. It must not inherit the identity of the
    // malformed one, while Plain is recognised as usual.
    const RunResult second = runOnce({"A", "Plain"});
    QVERIFY(second.idOf(false, 1) != first.idOf(false, 1));
    QCOMPARE(second.idOf(false, 2), first.idOf(false, 2));
}

// Without output devices there is nothing to write for that direction, and the stored pair must
// not be replaced by empty lists. The input direction is stored in the same release all the same.
void tst_PortAccessor::noDevicesKeepsStoredLists()
{
    PortStore store;
    store.write(true, {"1;Gone<[Out]>"}, {U1});
    const RunResult run = runOnce({"In"}, {});
    QVERIFY(run.maps[1].isEmpty());
    QCOMPARE(store.names(true), QStringList({"1;Gone<[Out]>"}));
    QCOMPARE(store.ids(true), QStringList({U1}));
    QCOMPARE(store.names(false), QStringList({"1;In<[Inp]>"}));
}

void tst_PortAccessor::portIdentity_data()
{
    // The ports: inputs Synth, (none), Keys, (none); outputs Synth, (none).
    // Expected: a direction and the port numbers that carry the name; the one of them with the
    // lowest UUID is the answer. No ports: the null UUID.
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("direction");
    QTest::addColumn<QList<int>>("ports");

    QTest::newRow("input with marker") << "Synth<[Inp]>" << false << QList<int>{1};
    QTest::newRow("output with marker") << "Synth<[Out]>" << true << QList<int>{1};
    // The name is compared with its marker, so the bare device name finds nothing.
    QTest::newRow("without marker") << "Synth" << false << QList<int>{};
    QTest::newRow("wrong marker") << "Keys<[Out]>" << false << QList<int>{};
    // The other way round, the number is not part of the name, so a whole entry text finds nothing
    // either.
    QTest::newRow("whole entry text") << "1;Synth<[Inp]>" << false << QList<int>{};
    // Inputs 2 and 4 and output 2 have no name. The inputs are searched first, so the answer is
    // whichever of the two inputs has the lower UUID.
    QTest::newRow("empty name: first in key order, inputs first")
        << "" << false << QList<int>{2, 4};
    QTest::newRow("case differs") << "synth<[Inp]>" << false << QList<int>{};
}

void tst_PortAccessor::portIdentity()
{
    QFETCH(QString, name);
    QFETCH(bool, direction);
    QFETCH(QList<int>, ports);

    PortStore store;
    AccessorPtr accessor = openFake({"Synth", "", "Keys", ""}, {"Synth", ""});
    // Wraps the living accessor's maps so that idOf can look up a UUID by port number.
    RunResult maps{{accessor->plugs(false), accessor->plugs(true)}};
    QUuid expected;
    for (const int port : ports) {
        // Keeps the lowest UUID among the listed ports, which is the one a walk in key order meets
        // first. The UUIDs are random, so this cannot stand in the table.
        const QUuid id = maps.idOf(direction, port);
        if (expected.isNull() || id < expected)
            expected = id;
    }
    // Asked with both flags and expecting the same answer: the flag does not limit the search.
    // "Synth<[Out]>" is found with false as well as with true.
    QCOMPARE(accessor->portIdentity(name, false), expected);
    QCOMPARE(accessor->portIdentity(name, true), expected);
}

void tst_PortAccessor::portNameAndPlugs()
{
    PortStore store;
    AccessorPtr accessor = openFake({"In A", "In B"}, {"Out A"});
    QCOMPARE(accessor->numberOfPlugs(false), 2);
    QCOMPARE(accessor->numberOfPlugs(true), 1);
    QCOMPARE(accessor->plugs(true).first(), QStringLiteral("1;Out A<[Out]>"));
    QVERIFY(accessor->plugs(false).values().contains("2;In B<[Inp]>"));

    // There is one output only, so the first key is its UUID.
    const QUuid out = accessor->plugs(true).firstKey();
    // The result is the whole entry text with number and marker, not the bare name that
    // portIdentity takes.
    QCOMPARE(accessor->portName(out), QStringLiteral("1;Out A<[Out]>"));
    for (auto it = accessor->plugs(false).begin(); it != accessor->plugs(false).end(); ++it)
        QCOMPARE(accessor->portName(it.key()), it.value());
    // This constant was given to no port. An unknown UUID and the null UUID both yield the
    // placeholder text instead of an empty one.
    QCOMPARE(accessor->portName(QUuid(U1)), QStringLiteral("<unknown port name>"));
    QCOMPARE(accessor->portName(QUuid()), QStringLiteral("<unknown port name>"));
}

void tst_PortAccessor::storedLists_data()
{
    // The stored input lists before the run (device "A" on port 1); the identity that port 1
    // should get ("new": none of the stored ones); how many pairs Release appends.
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("appended");

    const QString a = QStringLiteral("1;A<[Inp]>");
    QTest::newRow("stored pair") << QStringList{a} << QStringList{U1} << U1 << 0;
    QTest::newRow("first pair decides") << QStringList{a, a} << QStringList{U1, U2} << U1 << 0;
    QTest::newRow("unparsable id") << QStringList{a} << QStringList{"garbage"} << "new" << 1;
    QTest::newRow("null id") << QStringList{a}
                             << QStringList{"{00000000-0000-0000-0000-000000000000}"} << "new" << 1;
    QTest::newRow("unparsable id, later pair")
        << QStringList{a, "2;B<[Inp]>", a} << QStringList{"garbage", U3, U2} << U2 << 0;
    QTest::newRow("ids list ends before the name")
        << QStringList{"2;B<[Inp]>", a} << QStringList{U3} << "new" << 1;
    QTest::newRow("no ids at all") << QStringList{a} << QStringList{} << "new" << 1;
    QTest::newRow("lists of one empty element") << QStringList{""} << QStringList{""} << "new" << 1;
    QTest::newRow("ids list longer") << QStringList{a} << QStringList{U1, U2} << U1 << 0;
    // Another text form of the same UUID is the same pair: nothing to add, nothing written.
    QTest::newRow("upper case id") << QStringList{a} << QStringList{U4.toUpper()} << U4 << 0;
    QTest::newRow("id without braces") << QStringList{a} << QStringList{U1.mid(1, 36)} << U1 << 0;
    QTest::newRow("other port number") << QStringList{"2;A<[Inp]>"} << QStringList{U1} << U1 << 1;
    QTest::newRow("one identity under two other numbers")
        << QStringList{"2;A<[Inp]>", "3;A<[Inp]>"} << QStringList{U1, U1} << U1 << 1;
    QTest::newRow("two identities under other numbers")
        << QStringList{"2;A<[Inp]>", "3;A<[Inp]>"} << QStringList{U1, U2} << "new" << 1;
    QTest::newRow("other port number, unparsable id")
        << QStringList{"2;A<[Inp]>"} << QStringList{"garbage"} << "new" << 1;
    QTest::newRow("other number, other name")
        << QStringList{"2;AB<[Inp]>"} << QStringList{U1} << "new" << 1;
    QTest::newRow("other direction") << QStringList{"1;A<[Out]>"} << QStringList{U1} << "new" << 1;
}

void tst_PortAccessor::storedLists()
{
    QFETCH(QStringList, names);
    QFETCH(QStringList, ids);
    QFETCH(QString, expected);
    QFETCH(int, appended);

    PortStore store;
    store.write(false, names, ids);
    const RunResult first = runOnce({"A"});
    const QUuid id = first.idOf(false, 1);
    QVERIFY(!id.isNull());
    // "garbage" parses to the null UUID, which the check above has already excluded, so the
    // comparison holds for unparsable elements too.
    if (expected == "new") {
        for (const QString& stored : ids)
            QVERIFY(QUuid(stored) != id);
    } else {
        QCOMPARE(id, QUuid(expected));
    }

    // Older elements stay as they were; new pairs come at the ends.
    QStringList storedNames = store.names(false);
    QStringList storedIds = store.ids(false);
    QCOMPARE(storedNames.mid(0, names.size()), names);
    QCOMPARE(storedIds.mid(0, ids.size()), ids);
    // Each list is measured against its own old length, since some rows start with lists of
    // unequal length.
    QCOMPARE(storedNames.size(), names.size() + appended);
    QCOMPARE(storedIds.size(), ids.size() + appended);
    if (appended) {
        // Whatever form the older element had, the appended pair has the port's current text and
        // the UUID in toString form.
        QCOMPARE(storedNames.last(), QStringLiteral("1;A<[Inp]>"));
        QCOMPARE(storedIds.last(), id.toString());
    }

    // And from then on the port keeps that identity and nothing more is stored.
    const RunResult second = runOnce({"A"});
    QCOMPARE(second.idOf(false, 1), id);
    QCOMPARE(store.names(false), storedNames);
    QCOMPARE(store.ids(false), storedIds);
}

// If unparsable ids were taken as null UUIDs, all three ports would share one key and the map
// would shrink to one entry. Each must get its own new identity, which makes six stored pairs:
// three old and three appended.
void tst_PortAccessor::unparsableIdsForSeveralPorts()
{
    PortStore store;
    store.write(false, {"1;A<[Inp]>", "2;B<[Inp]>", "3;C<[Inp]>"}, {"x", "", "{nope}"});
    const RunResult first = runOnce({"A", "B", "C"});
    QCOMPARE(first.maps[0].size(), 3);
    QVERIFY(!first.maps[0].contains(QUuid()));
    QCOMPARE(store.names(false).size(), 6);

    // The unusable pairs still come first in the lists; the run has to pass over them and find the
    // appended ones.
    const RunResult second = runOnce({"A", "B", "C"});
    QCOMPARE(second.maps[0], first.maps[0]);
    QCOMPARE(store.names(false).size(), 6);
}

void tst_PortAccessor::releasesOfTwoAccessorsOnOneStore()
{
    PortStore store;
    {
        // Each stores its new identity as it makes it, and neither loses the other's.
        AccessorPtr mine = openFake({"A"});
        AccessorPtr theirs = openFake({"B"});
        const QUuid a = mine->plugs(false).firstKey();
        const QUuid b = theirs->plugs(false).firstKey();
        QCOMPARE(store.names(false), QStringList({"1;A<[Inp]>", "1;B<[Inp]>"}));
        theirs.reset();
        mine.reset();
        QCOMPARE(store.names(false), QStringList({"1;A<[Inp]>", "1;B<[Inp]>"}));
        QCOMPARE(store.ids(false), QStringList({a.toString(), b.toString()}));
    }
    {
        // The same new port in both, the second made while the first still runs: the second
        // finds the identity the first stored and takes it.
        AccessorPtr mine = openFake({}, {"S"});
        AccessorPtr theirs = openFake({}, {"S"});
        const QUuid first = mine->plugs(true).firstKey();
        QCOMPARE(theirs->plugs(true).firstKey(), first);
        theirs.reset();
        mine.reset();
        QCOMPARE(store.names(true), QStringList({"1;S<[Out]>"}));
        QCOMPARE(runOnce({}, {"S"}).idOf(true, 1), first);
        QCOMPARE(store.ids(true).size(), 1);
    }
}

void tst_PortAccessor::uuidGeneratorFails()
{
    PortStore store;
    tq3::faults::reset();
    // Every CoCreateGuid call fails from the first one on, and still the three ports need distinct
    // UUIDs that are not null.
    tq3::faults::failFrom(tq3::faults::Call::CoCreateGuid, 1);
    const RunResult first = runOnce({"A", "B", "C"});
    // Switched off before the checks, because a failing QCOMPARE leaves the function at once and
    // would leave the fault active for later tests. The next run then shows that these identities
    // were stored like others.
    tq3::faults::reset();
    QCOMPARE(first.maps[0].size(), 3);
    QVERIFY(!first.maps[0].contains(QUuid()));
    QCOMPARE(runOnce({"A", "B", "C"}).maps[0], first.maps[0]);
}

void tst_PortAccessor::sharedStoreIsWrittenWhenWritable()
{
    PortStore store;
    const RunResult run = runOnce({"A"});
    QCOMPARE(store.ids(false, PortStore::Shared), QStringList({run.idOf(false, 1).toString()}));
    // While the shared store takes the pairs, the user's own store must not even come into being.
    QVERIFY(!store.exists(PortStore::Own));
}

void tst_PortAccessor::ownStoreTakesOverWhenSharedIsUnwritable()
{
    PortStore store;
    store.makeSharedUnwritable();
    const RunResult first = runOnce({"A"}, {"B"});
    QCOMPARE(store.names(false, PortStore::Own), QStringList({"1;A<[Inp]>"}));
    QCOMPARE(store.ids(true, PortStore::Own), QStringList({first.idOf(true, 1).toString()}));

    // The identities are now only in the own store, so equal maps show that it is read as well as
    // written.
    const RunResult second = runOnce({"A"}, {"B"});
    QCOMPARE(second.maps[0], first.maps[0]);
    QCOMPARE(second.maps[1], first.maps[1]);
    QCOMPARE(store.names(false, PortStore::Own).size(), 1);
}

void tst_PortAccessor::ownStoreIsReadBeforeShared()
{
    // Shared: A -> U1, B -> U3. Own: A -> U2. The own pair wins for A; B, which the own
    // store lacks, is still found in the shared one.
    PortStore store;
    store.write(false, {"1;A<[Inp]>", "2;B<[Inp]>"}, {U1, U3}, PortStore::Shared);
    store.write(false, {"1;A<[Inp]>"}, {U2}, PortStore::Own);
    const RunResult run = runOnce({"A", "B", "C"});
    QCOMPARE(run.idOf(false, 1), QUuid(U2));
    QCOMPARE(run.idOf(false, 2), QUuid(U3));
    // C is in neither store, so its UUID is not known beforehand. New pairs are appended in
    // ascending UUID order, and the small map below puts U2 and this one in that order for the
    // comparison.
    const QUuid c = run.idOf(false, 3);

    // The shared store is writable here, so it learns the pairs that it lacked; the own store
    // stays as it was.
    QCOMPARE(store.ids(false, PortStore::Shared),
             QStringList({U1, U3}) + idTexts(TSystemMIDIMap{{QUuid(U2), ""}, {c, ""}}));
    QCOMPARE(store.ids(false, PortStore::Own), QStringList({U2}));
}

void tst_PortAccessor::readOnlySharedStoreWithContent()
{
    PortStore store;
    store.write(false, {"1;A<[Inp]>"}, {U1}, PortStore::Shared);
    // Opened only to learn the file's path, and closed again before the permissions change.
    std::unique_ptr<QSettings> shared = store.settings(PortStore::Shared);
    const QString file = shared->fileName();
    const QString folder = QFileInfo(file).absolutePath();
    shared.reset();
    // PortStore makes its folders writable again when it goes.
    QFile::setPermissions(file, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    // The folder has to be locked too: a read-only file could still be replaced by another one of
    // the same name in a writable folder.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
    // Some users, such as root, are not held back by permissions. The shared store would then be
    // written after all and the expectations below would not apply.
    if (QFile(file).open(QIODevice::ReadWrite))
        QSKIP("permissions do not bind this user");

    // The own store takes what the shared one would have taken.
    const RunResult first = runOnce({"A", "B"});
    QCOMPARE(first.idOf(false, 1), QUuid(U1));
    // Both pairs go to the own store, also that of A, which the shared one holds already.
    QCOMPARE(store.ids(false, PortStore::Own), idTexts(first.maps[0]));
    QCOMPARE(store.names(false, PortStore::Shared), QStringList({"1;A<[Inp]>"}));
    QCOMPARE(runOnce({"A", "B"}).maps[0], first.maps[0]);
    QCOMPARE(store.ids(false, PortStore::Own).size(), 2);
}

QTEST_GUILESS_MAIN(tst_PortAccessor)
#include "tst_portaccessor.moc"

void tst_PortAccessor::refreshKeepsThisRunsIdentities()
{
    PortStore store;
    // The plain pointer is kept for init and setDevices, which are called on the fake itself;
    // accessor owns the object, so the pointer is of no use after its reset.
    auto* fake = new FakePortAccessor({"A", "B"}, {"A"});
    AccessorPtr accessor(fake);
    fake->init();
    // A reference to the living map, not a copy: the checks after each refresh see the new
    // contents through it.
    const TSystemMIDIMap& inputs = accessor->plugs(false);
    const RunResult first{{inputs, accessor->plugs(true)}};
    // Noted before the first refresh, since the entries of the map change with it.
    const QUuid a = first.idOf(false, 1);
    const QUuid b = first.idOf(false, 2);

    // A leaves and B moves up to number 1: B keeps the identity it got in this run, although
    // none is stored yet; the output is untouched.
    fake->setDevices({"B"}, {"A"});
    QVERIFY(accessor->refresh());
    QCOMPARE(inputs.size(), 1);
    QCOMPARE(inputs.value(b), QStringLiteral("1;B<[Inp]>"));
    QCOMPARE(accessor->plugs(true), first.maps[1]);
    QCOMPARE(accessor->portIdentity("B<[Inp]>", false), b);
    // A is no longer present, so its name finds nothing, although its identity is remembered for
    // its return.
    QCOMPARE(accessor->portIdentity("A<[Inp]>", false), QUuid());

    // A comes back, and C is new.
    fake->setDevices({"A", "B", "C"}, {"A"});
    QVERIFY(accessor->refresh());
    QCOMPARE(inputs.value(a), QStringLiteral("1;A<[Inp]>"));
    QCOMPARE(inputs.value(b), QStringLiteral("2;B<[Inp]>"));
    const QUuid c = RunResult{{inputs, {}}}.idOf(false, 3);
    QVERIFY(!c.isNull() && c != a && c != b);
    // Releasing writes the pairs and ends the life of both inputs and fake; neither may be used
    // from here on.
    accessor.reset();

    // Every pair of the run is stored, also those of ports that had left; the next run finds B
    // under either of its texts.
    QStringList names = store.names(false);
    names.sort();
    QCOMPARE(names, QStringList({"1;A<[Inp]>", "1;B<[Inp]>", "2;B<[Inp]>", "3;C<[Inp]>"}));
    QCOMPARE(store.ids(true).size(), 1);
    QCOMPARE(runOnce({"B"}).idOf(false, 1), b);
    // B is found under "2;B<[Inp]>". C, stored only under number 3, is recognised by name and gets
    // a further pair for number 1.
    QCOMPARE(runOnce({"C", "B"}).idOf(false, 2), b);
    QCOMPARE(store.names(false).size(), 5); // 1;C joined C's identity
}

void tst_PortAccessor::refreshWithoutChange()
{
    PortStore store;
    // Stores the identities first, so that the accessor under test starts from known pairs.
    runOnce({"A"}, {"A"});
    auto* fake = new FakePortAccessor({"A"}, {"A"});
    AccessorPtr accessor(fake);
    fake->init();
    // Copies, because plugs returns a reference that would show the state after the refresh.
    const TSystemMIDIMap before[2] = {accessor->plugs(false), accessor->plugs(true)};
    QVERIFY(!accessor->refresh());
    QCOMPARE(accessor->plugs(false), before[0]);
    QCOMPARE(accessor->plugs(true), before[1]);
    // Losing all devices counts as a change and empties both maps, but the stored pairs must
    // outlast it.
    fake->setDevices({}, {});
    QVERIFY(accessor->refresh());
    QCOMPARE(accessor->numberOfPlugs(false), 0);
    QCOMPARE(accessor->numberOfPlugs(true), 0);
    accessor.reset();
    QCOMPARE(store.names(false).size(), 1);
    QCOMPARE(store.names(true).size(), 1);
}
