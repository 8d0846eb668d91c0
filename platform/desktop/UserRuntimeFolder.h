#pragma once

#include <QString>

// The folder for the user's sockets and locks: one that no other user can
// enter, so nothing placed there can be reached or planted by them.
namespace UserRuntimeFolder {

// A 0700 folder of ours beside the user's database, below the user's data
// folder. The session's XDG_RUNTIME_DIR is not consulted: a copy started
// with it and one started without must meet at the same lock, and copies
// that share a database always share this folder.
QString location();

// location(), made when missing; empty when it is not a private folder of
// the user's own.
QString path();

// True when the path is a folder (not a link) owned by the effective user
// that neither group nor others may enter.
bool isPrivateFolder(const QString &path);

// True when a plain connect to the socket at the path succeeds; the kernel
// accepts into the backlog, so a listener busy in a modal dialog counts too.
bool someoneListens(const QString &path);

// Clears the way for a socket of ours at the path: true when nothing is
// there or a socket of the effective user that nobody listens on was
// removed; anything else (another user's socket, a listened one, any other
// kind of entry) is left alone and answers false.
bool clearStaleSocket(const QString &path);

} // namespace UserRuntimeFolder
