/*
 * Opens folders by descriptor, one path component at a time, so later work happens in the exact
 * folder that was checked. open() starts at "/" and goes through child() for each component.
 * child() calls openChild(), which refuses links except in folders only root or the effective user
 * can change. It may make a missing folder, and it rejects any folder owned by anyone but root,
 * the effective user or the invoking user. walk() resolves a link's target with the same rules and
 * a shared link counter. openFile() and replaceFile() then act on names inside the held descriptor
 * only.
 */
#include "OpenedFolder.h"

#include "InvokingUser.h"

#include <QFile>
#include <QRandomGenerator>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool trustedOwner(uid_t uid)
{
    // Root, the effective user and the invoking user are the only owners accepted for a folder
    // that is opened.
    return uid == 0 || uid == geteuid() || uid == InvokingUser::uid();
}

// The limit is counted across one child() call, including links found inside link targets.
constexpr int kMaxLinks = 16;

// A link is followed only in a folder that nobody but root or this
// process's own user can change, so that no other user's link is ever
// followed (for root acting for a user, neither is that user's).
bool linksFollowed(int folder)
{
    struct stat st;
    // The folder must also have neither group nor other write bits set.
    return ::fstat(folder, &st) == 0 && (st.st_uid == 0 || st.st_uid == geteuid())
        && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int openChild(int parent, const QByteArray &name, bool create, mode_t mode, uid_t owner, int *links);

// The folder at the path, from "/" when absolute, else from the folder;
// -1 with errno.
int walk(int start, const QByteArray &path, int *links)
{
    // A duplicate is used so that closing fd after each step never closes the caller's descriptor.
    int fd = path.startsWith('/') ? ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : ::fcntl(start, F_DUPFD_CLOEXEC, 0);
    for (const QByteArray &name : path.split('/')) {
        if (fd < 0)
            return -1;
        // Empty names from "//" or a trailing "/" and "." names are skipped.
        if (name.isEmpty() || name == ".")
            continue;
        // openChild refuses "..", so it is opened directly here, without the owner check.
        const int next = name == ".." ? ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                      : openChild(fd, name, false, 0, static_cast<uid_t>(-1), links);
        // errno is carried over close() so the caller sees why the step failed.
        const int error = errno;
        ::close(fd);
        fd = next;
        errno = error;
    }
    return fd;
}

// The sub-folder of the opened folder, made when asked; -1 with errno.
int openChild(int parent, const QByteArray &name, bool create, mode_t mode, uid_t owner, int *links)
{
    if (name.isEmpty() || name == "." || name == ".." || name.contains('/')) {
        errno = EINVAL;
        return -1;
    }
    bool made = false;
    int fd = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat entry;
    // With O_NOFOLLOW a link makes openat fail with ELOOP, or ENOTDIR under O_DIRECTORY, and
    // fstatat confirms it is one.
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)
        && ::fstatat(parent, name.constData(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode)) {
        char target[4096];
        // A target of 4096 bytes or more may be cut short, so it counts as a failure like a
        // refused link.
        const ssize_t length = linksFollowed(parent) && ++*links <= kMaxLinks
            ? ::readlinkat(parent, name.constData(), target, sizeof target)
            : -1;
        if (length <= 0 || length >= static_cast<ssize_t>(sizeof target)) {
            errno = ELOOP;
            return -1;
        }
        // The target is resolved from the link's folder, so a relative target such as "../x" is
        // taken from there.
        fd = walk(parent, QByteArray(target, length), links);
    }
    if (fd < 0 && errno == ENOENT && create) {
        // Made owner-only first, so the folder is never wider than that before fchmod gives it the
        // requested mode.
        if (::mkdirat(parent, name.constData(), 0700) != 0 && errno != EEXIST)
            return -1;
        made = true;
        fd = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0)
        return -1;
    struct stat st;
    // The owner is checked on the final folder, whether it was reached directly or through a link.
    if (::fstat(fd, &st) != 0 || !trustedOwner(st.st_uid)) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    if (made && (::fchmod(fd, mode) != 0 || (owner != static_cast<uid_t>(-1) && ::fchown(fd, owner, static_cast<gid_t>(-1)) != 0))) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace

OpenedFolder::~OpenedFolder()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

OpenedFolder::OpenedFolder(OpenedFolder &&other) noexcept
    : m_fd(other.m_fd)
    , m_path(std::move(other.m_path))
{
    // Only one object may close the descriptor, so the source is left invalid.
    other.m_fd = -1;
}

OpenedFolder &OpenedFolder::operator=(OpenedFolder &&other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        m_path = std::move(other.m_path);
        other.m_fd = -1;
    }
    return *this;
}

