/*
 * Checks that TreeItem behaves as a value with a shared payload. Copies share the payload until
 * one of them is changed, the change detaches only that copy, and shareCount() follows the number
 * of holders through copying, assignment and destruction. sample() gives a fully set item,
 * describe() flattens its seven fields into one string so a single comparison catches a change to
 * any of them, and changes() supplies one setter per field for the data-driven test. The tests
 * also check that equality depends on content rather than on path, size or folder flag, and that
 * the count stays right when many threads copy and drop the same item at once.
 */
#include <QThread>
#include <QtTest>

#include "TreeItem.h"

#include <functional>
#include <vector>

// The item is copied everywhere and across threads: copies must stay
// independent once changed, and the shared payload must be counted right.
class tst_TreeItem : public QObject
{
    Q_OBJECT

private slots:
    void defaultItem();
    void changingACopyLeavesTheOthers_data();
    void changingACopyLeavesTheOthers();
    void equalityComparesContentOnly_data();
    void equalityComparesContentOnly();
    void assignment_data();
    void assignment();
    void copiesDroppedInManyThreads();
};

namespace {

TreeItem sample()
{
    TreeItem item;
    item.setPath(QStringLiteral("/docs/a.txt"));
    item.setSha1(QStringLiteral("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
    item.setSize(10);
    item.setMtime(20);
    item.setRevision(30);
    item.setIsFolder(false);
    item.setIsDeleted(false);
    return item;
}

// Joins all seven fields with '|', so two descriptions match only if every field matches.
QString describe(const TreeItem &item)
{
    return QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
        .arg(item.path(), item.sha1())
        .arg(item.size())
        .arg(item.mtime())
        .arg(item.revision())
        .arg(item.isFolder())
        .arg(item.isDeleted());
}

using Change = std::function<void(TreeItem &)>;

// One change per field, each to a value sample() does not use, in the same order as the row names
// in changingACopyLeavesTheOthers_data.
const std::vector<Change> &changes()
{
    static const std::vector<Change> list = {
        [](TreeItem &i) { i.setPath(QStringLiteral("/other")); },
        [](TreeItem &i) { i.setSha1(QStringLiteral("ffff")); },
        [](TreeItem &i) { i.setSize(99); },
        [](TreeItem &i) { i.setMtime(99); },
        [](TreeItem &i) { i.setRevision(99); },
        [](TreeItem &i) { i.setIsFolder(true); },
        [](TreeItem &i) { i.setIsDeleted(true); },
    };
    return list;
}

} // namespace

// A default item has empty but non-null strings, zeros and false flags, and it is the only holder
// of its payload.
void tst_TreeItem::defaultItem()
{
    const TreeItem item;
    QVERIFY(!item.path().isNull());
    QVERIFY(item.path().isEmpty());
    QVERIFY(!item.sha1().isNull());
    QVERIFY(item.sha1().isEmpty());
    QCOMPARE(item.size(), 0);
    QCOMPARE(item.mtime(), 0);
    QCOMPARE(item.revision(), 0);
    QVERIFY(!item.isFolder());
    QVERIFY(!item.isDeleted());
    QCOMPARE(item.shareCount(), 1);
}

void tst_TreeItem::changingACopyLeavesTheOthers_data()
{
    QTest::addColumn<int>("change");
    const char *names[] = {"path", "sha1", "size", "mtime", "revision", "is folder", "is deleted"};
    for (int i = 0; i < int(changes().size()); ++i)
        QTest::newRow(names[i]) << i;
}

// Three holders share one payload. Changing one field through changed must give that item its own
// payload and leave the other two holding the old one, with a count of 2.
void tst_TreeItem::changingACopyLeavesTheOthers()
{
    QFETCH(int, change);
    const TreeItem original = sample();
    const QString before = describe(original);
    TreeItem changed = original;
    const TreeItem bystander = original;
    QCOMPARE(original.shareCount(), 3);

    changes()[size_t(change)](changed);

    QVERIFY(describe(changed) != before);
    QCOMPARE(describe(original), before);
    QCOMPARE(describe(bystander), before);
    QVERIFY(!changed.sharesPayloadWith(original));
    QCOMPARE(changed.shareCount(), 1);
    QCOMPARE(original.shareCount(), 2);
}

// Each row pairs two paths and checksums with whether the items are equal. When paths are set, the
// two items also get different sizes and folder flags, so equality must rest on the checksum
// alone, compared without regard to letter case.
void tst_TreeItem::equalityComparesContentOnly_data()
{
    QTest::addColumn<QString>("pathA");
    QTest::addColumn<QString>("sha1A");
    QTest::addColumn<QString>("pathB");
    QTest::addColumn<QString>("sha1B");
    QTest::addColumn<bool>("equal");

    const QString lower = QStringLiteral("da39a3ee5e6b4b0d3255bfef95601890afd80709");
    const QString upper = lower.toUpper();
    QTest::newRow("same content, other place") << "/a" << lower << "/b/c" << lower << true;
    QTest::newRow("letter case differs") << "/a" << lower << "/a" << upper << true;
    QTest::newRow("same path, other content") << "/a" << lower << "/a" << QStringLiteral("0000") << false;
    QTest::newRow("two default items") << QString() << QString() << QString() << QString() << true;
}

void tst_TreeItem::equalityComparesContentOnly()
{
    QFETCH(QString, pathA);
    QFETCH(QString, sha1A);
    QFETCH(QString, pathB);
    QFETCH(QString, sha1B);
    QFETCH(bool, equal);

    TreeItem a;
    TreeItem b;
    // A null path marks the row of two default items, which are compared untouched.
    if (!pathA.isNull()) {
        a.setPath(pathA);
        a.setSha1(sha1A);
        a.setSize(1);
        b.setPath(pathB);
        b.setSha1(sha1B);
        b.setSize(2);
        b.setIsFolder(true);
    }
    // Checked both ways round, so the comparison must be symmetric.
    QCOMPARE(a == b, equal);
    QCOMPARE(b == a, equal);
}

// Rows cover self-assignment with and without other holders, assignment from an item already
// sharing the payload, and assignment of a different item to a sole or a shared holder; each row
// checks the count afterwards.
void tst_TreeItem::assignment_data()
{
    QTest::addColumn<int>("scenario");
    QTest::newRow("itself, only holder") << 0;
    QTest::newRow("itself, shared payload") << 1;
    QTest::newRow("from an item sharing the payload") << 2;
    QTest::newRow("another item to the only holder") << 3;
    QTest::newRow("another item to a shared holder") << 4;
}

void tst_TreeItem::assignment()
{
    QFETCH(int, scenario);
    TreeItem target = sample();
    const QString before = describe(target);
    switch (scenario) {
    case 0: {
        // Assigning an item to itself through a reference must not release the payload it keeps,
        // so the count stays 1 and the content stays unchanged.
        TreeItem &self = target;
        target = self;
        QCOMPARE(target.shareCount(), 1);
        QCOMPARE(describe(target), before);
        break;
    }
    case 1: {
        const TreeItem copy = target;
        TreeItem &self = target;
        target = self;
        QCOMPARE(target.shareCount(), 2);
        QVERIFY(target.sharesPayloadWith(copy));
        break;
    }
    case 2: {
        const TreeItem copy = target;
        // With the same payload on both sides, the count must stay at 2, neither growing nor
        // shrinking.
        target = copy;
        QCOMPARE(target.shareCount(), 2);
        QVERIFY(target.sharesPayloadWith(copy));
        break;
    }
    case 3: {
        TreeItem other;
        other.setPath(QStringLiteral("/other"));
        target = other;
        QCOMPARE(other.shareCount(), 2);
        QVERIFY(target.sharesPayloadWith(other));
        QCOMPARE(target.path(), QStringLiteral("/other"));
        break;
    }
    case 4: {
        // Once target moves to other's payload, keeper must hold the old payload alone, with its
        // content unchanged.
        const TreeItem keeper = target;
        TreeItem other;
        target = other;
        QCOMPARE(keeper.shareCount(), 1);
        QCOMPARE(describe(keeper), before);
        QCOMPARE(other.shareCount(), 2);
        break;
    }
    }
}

// Four threads each copy and copy-construct the same item 20000 times, changing every other second
// copy. When all of them have finished, the count must be back to 1 and the original's size must
// still be 10.
void tst_TreeItem::copiesDroppedInManyThreads()
{
    const TreeItem shared = sample();
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    QList<QThread *> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.append(QThread::create([&shared] {
            for (int i = 0; i < kRounds; ++i) {
                TreeItem copy = shared;
                TreeItem second(copy);
                if (i % 2)
                    second.setSize(i);
            }
        }));
        threads.last()->start();
    }
    for (QThread *thread : threads) {
        QVERIFY(thread->wait(30000));
        delete thread;
    }
    QCOMPARE(shared.shareCount(), 1);
    QCOMPARE(shared.size(), 10);
}

QTEST_GUILESS_MAIN(tst_TreeItem)
#include "tst_TreeItem.moc"
