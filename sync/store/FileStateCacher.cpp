#include "FileStateCacher.h"

#include "DataAccess.h"
#include "PreparedStatement.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

FileStateCacher::FileStateCacher(QObject *parent) : QObject(parent)
{
    DataAccess::instance();
}

void FileStateCacher::insert(const QStringList &paths)
{
    QSqlDatabase db = DataAccess::instance()->database();
    db.transaction();
    // Row by row through the kept statement: a batch of bound values would copy every path of a large batch once more.
    for (const QString &path : paths) {
        if (!insertRow(path))
            break;
    }
    // Rows written before a failing one are kept, so the batch commits either way.
    db.commit();
}

void FileStateCacher::insert(const QString &path)
{
    insertRow(path);
}

bool FileStateCacher::insertRow(const QString &path)
{
    PreparedStatement statement(QStringLiteral("INSERT OR REPLACE INTO filestate (filepath) VALUES (:filepath)"));
    QSqlQuery &query = statement.query();
    query.bindValue(QStringLiteral(":filepath"), path);
    if (query.exec())
        return true;
    qDebug().noquote() << "Query Error: FileStateCacher::insert" << query.lastError().text();
    return false;
}

void FileStateCacher::remove(const QString &path)
{
    PreparedStatement statement(QStringLiteral("DELETE FROM filestate where filepath=:filepath"));
    QSqlQuery &query = statement.query();
    query.bindValue(QStringLiteral(":filepath"), path);
    if (!query.exec())
        qDebug().noquote() << "Delete error: FileStateCacher::remove" << query.lastError().text();
}

void FileStateCacher::clear()
{
    QSqlQuery query(DataAccess::instance()->database());
    if (!query.exec(QStringLiteral("DELETE FROM filestate")))
        qDebug().noquote() << "Delete error: FileStateCacher::clear" << query.lastError().text();
}
