/*
 * Tests two small tables in the shared database. FileStateCacher keeps a set of marked paths in
 * filestate, and TaskCacher maps a SHA-1 hash to a task id in tasks. Marking is driven by short
 * step scripts and checked against the stored rows. The task checks cover one hash per id, hash
 * keys that ignore case, and replacing ids.
 */
#include "DataAccess.h"
#include "FileStateCacher.h"
#include "TaskCacher.h"

#include <QSqlQuery>
#include <QTest>

namespace {

// Returns the first column of each result row as text, or a single marker entry if the statement
// fails.
QStringList rows(const QString &statement)
{
    QSqlQuery query(DataAccess::instance()->database());
    QStringList values;
    if (!query.exec(statement))
        return {QStringLiteral("<query failed>")};
    while (query.next())
        values << query.value(0).toString();
    return values;
}

QStringList marks()
{
    return rows(QStringLiteral("SELECT filepath FROM filestate ORDER BY filepath COLLATE BINARY"));
}

} // namespace

class tst_StateTables : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void marking_data();
    void marking();
    void emptyListLeavesNoTransactionOpen();
    void taskIds();
};

void tst_StateTables::init()
{
    QSqlQuery query(DataAccess::instance()->database());
    QVERIFY(query.exec(QStringLiteral("DELETE FROM filestate")));
    QVERIFY(query.exec(QStringLiteral("DELETE FROM tasks")));
}

// Each step is "list P1,P2,...", "one P", "remove P" or "clear".
void tst_StateTables::marking_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("marked");
    // A repeat in another case keeps one row with the later spelling. Removal ignores case and
    // touches only the exact path, not the paths below it.
    QTest::newRow("list with a repeat") << QStringList{"list /a,/b,/a"} << QStringList{"/a", "/b"};
    QTest::newRow("repeat in other case keeps one") << QStringList{"list /a,/A"} << QStringList{"/A"};
    QTest::newRow("empty list") << QStringList{"list "} << QStringList();
    QTest::newRow("remove in other case") << QStringList{"one /A", "remove /a"} << QStringList();
    QTest::newRow("remove leaves others") << QStringList{"list /a,/a/b", "remove /a"} << QStringList{"/a/b"};
    QTest::newRow("clear") << QStringList{"list /x,/y", "clear"} << QStringList();
    QTest::newRow("clear when empty") << QStringList{"clear"} << QStringList();
}

void tst_StateTables::marking()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, marked);
    FileStateCacher cacher;
    for (const QString &step : std::as_const(steps)) {
        // Each step splits at its first space into a verb and an argument. Any verb other than
        // list, one or remove clears the table. SkipEmptyParts turns 'list ' into an empty list.
        const QString verb = step.section(QLatin1Char(' '), 0, 0);
        const QString argument = step.section(QLatin1Char(' '), 1);
        if (verb == QLatin1String("list"))
            cacher.insert(argument.split(QLatin1Char(','), Qt::SkipEmptyParts));
        else if (verb == QLatin1String("one"))
            cacher.insert(argument);
        else if (verb == QLatin1String("remove"))
            cacher.remove(argument);
        else
            cacher.clear();
    }
    QCOMPARE(marks(), marked);
}

void tst_StateTables::emptyListLeavesNoTransactionOpen()
{
    FileStateCacher cacher;
    // Inserting an empty list must return cleanly, so the single-path insert after it still
    // commits.
    cacher.insert(QStringList());
    cacher.insert(QStringList{QStringLiteral("/a")});
    // A transaction left open would make this one fail.
    QVERIFY(DataAccess::instance()->database().transaction());
    QVERIFY(DataAccess::instance()->database().rollback());
    QCOMPARE(marks(), QStringList{"/a"});
}

// An id belongs to at most one hash, so giving 42 to a second hash drops the first row. For one
// hash, a later id replaces an earlier one, 9,000,000,000 included. Lookup and removal ignore the
// case of the hash, and an unknown hash reads as 0.
void tst_StateTables::taskIds()
{
    TaskCacher tasks;
    const QString sha1 = QStringLiteral("a9993e364706816aba3e25717850c26c9cd0d89d");
    const QString other = QStringLiteral("0000000000000000000000000000000000000001");
    QCOMPARE(tasks.getCacheTaskId(sha1), 0);

    tasks.setCacheTaskId(other, 42);
    tasks.setCacheTaskId(sha1, 42);
    QCOMPARE(rows(QStringLiteral("SELECT sha1 FROM tasks")), QStringList{sha1});
    QCOMPARE(tasks.getCacheTaskId(other), 0);

    tasks.setCacheTaskId(sha1, 9'000'000'000LL);
    tasks.setCacheTaskId(sha1, 7);
    QCOMPARE(tasks.getCacheTaskId(sha1), 7);
    QCOMPARE(tasks.getCacheTaskId(sha1.toUpper()), 7);

    tasks.setCacheTaskId(other, 3);
    tasks.removeCache(sha1.toUpper());
    QCOMPARE(tasks.getCacheTaskId(sha1), 0);
    QCOMPARE(rows(QStringLiteral("SELECT taskid FROM tasks")), QStringList{"3"});
}

QTEST_GUILESS_MAIN(tst_StateTables)
#include "tst_StateTables.moc"
