/*
 * Fills a FileIdentity from stat(), following links, and compares two identities with or without
 * the change time.
 */
#include "FileIdentity.h"

#include <QFile>

#include <sys/stat.h>

FileIdentity FileIdentity::of(const QString &path)
{
    FileIdentity identity;
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return identity;
    identity.device = quint64(info.st_dev);
    identity.inode = quint64(info.st_ino);
    identity.size = qint64(info.st_size);
    // For example, 5 s and 20 ns give 5,000,000,020.
    identity.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    identity.changedNs = qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return identity;
}

bool FileIdentity::sameContentAs(const FileIdentity &other) const
{
    // An invalid identity never matches, not even another invalid one.
    return isValid() && device == other.device && inode == other.inode && size == other.size
        && modifiedNs == other.modifiedNs;
}

bool FileIdentity::operator==(const FileIdentity &other) const
{
    return sameContentAs(other) && changedNs == other.changedNs;
}
