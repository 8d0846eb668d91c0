/*
 * Injects a lost write into an SQLite database file through triggers. Every INSERT, UPDATE and
 * DELETE on the four listed tables first logs a line and bumps a shared counter, and the write
 * whose number equals the target is skipped silently. install drops any earlier set, then creates
 * the counter table, the log table and twelve triggers. operations and operation read the counter
 * and the log back, and remove drops all of it. Each call opens its own uniquely named connection
 * and closes it before returning.
 */
#include "DatabaseFaults.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <functional>

namespace {

struct CountedTable {
    const char *name;
    const char *key;
};

// The key column puts the touched row in each log line, read from NEW for insert and update and
// from OLD for delete.
const CountedTable kTables[] = {
    {"files", "filePath"},
    {"tasks", "sha1"},
    {"filestate", "filepath"},
    {"preferences", "name"},
};

const char *const kOperations[] = {"INSERT", "UPDATE", "DELETE"};

const QString kCounter = QStringLiteral("kelvo_fault_counter");
const QString kLog = QStringLiteral("kelvo_fault_log");

QString triggerName(const char *table, const char *operation)
{
    return QStringLiteral("kelvo_fault_%1_%2").arg(QLatin1String(table), QString::fromLatin1(operation).toLower());
}

// Runs the work on a connection of its own, so a test thread never shares
// one with another; the text of the first error, or empty.
QString withDatabase(const QString &databaseFile, const std::function<QString(QSqlDatabase &)> &work)
{
    // A fresh UUID name keeps calls from different threads from colliding in Qt's registry of
    // named connections.
    const QString name = QStringLiteral("kelvo-faults-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QString error;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(databaseFile);
        // The busy timeout makes a call wait up to 5000 ms on a locked database instead of failing
        // at once.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READWRITE;QSQLITE_BUSY_TIMEOUT=5000"));
        if (!db.open())
            error = QStringLiteral("cannot open %1: %2").arg(databaseFile, db.lastError().text());
        else
            error = work(db);
        // The QSqlDatabase handle goes out of scope with this block before removeDatabase, as Qt
        // wants no live handle when a connection is removed.
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return error;
}

QString run(QSqlDatabase &db, const QStringList &statements)
{
    QSqlQuery query(db);
    for (const QString &statement : statements) {
        // Stops at the first failing statement; earlier ones stay applied, as no transaction wraps
        // them.
        if (!query.exec(statement))
            return QStringLiteral("%1: %2").arg(statement, query.lastError().text());
    }
    return {};
}

// Uses IF EXISTS so it works whether or not a set was installed; install runs it first to replace
// an earlier set.
QStringList removal()
{
    QStringList statements;
    for (const CountedTable &table : kTables) {
        for (const char *operation : kOperations)
            statements << QStringLiteral("DROP TRIGGER IF EXISTS %1").arg(triggerName(table.name, operation));
    }
    statements << QStringLiteral("DROP TABLE IF EXISTS %1").arg(kCounter)
               << QStringLiteral("DROP TABLE IF EXISTS %1").arg(kLog);
    return statements;
}

} // namespace

QStringList DatabaseFaults::tables()
{
    QStringList names;
    for (const CountedTable &table : kTables)
        names << QLatin1String(table.name);
    return names;
}

QString DatabaseFaults::install(const QString &databaseFile, int failAt)
{
    return withDatabase(databaseFile, [failAt](QSqlDatabase &db) {
        QStringList statements = removal();
        // next counts writes from 0 and target is failAt, so failAt 0 skips the very first write
        // and a negative failAt never matches.
        statements << QStringLiteral("CREATE TABLE %1 (next INTEGER NOT NULL, target INTEGER NOT NULL)").arg(kCounter)
                   << QStringLiteral("INSERT INTO %1 (next, target) VALUES (0, %2)").arg(kCounter).arg(failAt)
                   << QStringLiteral("CREATE TABLE %1 (n INTEGER PRIMARY KEY, operation TEXT)").arg(kLog);
        for (const CountedTable &table : kTables) {
            for (const char *operation : kOperations) {
                // Example: for DELETE on files the log text becomes "DELETE files " followed by
                // OLD.filePath.
                const QString row = QLatin1String(qstrcmp(operation, "DELETE") == 0 ? "OLD." : "NEW.")
                                  + QLatin1String(table.key);
                // IGNORE skips the one row yet keeps the count and reports success to
                // the client, a lost write it cannot see; ABORT would roll the count
                // back with the statement, so every later operation would fail too.
                statements << QStringLiteral("CREATE TRIGGER %1 BEFORE %2 ON %3 BEGIN "
                                             "INSERT INTO %4 (n, operation) SELECT next, '%2 %3 ' || %5 FROM %6; "
                                             "UPDATE %6 SET next = next + 1; "
                                             "SELECT RAISE(IGNORE) FROM %6 WHERE next - 1 = target; "
                                             "END")
                                  .arg(triggerName(table.name, operation), QLatin1String(operation),
                                       QLatin1String(table.name), kLog, row, kCounter);
            }
        }
        // Runs the removal, both tables and all twelve triggers in order; the text of the first
        // failure is returned and the rest are not run.
        return run(db, statements);
    });
}

int DatabaseFaults::operations(const QString &databaseFile)
{
    int count = -1;
    withDatabase(databaseFile, [&count](QSqlDatabase &db) {
        QSqlQuery query(db);
        // Stays -1 when the counter table is missing or unreadable; otherwise it is the number of
        // writes seen, the skipped one included.
        if (query.exec(QStringLiteral("SELECT next FROM %1").arg(kCounter)) && query.next())
            count = query.value(0).toInt();
        return QString();
    });
    return count;
}

QString DatabaseFaults::operation(const QString &databaseFile, int n)
{
    QString text;
    withDatabase(databaseFile, [&text, n](QSqlDatabase &db) {
        QSqlQuery query(db);
        // Log rows are numbered by the counter's value when the write came, starting at 0; an n
        // with no row gives an empty string.
        query.prepare(QStringLiteral("SELECT operation FROM %1 WHERE n = :n").arg(kLog));
        query.bindValue(QStringLiteral(":n"), n);
        if (query.exec() && query.next())
            text = query.value(0).toString();
        return QString();
    });
    return text;
}

QString DatabaseFaults::remove(const QString &databaseFile)
{
    return withDatabase(databaseFile, [](QSqlDatabase &db) { return run(db, removal()); });
}
