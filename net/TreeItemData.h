#pragma once

#include <QAtomicInt>
#include <QString>
#include <QtGlobal>

// The payload that copies of one TreeItem share until one of them changes.
struct TreeItemData
{
    QAtomicInt ref;
    // Empty rather than null texts, so a default item reads like a stored one.
    QString path = QStringLiteral("");
    QString sha1 = QStringLiteral("");
    qint64 size = 0;
    qint64 mtime = 0;
    qint64 revision = 0;
    bool isDeleted = false;
    bool isFolder = false;
};
