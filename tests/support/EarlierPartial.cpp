/*
 * Removes any old file at the path, creates its folder, and writes the bytes through PartialFile
 * as a fresh partial.
 */
#include "EarlierPartial.h"

#include "PartialFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

bool EarlierPartial::leave(const QString &path, const QByteArray &bytes)
{
    QFile::remove(path);
    QDir().mkpath(QFileInfo(path).absolutePath());
    PartialFile partial;
    return partial.open(path) && partial.size() == 0 && partial.append(bytes);
}
