/*
 * Reads a path's modification time in seconds through stat, giving 0 when stat fails.
 */
#include "FileModificationTime.h"

#include <QFile>

#include <sys/stat.h>

qint64 FileModificationTime::seconds(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return qint64(info.st_mtim.tv_sec);
}
