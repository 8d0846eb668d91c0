/*
 * Reads and writes rows of the files table through the calling thread's kept statements, except
 * countFolderTreeItems, which prepares a plain query of its own. Writes replace or delete by exact
 * path, while folder reads and the folder delete use the LIKE pattern from folderPattern. Rows
 * become TreeItems through fillItem, with column positions looked up once per query by columnsOf,
 * and the list readers collect what the visitors hand over.
 */
#include "FilesAccess.h"

#include "DataAccess.h"
#include "PreparedStatement.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

namespace {

// Must be the character each LIKE statement below names in its ESCAPE clause; with any other the
// added backslashes would be matched as part of the path.
const QLatin1Char kEscape('\\');

// The trailing space lets a WHERE clause be appended directly.
const QString kSelectColumns = QStringLiteral("SELECT filePath, size, mtime, revision, sha1, is_folder FROM files ");

// is_folder is stored as the text "true" or "false"; fillItem reads it back with QVariant::toBool,
// which takes "false" as false.
QString folderText(bool isFolder)
{
    return isFolder ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

FilesAccess::FilesAccess(QObject *parent) : QObject(parent)
{
    // Opens the database and creates its tables before any statement is prepared.
    DataAccess::instance();
}

QString FilesAccess::folderPattern(const QString &folder)
{
    // An empty folder stands for the root: the prefix becomes "/" and the pattern "/%".
    QString prefix = folder.isEmpty() ? QStringLiteral("/") : folder;
    // The trailing slash keeps the folder's own row and names that only begin alike, such as
    // "a_bc", out of the match.
    if (!prefix.endsWith(QLatin1Char('/')))
        prefix += QLatin1Char('/');
    QString pattern;
    pattern.reserve(prefix.size() + 8);
    // Each backslash, percent and underscore gets the escape before it so it matches only itself:
    // "a_b" becomes "a\_b/%", which no longer matches "axb/c".
    for (const QChar c : std::as_const(prefix)) {
        if (c == kEscape || c == QLatin1Char('%') || c == QLatin1Char('_'))
            pattern += kEscape;
        pattern += c;
    }
    return pattern + QLatin1Char('%');
}

// QSqlRecord::indexOf ignores case, so "filepath" finds the filePath column; every query passed
// here selects all six columns.
FilesAccess::Columns FilesAccess::columnsOf(const QSqlQuery &query)
{
    const QSqlRecord record = query.record();
    return Columns{record.indexOf(QStringLiteral("filepath")), record.indexOf(QStringLiteral("sha1")),
                   record.indexOf(QStringLiteral("size")),     record.indexOf(QStringLiteral("mtime")),
                   record.indexOf(QStringLiteral("is_folder")), record.indexOf(QStringLiteral("revision"))};
}

// The query must stand on a row, which each caller makes sure of with a successful next().
void FilesAccess::fillItem(const QSqlQuery &query, const Columns &columns, TreeItem &item)
{
    item.setPath(query.value(columns.path).toString());
    item.setSha1(query.value(columns.sha1).toString());
    item.setSize(query.value(columns.size).toLongLong());
    item.setMtime(query.value(columns.mtime).toLongLong());
    item.setIsFolder(query.value(columns.isFolder).toBool());
    item.setRevision(query.value(columns.revision).toLongLong());
}

QList<TreeItem> FilesAccess::readItems(QSqlQuery &query)
{
    QList<TreeItem> items;
    visitItems(query, [&items](const TreeItem &item) { items.append(item); });
    return items;
}

void FilesAccess::visitItems(QSqlQuery &query, const std::function<void(const TreeItem &)> &visit)
{
    // The columns are looked up once: a record per row costs more than the row itself in a large table.
    const Columns columns = columnsOf(query);
    // Each row gets a fresh TreeItem, so no field carries over from the row before.
    while (query.next()) {
        TreeItem item;
        fillItem(query, columns, item);
        visit(item);
    }
}

// INSERT OR REPLACE on the filePath key, which compares without case, so a path differing only in
// letter case replaces the stored row.
void FilesAccess::insertTreeItem(const TreeItem &item)
{
    PreparedStatement statement(QStringLiteral("INSERT OR REPLACE INTO files (filepath, size, mtime, sha1, revision, is_folder) "
                                 "VALUES (:filepath, :size, :mtime, :sha1, :revision,:is_folder)"));
    QSqlQuery &query = statement.query();
    query.bindValue(QStringLiteral(":filepath"), item.path());
    query.bindValue(QStringLiteral(":size"), item.size());
    query.bindValue(QStringLiteral(":mtime"), item.mtime());
    query.bindValue(QStringLiteral(":sha1"), item.sha1());
    query.bindValue(QStringLiteral(":revision"), item.revision());
    query.bindValue(QStringLiteral(":is_folder"), folderText(item.isFolder()));
    if (!query.exec())
        qDebug().noquote() << "Query Error: FilesAccess::insertTreeItem" << query.lastError().text();
}

void FilesAccess::RemoveTreeItem(const QString &path, bool isFolder)
{
    // A folder's descendants go first by pattern; its own row, which the pattern never matches,
    // goes with the exact-path delete below, as a file's does.
    if (isFolder) {
        PreparedStatement below(QStringLiteral("DELETE FROM files WHERE filepath LIKE :filePath ESCAPE '\\'"));
        below->bindValue(QStringLiteral(":filePath"), folderPattern(path));
        if (!below->exec())
            qDebug().noquote() << "Delete error: FilesAccess::RemoveTreeItem FileName: " << path << below->lastError().text();
    }
    PreparedStatement statement(QStringLiteral("DELETE FROM files WHERE filepath = :sfilePath"));
    QSqlQuery &query = statement.query();
    query.bindValue(QStringLiteral(":sfilePath"), path);
    if (!query.exec())
        qDebug().noquote() << "Delete error: FilesAccess::RemoveTreeItem FileName: " << path << query.lastError().text();
}

// True once a single row carries the hash; only the first row is stepped to.
bool FilesAccess::IsTreeItemExists(const QString &sha1)
{
    PreparedStatement statement(kSelectColumns + QStringLiteral("WHERE sha1=:ssha1 ORDER BY filePath DESC"));
    QSqlQuery &query = statement.query();
    query.bindValue(QStringLiteral(":ssha1"), sha1);
    if (!query.exec()) {
        qDebug().noquote() << "Query error: FilesAccess::IsTreeItemExists" << query.lastError().text();
        return false;
    }
    return query.next();
}

// False on a query error and when no row has the path; item is left untouched in both cases.
bool FilesAccess::getTreeItem(const QString &path, TreeItem &item)
{
    PreparedStatement statement(QStringLiteral("SELECT filePath, size, mtime, revision,sha1, is_folder FROM files WHERE filePath = :sfilePath"));
    QSqlQuery &query = statement.query();
    query.bindValue(QStringLiteral(":sfilePath"), path);
    if (!query.exec()) {
        qDebug().noquote() << "Query error: FilesAccess::getTreeItem" << query.lastError().text();
        return false;
    }
    if (!query.next())
        return false;
    fillItem(query, columnsOf(query), item);
    return true;
}

// Only the first row returned is read; if it is a folder the result is false and path stays
// unchanged.
bool FilesAccess::getTreeItem(const QString &sha1, QString &path)
{
    PreparedStatement statement(kSelectColumns + QStringLiteral("WHERE sha1 = :ssha1"));
    QSqlQuery &query = statement.query();
    query.bindValue(QStringLiteral(":ssha1"), sha1);
    if (!query.exec()) {
        qDebug().noquote() << "Query error: FilesAccess::getTreeItem" << query.lastError().text();
        return false;
    }
    if (!query.next())
        return false;
    TreeItem item;
    fillItem(query, columnsOf(query), item);
    if (item.isFolder())
        return false;
    path = item.path();
    return true;
}

QList<TreeItem> FilesAccess::getFolderTreeItems(const QString &folder)
{
    QList<TreeItem> items;
    visitFolderTreeItems(folder, [&items](const TreeItem &item) { items.append(item); });
    return items;
}

void FilesAccess::visitFolderTreeItems(const QString &folder, const std::function<void(const TreeItem &)> &visit)
{
    // Descending order puts every entry ahead of the folder holding it: "/a/b/c" comes before
    // "/a/b".
    PreparedStatement statement(kSelectColumns + QStringLiteral("WHERE filePath LIKE :sfilePath ESCAPE '\\' ORDER BY filePath DESC"));
    QSqlQuery &query = statement.query();
    query.bindValue(QStringLiteral(":sfilePath"), folderPattern(folder));
    if (!query.exec()) {
        qDebug().noquote() << "Query error: FilesAccess::getFolderTreeItems" << query.lastError().text();
        // On error the visitor is never called, which looks the same as an empty folder.
        return;
    }
    visitItems(query, visit);
}

// A failed query or a missing row logs and reports 0, the same as an empty folder.
qint64 FilesAccess::countFolderTreeItems(const QString &folder)
{
    QSqlQuery query(DataAccess::instance()->database());
    query.prepare(QStringLiteral("SELECT COUNT(*) FROM files WHERE filePath LIKE :sfilePath ESCAPE '\\'"));
    query.bindValue(QStringLiteral(":sfilePath"), folderPattern(folder));
    if (!query.exec() || !query.next()) {
        qDebug().noquote() << "Query error: FilesAccess::countFolderTreeItems" << query.lastError().text();
        return 0;
    }
    return query.value(0).toLongLong();
}

QList<TreeItem> FilesAccess::getTreeItemByHash(const QString &sha1)
{
    PreparedStatement statement(kSelectColumns + QStringLiteral("WHERE sha1=:ssha1 ORDER BY filePath DESC"));
    QSqlQuery &query = statement.query();
    query.bindValue(QStringLiteral(":ssha1"), sha1);
    if (!query.exec()) {
        qDebug().noquote() << "Query error: FilesAccess::getTreeItemByHash" << query.lastError().text();
        return {};
    }
    return readItems(query);
}

qint64 FilesAccess::getLastRevision()
{
    PreparedStatement statement(QStringLiteral("SELECT MAX(revision) FROM files"));
    QSqlQuery &query = statement.query();
    if (!query.exec()) {
        qDebug().noquote() << "Query error: FilesAccess::getLastRevision" << query.lastError().text();
        return 0;
    }
    if (!query.next())
        return 0;
    // MAX over an empty table still gives one row holding NULL, which toLongLong turns into 0; the
    // column is named after the expression text.
    return query.value(query.record().indexOf(QStringLiteral("MAX(revision)"))).toLongLong();
}

bool FilesAccess::isFolder(const QString &path)
{
    TreeItem item;
    return getTreeItem(path, item) && item.isFolder();
}

QStringList FilesAccess::getFolderFiles(const QString &folder)
{
    PreparedStatement statement(QStringLiteral("SELECT filePath FROM files WHERE filePath LIKE :sfilePath ESCAPE '\\' ORDER BY filePath DESC"));
    QSqlQuery &query = statement.query();
    query.bindValue(QStringLiteral(":sfilePath"), folderPattern(folder));
    if (!query.exec()) {
        qDebug().noquote() << "Query error: FilesAccess::getFolderFiles" << query.lastError().text();
        return {};
    }
    QStringList paths;
    while (query.next())
        paths << query.value(0).toString();
    return paths;
}

// Strictly greater: given 42, rows at 43 and above come back, not those at 42.
QList<TreeItem> FilesAccess::getTreeItemByRevision(qint64 revision)
{
    PreparedStatement statement(kSelectColumns + QStringLiteral("WHERE revision>:revision ORDER BY filePath DESC"));
    QSqlQuery &query = statement.query();
    query.bindValue(QStringLiteral(":revision"), revision);
    if (!query.exec()) {
        qDebug().noquote() << "Query error: FilesAccess::getTreeItemByRevision" << query.lastError().text();
        return {};
    }
    return readItems(query);
}
