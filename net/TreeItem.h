#pragma once

#include <QMetaType>
#include <QString>
#include <QtGlobal>

struct TreeItemData;

// One file or folder of the synchronised folder: a value whose copies
// share one payload until one of them is changed.
class TreeItem
{
public:
    TreeItem();
    TreeItem(const TreeItem &other);
    TreeItem &operator=(const TreeItem &other);
    ~TreeItem();

    QString path() const;
    QString sha1() const;
    qint64 size() const;
    qint64 mtime() const;
    qint64 revision() const;
    bool isFolder() const;
    bool isDeleted() const;

    void setPath(const QString &path);
    void setSha1(const QString &sha1);
    void setSize(qint64 size);
    void setMtime(qint64 mtime);
    void setRevision(qint64 revision);
    void setIsFolder(bool isFolder);
    void setIsDeleted(bool isDeleted);

    // Same content: the SHA-1 texts match, ignoring letter case.
    bool operator==(const TreeItem &other) const;

    // How many items hold this item's payload.
    int shareCount() const;
    bool sharesPayloadWith(const TreeItem &other) const;

private:
    void detach();

    TreeItemData *d;
};

Q_DECLARE_METATYPE(TreeItem)
