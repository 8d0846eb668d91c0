#pragma once

#include <QString>
#include <QStringList>

// Whether the folders a program keeps its state in are the running user's.
// Root started with another user's home (as `sudo -E` does) would make
// root-owned folders there that the user's own copies can no longer use,
// so a program checks before it makes anything.
namespace FolderOwnership {

// Empty when each folder, or the nearest existing folder above it in which
// it would be made, belongs to the effective user, or is a folder every user
// may make entries of their own in (sticky and writable by all, as /tmp is).
// Otherwise one line for the user: which folder belongs to whom, and what
// to do instead.
QString problem(const QStringList &folders);

} // namespace FolderOwnership
