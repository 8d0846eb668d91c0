/*
 * Joins names onto the resource prefix and probes one known icon to detect registration.
 */
#include "ResourceTree.h"

#include <QFileInfo>

QString ResourceTree::path(const QString &relative)
{
    return QLatin1String(kPrefix) + relative;
}

bool ResourceTree::isRegistered()
{
    return QFileInfo(path(QStringLiteral("icons/icon_48x48.png"))).isFile();
}
