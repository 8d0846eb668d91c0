#pragma once

#include <QString>

// The folder for the user's sockets and locks: one that no other user can
// enter, so nothing placed there can be reached or planted by them.
namespace UserRuntimeFolder {

// $XDG_RUNTIME_DIR when it is a real folder of the user's own with no access
// for others, else a 0700 folder of ours below the user's data folder; empty
// when neither can be had.
QString path();

// True when the path is a folder (not a link) owned by the effective user
// that neither group nor others may enter.
bool isPrivateFolder(const QString &path);

} // namespace UserRuntimeFolder
