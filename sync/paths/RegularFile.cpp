/*
 * Classifies a path with lstat and opens only regular files. The path is opened with O_NOFOLLOW
 * and O_NONBLOCK, the descriptor's own type is checked with fstat, and blocking mode is restored.
 * The descriptor then passes to the QFile, which closes it.
 */
#include "RegularFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

RegularFile::Kind RegularFile::kindOf(const QString &path)
{
    struct stat info;
    // Any lstat failure, not only an absent path, reads as Missing.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return Kind::Missing;
    if (S_ISREG(info.st_mode))
        return Kind::Regular;
    if (S_ISDIR(info.st_mode))
        return Kind::Folder;
    if (S_ISLNK(info.st_mode))
        return Kind::Link;
    return Kind::Other;
}

bool RegularFile::openForReading(QFile &file, const QString &path)
{
    return openDescriptor(file, path, O_RDONLY, QIODevice::ReadOnly);
}

bool RegularFile::openForWriting(QFile &file, const QString &path, QIODevice::OpenMode mode)
{
    // Without Append or Truncate, writing starts at offset 0 over the existing bytes.
    const int flags = O_WRONLY | O_CREAT | (mode.testFlag(QIODevice::Append) ? O_APPEND : 0)
                      | (mode.testFlag(QIODevice::Truncate) ? O_TRUNC : 0);
    return openDescriptor(file, path, flags, mode);
}

bool RegularFile::openDescriptor(QFile &file, const QString &path, int flags, QIODevice::OpenMode mode)
{
    // Non-blocking, so a FIFO swapped in after a look at the path cannot
    // hold the open; the descriptor's own type then decides.
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return false;
    }
    // On success the QFile owns the descriptor, and every failure path closes it here.
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}
