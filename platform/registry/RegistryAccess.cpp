/*
 * Decides whether the caller may use a registry key. It gathers the access entries that apply to
 * the key at a path within a hive: the key's own entries and those inherited from the keys above
 * it. AccessControl weighs these against the caller's identities, and the result is compared with
 * the rights asked for, after generic rights are mapped to key rights. Deleting a tree repeats
 * that check for every key below.
 */
#include "RegistryAccess.h"

#include <vector>

namespace {

using Key = RegistryHive::Key;

constexpr REGSAM kSpecificRights = KEY_ALL_ACCESS | MAXIMUM_ALLOWED;

// The entries that apply to the key at the path: its own and the ones the
// keys above hand down.
QList<AccessControl::Entry> effectiveEntries(Key *root, const QStringList &path)
{
    // chain holds the root, then one key per path name; it stays null from the first missing name
    // on.
    std::vector<Key *> chain{root};
    Key *key = root;
    for (const QString &name : path) {
        key = key ? key->child(name) : nullptr;
        chain.push_back(key);
    }
    QList<AccessControl::Entry> entries;
    for (size_t i = 0; i < chain.size(); ++i) {
        if (!chain[i])
            continue;
        // With path {A, B} the chain is root, A, B. B's own entries count unless they are
        // inherit-only. A's container-inheritable entries count even with no-propagate, since A is
        // the direct parent (i + 2 == 3). The root's entries count only without no-propagate.
        const bool own = i + 1 == chain.size();
        for (const AccessControl::Entry &e : chain[i]->aces) {
            if (own) {
                if (!(e.inheritance & INHERIT_ONLY_ACE))
                    entries.append(e);
            } else if ((e.inheritance & CONTAINER_INHERIT_ACE)
                       && (!(e.inheritance & NO_PROPAGATE_INHERIT_ACE) || i + 2 == chain.size())) {
                entries.append(e);
            }
        }
    }
    return entries;
}

REGSAM mapGeneric(REGSAM desired)
{
    REGSAM mapped = desired & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | RegistryAccess::kViewFlags);
    if (desired & GENERIC_ALL)
        mapped |= KEY_ALL_ACCESS;
    if (desired & (GENERIC_READ | GENERIC_EXECUTE))
        mapped |= KEY_READ;
    if (desired & GENERIC_WRITE)
        mapped |= KEY_WRITE;
    return mapped;
}

} // namespace

bool RegistryAccess::check(Key *root, const QStringList &path, REGSAM desired, REGSAM *granted)
{
    const REGSAM allowed =
        AccessControl::grantedAccess(effectiveEntries(root, path), AccessControl::callerSids()) & KEY_ALL_ACCESS;
    const REGSAM wanted = mapGeneric(desired);
    if (wanted & MAXIMUM_ALLOWED) {
        *granted = allowed;
        return true;
    }
    // Bits outside the key rights are ignored rather than refused, and the grant is limited to key
    // rights.
    if ((wanted & kSpecificRights & ~allowed) != 0)
        return false;
    *granted = wanted & KEY_ALL_ACCESS;
    return true;
}

bool RegistryAccess::mayDeleteTree(Key *root, const QStringList &path, Key *key)
{
    REGSAM granted = 0;
    if (!check(root, path, DELETE, &granted))
        return false;
    // Walks depth-first; the first key without DELETE ends the walk with false.
    for (const auto &subkey : key->subkeys) {
        if (!mayDeleteTree(root, path + QStringList{subkey->name}, subkey.get()))
            return false;
    }
    return true;
}
