#pragma once

#include <QString>

#include <sys/types.h>

// The user on whose behalf the program runs. A program started through
// sudo or pkexec runs as root for a user who asked for it; that user owns
// the current-user registry hive, is the one the installer names in access
// lists, and is the one a de-elevated start drops to. KELVO_INVOKING_USER
// (a name or a number) overrides that choice for root; a program that is
// not root is always its own invoking user.
namespace InvokingUser {

inline constexpr const char *kEnvironmentVariable = "KELVO_INVOKING_USER";

uid_t uid();
gid_t gid();
QString name();
QString homeFolder();

// The account's name for a user id; empty when the id has no account.
QString nameOf(uid_t uid);
// The user id of a named account; false when there is none.
bool lookUp(const QString &name, uid_t *uid);

} // namespace InvokingUser
