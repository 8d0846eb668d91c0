#pragma once

#include <QString>

// The last-modification time of a file or folder in whole seconds since
// 1970 (UTC), read straight from the file system: a scan of a large tree
// asks for it once per entry, and going through a local-time date object
// costs more than the file-system call itself.
namespace FileModificationTime {

// Follows symbolic links, as a file-information query does; 0 when the
// entry cannot be read.
qint64 seconds(const QString &path);

} // namespace FileModificationTime
