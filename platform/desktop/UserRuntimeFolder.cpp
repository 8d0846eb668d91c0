#include "UserRuntimeFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace UserRuntimeFolder {

bool isPrivateFolder(const QString &path)
{
    struct stat info;
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

QString path()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime) && isPrivateFolder(runtime))
        return QDir::cleanPath(runtime);

    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty())
        return QString();
    const QString own = data + QStringLiteral("/kelvo/run");
    if (!QFileInfo(own).isDir()) {
        QDir().mkpath(data + QStringLiteral("/kelvo"));
        ::mkdir(QFile::encodeName(own).constData(), 0700);
    }
    return isPrivateFolder(own) ? own : QString();
}

} // namespace UserRuntimeFolder
