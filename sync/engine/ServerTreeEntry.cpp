/*
 * Packs a TreeItem into a compact entry and unpacks it again. The constructor keeps the path and,
 * when the SHA-1 is exactly 40 lower-case hex digits, its 20 bytes. Any other SHA-1 text is
 * appended to the path in m_text. path and sha1 split m_text at m_pathLength, and item rebuilds
 * the TreeItem from the pieces.
 */
#include "ServerTreeEntry.h"

namespace {

// Only lower-case digits count, so upper-case hex stays as text and sha1 returns it unchanged.
int lowerHexValue(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    return -1;
}

} // namespace

ServerTreeEntry::ServerTreeEntry(const TreeItem &item)
    : m_text(item.path())
    , m_pathLength(qint32(m_text.size()))
    , m_isFolder(item.isFolder())
    , m_isDeleted(item.isDeleted())
    , m_size(item.size())
    , m_mtime(item.mtime())
    , m_revision(item.revision())
{
    const QString sha1 = item.sha1();
    // Kept apart from an empty SHA-1, since neither stores any text.
    m_nullSha1 = sha1.isNull();
    m_packed = sha1.size() == 2 * qsizetype(m_digest.size());
    for (size_t i = 0; m_packed && i < m_digest.size(); ++i) {
        const int high = lowerHexValue(sha1.at(qsizetype(2 * i)));
        const int low = lowerHexValue(sha1.at(qsizetype(2 * i + 1)));
        // The first bad digit ends packing. The byte written for it is never read.
        m_packed = high >= 0 && low >= 0;
        m_digest[i] = uchar(high << 4 | low);
    }
    if (!m_packed)
        m_text += sha1;
}

QString ServerTreeEntry::path() const
{
    return m_text.size() == m_pathLength ? m_text : m_text.left(m_pathLength);
}

QString ServerTreeEntry::sha1() const
{
    if (m_nullSha1)
        return QString();
    if (!m_packed)
        return m_text.mid(m_pathLength);
    static const char digits[] = "0123456789abcdef";
    QString text(2 * qsizetype(m_digest.size()), Qt::Uninitialized);
    QChar *out = text.data();
    for (const uchar byte : m_digest) {
        *out++ = QLatin1Char(digits[byte >> 4]);
        *out++ = QLatin1Char(digits[byte & 0xf]);
    }
    return text;
}

QString ServerTreeEntry::lowerSha1() const
{
    return m_packed ? sha1() : sha1().toLower();
}

TreeItem ServerTreeEntry::item() const
{
    TreeItem item;
    item.setPath(path());
    item.setSha1(sha1());
    item.setSize(m_size);
    item.setMtime(m_mtime);
    item.setRevision(m_revision);
    item.setIsFolder(m_isFolder);
    item.setIsDeleted(m_isDeleted);
    return item;
}
