#pragma once

#include "TreeItem.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QSqlQuery;

// The `files` table: every file and folder that is in step with the
// service, as it was at its last synchronisation.
class FilesAccess : public QObject
{
    Q_OBJECT

public:
    explicit FilesAccess(QObject *parent = nullptr);

    void insertTreeItem(const TreeItem &item);
    void RemoveTreeItem(const QString &path, bool isFolder);
    bool IsTreeItemExists(const QString &sha1);
    bool getTreeItem(const QString &path, TreeItem &item);
    bool getTreeItem(const QString &sha1, QString &path);
    QList<TreeItem> getFolderTreeItems(const QString &folder);
    // The same rows in the same order, handed over one at a time instead of as one list.
    void visitFolderTreeItems(const QString &folder, const std::function<void(const TreeItem &)> &visit);
    // How many rows lie below the folder, counted by the database without reading them.
    qint64 countFolderTreeItems(const QString &folder);
    QList<TreeItem> getTreeItemByHash(const QString &sha1);
    qint64 getLastRevision();
    bool isFolder(const QString &path);
    QStringList getFolderFiles(const QString &folder);
    QList<TreeItem> getTreeItemByRevision(qint64 revision);

private:
    // The LIKE pattern of everything below a folder, "_" and "%" escaped.
    static QString folderPattern(const QString &folder);
    struct Columns { int path, sha1, size, mtime, isFolder, revision; };
    static Columns columnsOf(const QSqlQuery &query);
    static void fillItem(const QSqlQuery &query, const Columns &columns, TreeItem &item);
    static QList<TreeItem> readItems(QSqlQuery &query);
    static void visitItems(QSqlQuery &query, const std::function<void(const TreeItem &)> &visit);
};
