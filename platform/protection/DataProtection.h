#pragma once

#include <QByteArray>

// User-scope data protection: a blob made by one user can be read back only
// by the same user. The secret is a per-user master key kept below the
// platform root in a file that only its owner can read.
namespace DataProtection {

// Seals the bytes with the current user's key, creating the key on first
// use; false when the key cannot be made or read.
bool protect(const QByteArray &plain, QByteArray *blob);

// Opens a blob made by protect(); false when it is not such a blob, was
// made with another key or was altered.
bool unprotect(const QByteArray &blob, QByteArray *plain);

// True when the bytes carry the blob's fixed opening, so that clear text
// is never taken for a blob.
bool looksProtected(const QByteArray &bytes);

// The current user's key file (it need not exist yet).
QString keyFilePath();

} // namespace DataProtection
