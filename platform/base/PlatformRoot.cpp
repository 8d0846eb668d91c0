#include "PlatformRoot.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace {

void makeOwnerOnlyFolder(const QString &folder)
{
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

} // namespace

QString PlatformRoot::path()
{
    QString root = qEnvironmentVariable(kEnvironmentVariable);
    if (root.isEmpty())
        root = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/kelvo-platform");
    root = QDir::cleanPath(QDir(root).absolutePath());
    if (!QFileInfo::exists(root))
        makeOwnerOnlyFolder(root);
    return root;
}

QString PlatformRoot::subfolder(const QString &relative)
{
    const QString folder = path() + QLatin1Char('/') + relative;
    if (!QFileInfo::exists(folder))
        makeOwnerOnlyFolder(folder);
    return folder;
}
