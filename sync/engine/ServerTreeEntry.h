#pragma once

#include "TreeItem.h"

#include <QString>
#include <QtGlobal>

#include <array>

// One item of the server tree as the monitor keeps it for the whole run: a
// SHA-1 written as 40 lower-case hex digits is held as its 20 bytes, any other
// text as it came, so the item it gives back is the one it was made from.
class ServerTreeEntry
{
public:
    ServerTreeEntry() = default;
    explicit ServerTreeEntry(const TreeItem &item);

    TreeItem item() const;
    // The SHA-1 text in lower case.
    QString lowerSha1() const;
    qint64 revision() const { return m_revision; }
    bool isFolder() const { return m_isFolder; }
    bool isDeleted() const { return m_isDeleted; }
    void setIsDeleted(bool deleted) { m_isDeleted = deleted; }

private:
    QString path() const;
    QString sha1() const;

    // The path, followed by the SHA-1 text where the digest's bytes cannot say it;
    // a path alone shares its text with the item's and with the tree's key.
    QString m_text;
    std::array<uchar, 20> m_digest{};
    qint32 m_pathLength = 0;
    bool m_isFolder = false;
    bool m_isDeleted = false;
    bool m_packed = false;
    bool m_nullSha1 = false;
    qint64 m_size = 0;
    qint64 m_mtime = 0;
    qint64 m_revision = 0;
};