OpenedFolder OpenedFolder::open(const QString &path, bool create, mode_t mode, uid_t owner)
{
    // Relative paths are refused with EINVAL because the walk always begins at "/".
    if (!path.startsWith(QLatin1Char('/'))) {
        errno = EINVAL;
        return {};
    }
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {};
    OpenedFolder folder(fd, QStringLiteral("/"));
    for (const QString &name : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        // Move assignment closes the parent's descriptor as soon as the child's is held.
        folder = folder.child(name, create, mode, owner);
        if (!folder.isValid())
            return {};
    }
    // The caller's spelling of the path is kept, slashes included.
    folder.m_path = path;
    return folder;
}

OpenedFolder OpenedFolder::child(const QString &name, bool create, mode_t mode, uid_t owner) const
{
    if (m_fd < 0) {
        errno = EBADF;
        return {};
    }
    int links = 0;
    const int fd = openChild(m_fd, QFile::encodeName(name), create, mode, owner, &links);
    if (fd < 0)
        return {};
    // Joins without doubling the slash: "/" and "etc" give "/etc", and "/etc" and "x" give
    // "/etc/x".
    return OpenedFolder(fd, m_path.endsWith(QLatin1Char('/')) ? m_path + name : m_path + QLatin1Char('/') + name);
}

int OpenedFolder::openFile(const QString &name, int flags, mode_t mode) const
{
    const QByteArray bytes = QFile::encodeName(name);
    if (m_fd < 0 || bytes.isEmpty() || bytes.contains('/')) {
        errno = EINVAL;
        return -1;
    }
    // Never blocking: a FIFO planted under the name would wait for a writer.
    return ::openat(m_fd, bytes.constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
}

bool OpenedFolder::replaceFile(const QString &name, const QByteArray &bytes, mode_t mode, uid_t owner) const
{
    const QByteArray target = QFile::encodeName(name);
    // For "cfg" this is ".cfg.<random hex>.new", hidden and unlikely to clash.
    const QByteArray temporary =
        '.' + target + '.' + QByteArray::number(QRandomGenerator::global()->generate64(), 16) + ".new";
    // O_EXCL refuses a name that already exists, so the temporary file is always a new one.
    const int fd = openFile(QFile::decodeName(temporary), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    bool ok = true;
    // Repeats short writes and EINTR; a write of 0 bytes counts as failure.
    for (qsizetype done = 0; ok && done < bytes.size();) {
        const ssize_t written = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        ok = written > 0;
        done += written > 0 ? written : 0;
    }
    // Mode, owner and fsync all come before the rename, so the name only ever shows the complete
    // file.
    ok = ok && ::fchmod(fd, mode) == 0
        && (owner == static_cast<uid_t>(-1) || ::fchown(fd, owner, static_cast<gid_t>(-1)) == 0) && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (ok && ::renameat(m_fd, temporary.constData(), m_fd, target.constData()) == 0)
        return true;
    // The rename's errno applies when writing succeeded; otherwise the one saved before close()
    // applies.
    const int failure = ok ? errno : error;
    ::unlinkat(m_fd, temporary.constData(), 0);
    errno = failure;
    return false;
}
