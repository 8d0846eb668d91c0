/*
 * Keeps one preferences row per partial download, named "partial " plus the partial's file name
 * and holding its identity as "device:inode:bornNs" text; a partial is accepted only when the
 * identity read now matches that text exactly.
 */
#include "PartialRecords.h"

#include "DataAccess.h"
#include "PreparedStatement.h"

#include <QDebug>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

namespace {

// A partial is named after its content in the one cache folder, so its name alone tells it.
QString keyOf(const QString &partialPath)
{
    // The prefix keeps these rows apart from the settings in the same table.
    return QStringLiteral("partial ") + QFileInfo(partialPath).fileName();
}

QString identityText(const PartialRecords::Identity &identity)
{
    // Identity {2049, 131, 0} is written "2049:131:0"; a different birth time alone makes the
    // texts differ.
    return QStringLiteral("%1:%2:%3").arg(identity.device).arg(identity.inode).arg(identity.bornNs);
}

} // namespace

void PartialRecords::remember(const QString &partialPath, const Identity &identity)
{
    // Opens the database and creates its tables before the statement is prepared.
    DataAccess::instance();
    PreparedStatement statement(QStringLiteral("INSERT OR REPLACE INTO preferences(name, value) VALUES (:name, :value)"));
    statement->bindValue(QStringLiteral(":name"), keyOf(partialPath));
    statement->bindValue(QStringLiteral(":value"), identityText(identity));
    if (!statement->exec())
        qDebug().noquote() << "Query Error: PartialRecords::remember" << statement->lastError().text();
}

bool PartialRecords::isRemembered(const QString &partialPath, const Identity &identity)
{
    DataAccess::instance();
    PreparedStatement statement(QStringLiteral("SELECT value FROM preferences WHERE name = :name LIMIT 1"));
    statement->bindValue(QStringLiteral(":name"), keyOf(partialPath));
    if (!statement->exec()) {
        qDebug().noquote() << "Query Error: PartialRecords::isRemembered" << statement->lastError().text();
        return false;
    }
    // A missing row and a query error both read as not remembered.
    return statement->next() && statement->value(0).toString() == identityText(identity);
}

void PartialRecords::forget(const QString &partialPath)
{
    DataAccess::instance();
    PreparedStatement statement(QStringLiteral("DELETE FROM preferences WHERE name = :name"));
    statement->bindValue(QStringLiteral(":name"), keyOf(partialPath));
    if (!statement->exec())
        qDebug().noquote() << "Query Error: PartialRecords::forget" << statement->lastError().text();
}
