#pragma once

#include "Registry.h"
#include "RegistryHive.h"

#include <QString>

#include <functional>
#include <sys/types.h>

// Where a hive is kept and how it is read and changed: the machine-wide
// hive, or one user's. Every change rewrites the whole file atomically
// under the hive's file lock, so that processes of several users see one
// registry; files are reached without following links. The machine-wide
// hive's file is written by its owner alone (root, where several users
// share it); a machine-wide key whose own access list lets one ordinary
// user write it keeps its values and sub-keys in a file of that user's,
// which everyone may read, so that user writes it and nobody else does.
class HiveFile
{
public:
    static HiveFile machine();
    static HiveFile user(uid_t uid);

    bool isMachine() const { return m_machine; }
    uid_t owner() const { return m_owner; }
    // Empty when the registry's folder cannot be reached.
    QString path() const;

    // Runs the operation on the hive under the lock: shared to read,
    // exclusive to change. A missing file is a fresh hive; a changed hive
    // replaces the file when the operation sets its flag.
    LSTATUS transact(bool write, const std::function<LSTATUS(RegistryHive &, bool *)> &operation) const;

private:
    bool m_machine = true;
    uid_t m_owner = 0;
    QString m_folder;
    QString m_name;
};
