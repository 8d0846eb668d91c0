#include "Durable.h"

#include "RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <fcntl.h>
#include <unistd.h>

bool Durable::syncData(const QString &path)
{
    QFile file;
    return RegularFile::openForReading(file, path) && ::fdatasync(file.handle()) == 0;
}

bool Durable::syncFolderOf(const QString &path)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool Durable::makePath(const QString &folder)
{
    QStringList missing;
    for (QString at = QDir::cleanPath(folder); !QFileInfo::exists(at) && !QFileInfo(at).isSymLink();
         at = QFileInfo(at).absolutePath())
        missing.prepend(at);
    for (const QString &at : std::as_const(missing)) {
        if (!QDir().mkdir(at) && !QFileInfo(at).isDir())
            return false;
        if (!syncFolderOf(at))
            return false;
    }
    return QFileInfo(folder).isDir();
}
