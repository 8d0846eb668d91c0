#include "PlatformRoot.h"

#include "OpenedFolder.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace {

// Made one component at a time without following links, each new one
// given its mode on its descriptor.
void makeOwnerOnlyFolder(const QString &folder)
{
    OpenedFolder::open(folder, true, 0700);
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
