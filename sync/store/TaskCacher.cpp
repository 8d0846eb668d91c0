/*
 * Reads, writes and deletes the `tasks` row for one SHA-1, each through a kept prepared statement,
 * and logs failures instead of reporting them.
 */
#include "TaskCacher.h"

#include "DataAccess.h"
#include "PreparedStatement.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

TaskCacher::TaskCacher(QObject *parent) : QObject(parent)
{
    // The result is unused; the call makes the shared DataAccess exist before any statement is
    // taken from it.
    DataAccess::instance();
}

qint64 TaskCacher::getCacheTaskId(const QString &sha1)
{
    PreparedStatement statement(QStringLiteral("SELECT sha1, taskid FROM tasks WHERE sha1 = :sha1"));
    QSqlQuery &query = statement.query();
    query.bindValue(QStringLiteral(":sha1"), sha1);
    if (!query.exec()) {
        qDebug().noquote() << "Query error: TaskCacher::getCacheTaskId" << query.lastError().text();
        // A failed query and a missing row both give 0, so callers cannot tell them apart.
        return 0;
    }
    // The task id is the row id, so the scan yields the smallest id first.
    if (!query.next())
        return 0;
    // The column is found by name, so the selected sha1 column does not shift the index.
    return query.value(query.record().indexOf(QStringLiteral("taskid"))).toLongLong();
}

void TaskCacher::setCacheTaskId(const QString &sha1, qint64 taskId)
{
    // INSERT OR REPLACE overwrites instead of failing when a unique key in the table already holds
    // the row.
    PreparedStatement statement(QStringLiteral("INSERT OR REPLACE INTO tasks (sha1, taskid) VALUES (:sha1, :taskid)"));
    QSqlQuery &query = statement.query();
    query.bindValue(QStringLiteral(":sha1"), sha1);
    query.bindValue(QStringLiteral(":taskid"), taskId);
    if (!query.exec())
        qDebug().noquote() << "Query Error: TaskCacher::setCacheTaskId" << query.lastError().text();
}

void TaskCacher::removeCache(const QString &sha1)
{
    PreparedStatement statement(QStringLiteral("DELETE FROM tasks WHERE  sha1 = :sha1"));
    QSqlQuery &query = statement.query();
    query.bindValue(QStringLiteral(":sha1"), sha1);
    if (!query.exec())
        qDebug().noquote() << "Delete error: TaskCacher::removeCache";
}
