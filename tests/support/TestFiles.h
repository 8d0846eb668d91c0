#pragma once

#include <QByteArray>
#include <QString>

// Small file helpers that tests of the folder, the watcher and the
// transfers share.
namespace TestFiles {

// Writes (or replaces) the whole file; parent folders are made.
bool write(const QString &path, const QByteArray &content = QByteArray());
bool append(const QString &path, const QByteArray &content);
QByteArray read(const QString &path);
// Sets access and modification time to whole seconds since 1970 (UTC).
bool setModificationTime(const QString &path, qint64 seconds);
// Rewrites the file in place and puts its modification time back to the
// nanosecond, as an edit within one tick of the clock would leave it.
bool overwriteKeepingTime(const QString &path, const QByteArray &content);
// Lower-case hexadecimal SHA-1, the form every side of a sync uses.
QString sha1Hex(const QByteArray &content);

} // namespace TestFiles
