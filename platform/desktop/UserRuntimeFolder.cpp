/*
 * Finds or creates the per-user folder for sockets and locks, and answers with it only when lstat
 * shows a real folder owned by the effective user with no group or other permission bits. The
 * socket helpers probe a path by connecting to it, and unlink only a socket of the user's own that
 * nobody answers on.
 */
#include "UserRuntimeFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QStandardPaths>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace UserRuntimeFolder {

bool isPrivateFolder(const QString &path)
{
    struct stat info;
    // lstat, not stat, so a symbolic link at the path is judged as a link and fails the S_ISDIR
    // test.
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

bool someoneListens(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address = {};
    // The address was zero-filled, so a name shorter than sun_path stays terminated; a longer one
    // counts as no listener.
    if (size_t(name.size()) >= sizeof(address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool listening = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    return listening;
}

bool clearStaleSocket(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info;
    if (::lstat(name.constData(), &info) != 0)
        return true;
    if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid() || someoneListens(path))
        return false;
    return ::unlink(name.constData()) == 0;
}

QString location()
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return data.isEmpty() ? QString() : data + QStringLiteral("/kelvo/run");
}

QString path()
{
    const QString own = location();
    if (own.isEmpty())
        return QString();
    if (!QFileInfo(own).isDir()) {
        QDir().mkpath(QFileInfo(own).path());
        ::mkdir(QFile::encodeName(own).constData(), 0700);
    }
    return isPrivateFolder(own) ? own : QString();
}

} // namespace UserRuntimeFolder
