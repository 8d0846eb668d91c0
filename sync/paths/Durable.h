#pragma once

#include <QString>

// What the worker places and records must outlive a power cut, not only a
// crash: a row that vouches for a file whose bytes or name never reached
// the disk would later read as the user's own removal or edit, and be sent
// to the service as such.
class Durable
{
public:
    // The file's bytes are on the disk (its name is its folder's business).
    static bool syncData(const QString &path);
    // The entries of the folder that holds the path are on the disk.
    static bool syncFolderOf(const QString &path);
    // Makes the folder and any missing ones above it, each new name synced into its parent.
    static bool makePath(const QString &folder);

    Durable() = delete;
};
