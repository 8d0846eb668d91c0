#pragma once

#include <QString>
#include <QtGlobal>

// What tells that a file is still the one looked at before: its device and
// inode, its size, and its modification and change times to the
// nanosecond. No program can set the change time, so an edit that keeps
// the size and puts the old modification time back still shows.
struct FileIdentity
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;

    // Follows a link, as reading the file does; invalid when nothing is there.
    static FileIdentity of(const QString &path);

    bool isValid() const { return size >= 0; }
    // The same bytes under the same name: everything but the change time,
    // which a second name or a rename moves on.
    bool sameContentAs(const FileIdentity &other) const;
    bool operator==(const FileIdentity &other) const;
};
