#pragma once

#include "Registry.h"
#include "RegistryHive.h"

#include <QStringList>

// The access check of the registry's keys: the entries a key has and
// inherits from the keys above it, against the caller's identities.
class RegistryAccess
{
public:
    // The flags choosing a view, which are no rights.
    static constexpr REGSAM kViewFlags = KEY_WOW64_64KEY | KEY_WOW64_32KEY;

    // The rights granted for the request on the key at the path; false
    // when something asked for is not granted. MAXIMUM_ALLOWED grants
    // whatever the entries allow.
    static bool check(RegistryHive::Key *root, const QStringList &path, REGSAM desired, REGSAM *granted);

    // Whether the caller may delete the key at the path and everything
    // below it.
    static bool mayDeleteTree(RegistryHive::Key *root, const QStringList &path, RegistryHive::Key *key);
};
