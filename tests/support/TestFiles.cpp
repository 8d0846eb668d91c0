/*
 * Thin file helpers over QFile, with POSIX utimensat for exact timestamps; each one reports
 * failure as false or as an empty result.
 */
#include "TestFiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>

namespace TestFiles {

bool write(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // A short write counts as a failure; Truncate drops any longer content left from an earlier
    // write.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

bool append(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::Append) && file.write(content) == content.size();
}

QByteArray read(const QString &path)
{
    QFile file(path);
    // An unreadable file and an empty file both give an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool setModificationTime(const QString &path, qint64 seconds)
{
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

bool overwriteKeepingTime(const QString &path, const QByteArray &content)
{
    struct stat before;
    const QByteArray name = QFile::encodeName(path);
    if (::stat(name.constData(), &before) != 0)
        return false;
    {
        QFile file(path);
        // The file closes at the end of this block, before the times are restored, so no later
        // flush moves the modification time again; resize cuts off the old tail when the new
        // content is shorter.
        if (!file.open(QIODevice::ReadWrite) || file.write(content) != content.size() || !file.resize(content.size()))
            return false;
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    return ::utimensat(AT_FDCWD, name.constData(), times, 0) == 0;
}

QString sha1Hex(const QByteArray &content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());
}

} // namespace TestFiles
