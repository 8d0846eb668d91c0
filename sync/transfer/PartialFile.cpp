#include "PartialFile.h"

#include "PartialRecords.h"
#include "RegularFile.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Non-blocking, so a FIFO put at the name cannot hold the open; the descriptor's own type then decides.
constexpr int kOpenFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

bool makeBlocking(int fd)
{
    const int status = ::fcntl(fd, F_GETFL);
    return status >= 0 && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0;
}

// What the descriptor is, with what tells a plain file of the user's with one name.
struct Opened
{
    PartialRecords::Identity identity;
    bool plainFileOfOurs = false;
};

bool describe(int fd, Opened &opened)
{
    struct statx info;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
        return false;
    opened.identity.device = (quint64(info.stx_dev_major) << 32) | info.stx_dev_minor;
    opened.identity.inode = info.stx_ino;
    opened.identity.bornNs =
        (info.stx_mask & STATX_BTIME) ? qint64(info.stx_btime.tv_sec) * 1000000000 + info.stx_btime.tv_nsec : 0;
    opened.plainFileOfOurs = S_ISREG(info.stx_mode) && info.stx_nlink == 1 && info.stx_uid == ::geteuid();
    return true;
}

} // namespace

PartialFile::~PartialFile()
{
    close();
}

void PartialFile::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool PartialFile::open(const QString &path)
{
    close();
    switch (RegularFile::kindOf(path)) {
    case RegularFile::Kind::Missing:
        break;
    case RegularFile::Kind::Regular:
        if (resume(path))
            return true;
        qDebug().noquote() << "PartialFile::open not the partial this engine made, removed:" << path;
        remove(path);
        break;
    case RegularFile::Kind::Folder:
        if (!moveFolderAside(path))
            return false;
        break;
    case RegularFile::Kind::Link:
    case RegularFile::Kind::Other:
        qDebug().noquote() << "PartialFile::open not a file, removed:" << path;
        remove(path);
        break;
    }
    return create(path);
}

bool PartialFile::resume(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), kOpenFlags);
    if (fd < 0)
        return false;
    Opened opened;
    // A second name would let the download write into a file elsewhere; another owner's, or another file
    // than the one made here, is a file someone else put here.
    if (!describe(fd, opened) || !opened.plainFileOfOurs || !PartialRecords::isRemembered(path, opened.identity)
        || !makeBlocking(fd)) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

bool PartialFile::create(const QString &path)
{
    // Made here and nowhere else: whatever appears at the name meanwhile makes the open fail.
    const int fd = ::open(QFile::encodeName(path).constData(), kOpenFlags | O_CREAT | O_EXCL, 0666);
    if (fd < 0)
        return false;
    Opened opened;
    if (!describe(fd, opened) || !opened.plainFileOfOurs || !makeBlocking(fd)) {
        ::close(fd);
        return false;
    }
    PartialRecords::remember(path, opened.identity);
    m_fd = fd;
    return true;
}

bool PartialFile::moveFolderAside(const QString &path)
{
    // Renamed within the cache folder, where nothing sweeps a folder away.
    QString aside = path + QStringLiteral(" moved aside");
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n)
        aside = path + QStringLiteral(" moved aside (%1)").arg(n);
    if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) != 0) {
        qDebug().noquote() << "PartialFile::open a folder stands at the partial's name and cannot be moved:" << path;
        return false;
    }
    qDebug().noquote() << "PartialFile::open a folder stood at the partial's name; moved with what it holds to"
                       << aside;
    return true;
}

qint64 PartialFile::size() const
{
    struct stat info;
    if (m_fd < 0 || ::fstat(m_fd, &info) != 0)
        return -1;
    return qint64(info.st_size);
}

qint64 PartialFile::modifiedSeconds() const
{
    struct stat info;
    if (m_fd < 0 || ::fstat(m_fd, &info) != 0)
        return 0;
    return qint64(info.st_mtim.tv_sec);
}

bool PartialFile::readAt(qint64 offset, char *buffer, qint64 length) const
{
    qint64 done = 0;
    while (done < length) {
        const ssize_t n = ::pread(m_fd, buffer + done, size_t(length - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool PartialFile::append(const QByteArray &bytes, bool *noSpace)
{
    if (noSpace)
        *noSpace = false;
    if (m_fd < 0)
        return false;
    qint64 written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(m_fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (noSpace)
                *noSpace = n < 0 && (errno == ENOSPC || errno == EDQUOT);
            return false;
        }
        written += n;
    }
    return true;
}

bool PartialFile::truncate(qint64 length)
{
    return m_fd >= 0 && ::ftruncate(m_fd, off_t(length)) == 0;
}

void PartialFile::remove(const QString &path)
{
    // unlink takes the name away: a link goes, never the file it names.
    ::unlink(QFile::encodeName(path).constData());
    PartialRecords::forget(path);
}

void PartialFile::forget(const QString &path)
{
    PartialRecords::forget(path);
}
