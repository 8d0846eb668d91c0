#pragma once

#include <QFile>
#include <QString>

// What lies at a path, looked at without following a link, and the one way
// the engine opens a file it reads: only a regular file, never through a
// link, and never blocking on a FIFO or a device that stands in its place.
class RegularFile
{
public:
    enum class Kind { Missing, Regular, Folder, Link, Other };

    static Kind kindOf(const QString &path);
    // Opens the path for reading only when it is a regular file at the moment of opening.
    static bool openForReading(QFile &file, const QString &path);
    // The same for writing (mode: WriteOnly with Append or Truncate, and Unbuffered as wanted); a missing file is made.
    static bool openForWriting(QFile &file, const QString &path, QIODevice::OpenMode mode);

    RegularFile() = delete;

private:
    static bool openDescriptor(QFile &file, const QString &path, int flags, QIODevice::OpenMode mode);
};
