/*
 * Implements the Win32 registry calls on hive files. A handle is a RegistryKeyObject in the
 * HandleTable that records its hive, the path as named, the view, and the id and rights found when
 * it was opened; predefined keys are rebuilt on every call and never enter the table. Each call
 * runs one HiveFile::transact, maps the named path to the physical one for the view, checks that
 * the handle's key still has its id, checks rights, and then reads or changes the hive. The A
 * variants convert names and string data through the ANSI code page, and changes to the user's Run
 * key are mirrored into an autostart entry once the transaction ends.
 */
#include "Registry.h"

#include "AutostartEntry.h"
#include "CodePage.h"
#include "HandleTable.h"
#include "HiveFile.h"
#include "InvokingUser.h"
#include "RegistryAccess.h"
#include "RegistryHive.h"

#include <QDateTime>
#include <QStringList>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <unistd.h>

namespace {

constexpr int kMaxDepth = RegistryHive::kMaxDepth;
constexpr REGSAM kViewFlags = RegistryAccess::kViewFlags;

// -1 means no override is set, so wow64Process() reads the environment; 0 and 1 come from
// setWow64Process().
std::atomic<int> g_wow64Override{-1};

using Key = RegistryHive::Key;
using Value = RegistryHive::Value;
using Hive = RegistryHive;

// An open key: the hive, the path as the caller named it, the view and
// the rights granted when it was opened.
class RegistryKeyObject : public HandleObject
{
public:
    void close() override {}

    HiveFile hive;
    QStringList logicalPath;
    REGSAM view = 0;
    // The key's id when opened. A later call that finds a different id at the path, for example
    // after the key was deleted and recreated, answers ERROR_KEY_DELETED.
    quint64 id = 0;
    // Rights checked at open; calls on a handle from the table use these instead of checking the
    // access list again.
    REGSAM granted = 0;
    bool predefined = false;
};

QStringList splitPath(const QString &path)
{
    return path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
}

bool equalsName(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// An explicit 64-bit flag wins, even when the 32-bit flag is also set; without either flag the
// process default applies.
bool runs32BitView(REGSAM view)
{
    if (view & KEY_WOW64_64KEY)
        return false;
    if (view & KEY_WOW64_32KEY)
        return true;
    return Registry::wow64Process();
}

// The keys where the 32-bit view differs are those of the machine's
// software and classes.
QStringList physicalPath(const HiveFile &hive, const QStringList &logical, REGSAM view)
{
    // Only the machine hive's SOFTWARE tree is split, with the node going after SOFTWARE or after
    // SOFTWARE\Classes. SOFTWARE\Vendor becomes SOFTWARE\WOW6432Node\Vendor, and
    // SOFTWARE\Classes\CLSID becomes SOFTWARE\Classes\WOW6432Node\CLSID. The bare SOFTWARE or
    // SOFTWARE\Classes key, or a path that already names the node, stays as it is.
    if (!hive.isMachine() || !runs32BitView(view) || logical.isEmpty() || !equalsName(logical[0], "SOFTWARE"))
        return logical;
    QStringList path = logical;
    int insertAt = 1;
    if (path.size() > 1 && equalsName(path[1], "Classes"))
        insertAt = 2;
    if (path.size() <= insertAt || equalsName(path[insertAt], "WOW6432Node"))
        return logical;
    path.insert(insertAt, QStringLiteral("WOW6432Node"));
    return path;
}

// Returns a fresh object on each call: HKEY_CLASSES_ROOT is the machine's SOFTWARE\Classes and
// HKEY_CURRENT_USER is the invoking user's hive. Any other value gives nullptr, so keyObject falls
// through to the table.
std::shared_ptr<RegistryKeyObject> predefinedKey(HKEY key)
{
    auto object = std::make_shared<RegistryKeyObject>();
    object->predefined = true;
    if (key == HKEY_CLASSES_ROOT) {
        object->hive = HiveFile::machine();
        object->logicalPath = {QStringLiteral("SOFTWARE"), QStringLiteral("Classes")};
    } else if (key == HKEY_LOCAL_MACHINE) {
        object->hive = HiveFile::machine();
    } else if (key == HKEY_CURRENT_USER) {
        object->hive = HiveFile::user(InvokingUser::uid());
    } else {
        return nullptr;
    }
    return object;
}

std::shared_ptr<RegistryKeyObject> keyObject(HKEY key)
{
    if (auto predefined = predefinedKey(key))
        return predefined;
    return HandleTable::instance().find<RegistryKeyObject>(reinterpret_cast<HANDLE>(key));
}

REGSAM viewOf(const RegistryKeyObject &object, REGSAM desired)
{
    // View flags given with the call override the handle's own view.
    return (desired & kViewFlags) ? (desired & kViewFlags) : object.view;
}

// The key a handle names inside a loaded hive, with the rights the handle
// carries; a predefined key's base is made when it is missing, so that a
// fresh hive behaves like an empty one.
LSTATUS baseKey(const RegistryKeyObject &object, Hive &hive, bool create, Key **key, QStringList *path,
                REGSAM *granted, bool *changed)
{
    *path = physicalPath(object.hive, object.logicalPath, object.view);
    Key *found = hive.find(*path);
    // Only predefined keys are rebuilt. For example, HKEY_CLASSES_ROOT on a fresh machine hive
    // adds SOFTWARE and then Classes, and marks the hive changed so the transaction writes them.
    if (!found && object.predefined && create) {
        found = hive.root.get();
        for (const QString &name : *path) {
            Key *next = found->child(name);
            if (!next) {
                next = found->addChild(name, hive.nextId++);
                *changed = true;
            }
            found = next;
        }
    }
    // A missing key behind a table handle was deleted beneath it, while a missing predefined base
    // simply does not exist yet.
    if (!found)
        return object.predefined ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    if (!object.predefined && found->id != object.id)
        return ERROR_KEY_DELETED;
    // Predefined keys carry no rights of their own, so each call computes the most the access list
    // allows at the path.
    if (object.predefined) {
        RegistryAccess::check(hive.root.get(), *path, MAXIMUM_ALLOWED, granted);
    } else {
        *granted = object.granted;
    }
    *key = found;
    return ERROR_SUCCESS;
}

QString fromWide(LPCWSTR text)
{
    return text ? QString::fromUtf16(text) : QString();
}

bool fromAnsiName(LPCSTR text, QString *name)
{
    // A null name stands for the default value or for no sub-key, and always converts.
    if (!text) {
        *name = QString();
        return true;
    }
    bool ok = false;
    *name = CodePage::fromAnsi(QByteArray(text), &ok);
    return ok;
}

bool isStringType(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Keeps the XDG autostart entry in step with a value of the user's own Run key.
void updateAutostart(const HiveFile &hive, const QStringList &path, const QString &valueName, const Value *value)
{
    // Only the hive of the effective user, and only named values, touch the autostart entry.
    if (hive.isMachine() || hive.owner() != geteuid() || valueName.isEmpty())
        return;
    if (path.join(QLatin1Char('\\')).compare(QLatin1String(Registry::kRunKeyPath), Qt::CaseInsensitive) != 0)
        return;
    // A deleted value, or one of a non-string type, passes an empty command; a string is cut at
    // its first NUL.
    QString command;
    if (value && (value->type == REG_SZ || value->type == REG_EXPAND_SZ)) {
        command = QString::fromUtf16(reinterpret_cast<const char16_t *>(value->data.constData()),
                                     value->data.size() / 2);
        const int end = command.indexOf(QChar(0));
        if (end >= 0)
            command.truncate(end);
    }
    AutostartEntry::update(valueName, command);
}

LSTATUS createKey(HKEY key, const QString &subKey, DWORD options, REGSAM desired,
                  const SECURITY_ATTRIBUTES *securityAttributes, PHKEY result, LPDWORD disposition)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    auto parent = keyObject(key);
    if (!parent)
        return ERROR_INVALID_HANDLE;
    // Any option other than REG_OPTION_VOLATILE is refused.
    if (options & ~REG_OPTION_VOLATILE)
        return ERROR_INVALID_PARAMETER;
    QList<AccessControl::Entry> ownEntries;
    bool hasDacl = false;
    // Access entries from the caller's descriptor are read before the lock is taken, and an
    // unreadable descriptor fails the call.
    if (securityAttributes && securityAttributes->lpSecurityDescriptor
        && !AccessControl::entriesOf(securityAttributes->lpSecurityDescriptor, &ownEntries, &hasDacl))
        return ERROR_INVALID_PARAMETER;
    const QStringList components = splitPath(subKey);
    for (const QString &name : components) {
        if (static_cast<DWORD>(name.size()) > kRegistryMaxKeyNameLength)
            return ERROR_INVALID_PARAMETER;
    }
    // The depth counts the path as named, before any WOW6432Node node is added.
    if (parent->logicalPath.size() + components.size() > kMaxDepth)
        return ERROR_INVALID_PARAMETER;

    auto object = std::make_shared<RegistryKeyObject>();
    object->hive = parent->hive;
    object->logicalPath = parent->logicalPath + components;
    object->view = viewOf(*parent, desired);
    DWORD outcome = REG_OPENED_EXISTING_KEY;

    const LSTATUS status = parent->hive.transact(true, [&](Hive &hive, bool *changed) -> LSTATUS {
        Key *base = nullptr;
        QStringList basePath;
        REGSAM baseGranted = 0;
        // Passing create lets a predefined base appear in a fresh hive before anything below it is
        // made.
        const LSTATUS baseStatus = baseKey(*parent, hive, true, &base, &basePath, &baseGranted, changed);
        if (baseStatus != ERROR_SUCCESS)
            return baseStatus;
        const QStringList target = physicalPath(object->hive, object->logicalPath, object->view);
        // The view may put a node between the handle's key and the rest.
        if (target.mid(0, basePath.size()) != basePath) {
            // Example: a handle on SOFTWARE\Vendor in the 64-bit view, asked in the 32-bit view
            // for X, targets SOFTWARE\WOW6432Node\Vendor\X, which does not lie below the handle's
            // key. The walk then starts at the root with no rights from the handle, so every key
            // it makes is checked against the access list.
            base = hive.root.get();
            basePath.clear();
            baseGranted = 0;
        }
        Key *current = base;
        QStringList currentPath = basePath;
        for (int i = basePath.size(); i < target.size(); ++i) {
            Key *next = current->child(target[i]);
            if (!next) {
                REGSAM rights = 0;
                // At the handle's own key, the rights granted at open decide. Below it, or under a
                // predefined base, the access list of the key that would gain the sub-key decides.
                const bool mayCreate = current == base && !parent->predefined
                    ? (baseGranted & KEY_CREATE_SUB_KEY) != 0
                    : RegistryAccess::check(hive.root.get(), currentPath, KEY_CREATE_SUB_KEY, &rights);
                if (!mayCreate)
                    return ERROR_ACCESS_DENIED;
                next = current->addChild(target[i], hive.nextId++);
                current->lastWrite = QDateTime::currentMSecsSinceEpoch();
                *changed = true;
                // Only the last key of the path counts as created for the disposition and receives
                // the caller's access entries; intermediate keys get none of them.
                if (i + 1 == target.size()) {
                    outcome = REG_CREATED_NEW_KEY;
                    if (hasDacl)
                        next->aces = ownEntries;
                }
            }
            current = next;
            currentPath.append(target[i]);
        }
        // Rights are checked even on an existing key, and the granted set is what later calls on
        // the handle rely on.
        if (!RegistryAccess::check(hive.root.get(), target, desired, &object->granted))
            return ERROR_ACCESS_DENIED;
        object->id = current->id;
        return ERROR_SUCCESS;
    });
    if (status != ERROR_SUCCESS)
        return status;
    *result = reinterpret_cast<HKEY>(HandleTable::instance().add(object));
    if (disposition)
        *disposition = outcome;
    return ERROR_SUCCESS;
}

LSTATUS openKey(HKEY key, const QString &subKey, REGSAM desired, PHKEY result)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    auto parent = keyObject(key);
    if (!parent)
        return ERROR_INVALID_HANDLE;
    auto object = std::make_shared<RegistryKeyObject>();
    object->hive = parent->hive;
    object->logicalPath = parent->logicalPath + splitPath(subKey);
    object->view = viewOf(*parent, desired);
    // Opening takes the shared lock and never creates, so a predefined base missing from a fresh
    // hive yields ERROR_FILE_NOT_FOUND.
    const LSTATUS status = parent->hive.transact(false, [&](Hive &hive, bool *) -> LSTATUS {
        const QStringList target = physicalPath(object->hive, object->logicalPath, object->view);
        // The parent is checked first, so a stale parent reports ERROR_KEY_DELETED rather than a
        // missing child.
        if (!parent->predefined) {
            Key *base = hive.find(physicalPath(parent->hive, parent->logicalPath, parent->view));
            if (!base || base->id != parent->id)
                return ERROR_KEY_DELETED;
        }
        Key *found = hive.find(target);
        if (!found)
            return ERROR_FILE_NOT_FOUND;
        if (!RegistryAccess::check(hive.root.get(), target, desired, &object->granted))
            return ERROR_ACCESS_DENIED;
        object->id = found->id;
        return ERROR_SUCCESS;
    });
    if (status != ERROR_SUCCESS)
        return status;
    *result = reinterpret_cast<HKEY>(HandleTable::instance().add(object));
    return ERROR_SUCCESS;
}

LSTATUS setValue(HKEY key, const QString &name, DWORD type, const QByteArray &data)
{
    auto object = keyObject(key);
    if (!object)
        return ERROR_INVALID_HANDLE;
    if (static_cast<DWORD>(name.size()) > kRegistryMaxValueNameLength)
        return ERROR_INVALID_PARAMETER;
    QStringList path;
    Value written;
    const LSTATUS status = object->hive.transact(true, [&](Hive &hive, bool *changed) -> LSTATUS {
        Key *target = nullptr;
        REGSAM granted = 0;
        const LSTATUS baseStatus = baseKey(*object, hive, true, &target, &path, &granted, changed);
        if (baseStatus != ERROR_SUCCESS)
            return baseStatus;
        if (!(granted & KEY_SET_VALUE))
            return ERROR_ACCESS_DENIED;
        const int index = target->valueIndex(name);
        // Replacing keeps the spelling of the stored name, while a new value is appended and the
        // list sorted again.
        written.name = index >= 0 ? target->values[index].name : name;
        written.type = type;
        written.data = data;
        if (index >= 0) {
            target->values[index] = written;
        } else {
            target->values.append(written);
            target->sortValues();
        }
        target->lastWrite = QDateTime::currentMSecsSinceEpoch();
        *changed = true;
        return ERROR_SUCCESS;
    });
    // The autostart entry is updated only on success, after transact returns and so outside the
    // hive lock; baseKey filled in path inside the transaction.
    if (status == ERROR_SUCCESS)
        updateAutostart(object->hive, path, name, &written);
    return status;
}

LSTATUS queryValue(HKEY key, const QString &name, Value *value)
{
    auto object = keyObject(key);
    if (!object)
        return ERROR_INVALID_HANDLE;
    return object->hive.transact(false, [&](Hive &hive, bool *changed) -> LSTATUS {
        Key *target = nullptr;
        QStringList path;
        REGSAM granted = 0;
        const LSTATUS baseStatus = baseKey(*object, hive, false, &target, &path, &granted, changed);
        if (baseStatus != ERROR_SUCCESS)
            return baseStatus;
        if (!(granted & KEY_QUERY_VALUE))
            return ERROR_ACCESS_DENIED;
        const int index = target->valueIndex(name);
        if (index < 0)
            return ERROR_FILE_NOT_FOUND;
        *value = target->values[index];
        return ERROR_SUCCESS;
    });
}

// The type is reported even when no data is copied. Without a size, only a null buffer is allowed,
// and without a buffer the size needed is reported. A buffer that is too small, say 4 bytes for a
// 10-byte value, gets *size set to 10 and ERROR_MORE_DATA, with nothing copied.
LSTATUS copyOut(const QByteArray &data, DWORD type, LPDWORD typeOut, LPBYTE buffer, LPDWORD size)
{
    if (typeOut)
        *typeOut = type;
    if (!size)
        return buffer ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    const DWORD needed = static_cast<DWORD>(data.size());
    if (!buffer) {
        *size = needed;
        return ERROR_SUCCESS;
    }
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (needed)
        std::memcpy(buffer, data.constData(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

LSTATUS deleteValue(HKEY key, const QString &name)
{
    auto object = keyObject(key);
    if (!object)
        return ERROR_INVALID_HANDLE;
    QStringList path;
    const LSTATUS status = object->hive.transact(true, [&](Hive &hive, bool *changed) -> LSTATUS {
        Key *target = nullptr;
        REGSAM granted = 0;
        // Without create, a predefined base missing from the hive makes the deletion report
        // ERROR_FILE_NOT_FOUND.
        const LSTATUS baseStatus = baseKey(*object, hive, false, &target, &path, &granted, changed);
        if (baseStatus != ERROR_SUCCESS)
            return baseStatus;
        if (!(granted & KEY_SET_VALUE))
            return ERROR_ACCESS_DENIED;
        const int index = target->valueIndex(name);
        if (index < 0)
            return ERROR_FILE_NOT_FOUND;
        target->values.removeAt(index);
        target->lastWrite = QDateTime::currentMSecsSinceEpoch();
        *changed = true;
        return ERROR_SUCCESS;
    });
    if (status == ERROR_SUCCESS)
        updateAutostart(object->hive, path, name, nullptr);
    return status;
}

// Deletes the key below the handle; recursive takes everything below it,
// otherwise a key with sub-keys is refused.
LSTATUS deleteKey(HKEY key, const QString &subKey, REGSAM view, bool recursive)
{
    auto object = keyObject(key);
    if (!object)
        return ERROR_INVALID_HANDLE;
    const QStringList logical = object->logicalPath + splitPath(subKey);
    const REGSAM effectiveView = viewOf(*object, view);
    return object->hive.transact(true, [&](Hive &hive, bool *changed) -> LSTATUS {
        if (!object->predefined) {
            Key *base = hive.find(physicalPath(object->hive, object->logicalPath, object->view));
            if (!base || base->id != object->id)
                return ERROR_KEY_DELETED;
        }
        const QStringList target = physicalPath(object->hive, logical, effectiveView);
        Key *found = hive.find(target);
        if (!found)
            return ERROR_FILE_NOT_FOUND;
        // A hive's root and the classes root stand for predefined keys.
        if (target.isEmpty()
            || (object->hive.isMachine() && target.size() == 2 && equalsName(target[0], "SOFTWARE")
                && equalsName(target[1], "Classes")))
            return ERROR_ACCESS_DENIED;
        // A key with sub-keys goes only when recursive is set, and rights over the whole tree are
        // checked before anything is removed.
        if (!recursive && !found->subkeys.empty())
            return ERROR_ACCESS_DENIED;
        if (!RegistryAccess::mayDeleteTree(hive.root.get(), target, found))
            return ERROR_ACCESS_DENIED;
        // The target is non-empty here, so its parent path exists in the hive.
        Key *parent = hive.find(target.mid(0, target.size() - 1));
        parent->removeChild(found);
        parent->lastWrite = QDateTime::currentMSecsSinceEpoch();
        *changed = true;
        return ERROR_SUCCESS;
    });
}

LSTATUS clearKey(HKEY key)
{
    auto object = keyObject(key);
    if (!object)
        return ERROR_INVALID_HANDLE;
    return object->hive.transact(true, [&](Hive &hive, bool *changed) -> LSTATUS {
        Key *target = nullptr;
        QStringList path;
        REGSAM granted = 0;
        const LSTATUS baseStatus = baseKey(*object, hive, false, &target, &path, &granted, changed);
        if (baseStatus != ERROR_SUCCESS)
            return baseStatus;
        if (!(granted & KEY_SET_VALUE))
            return ERROR_ACCESS_DENIED;
        // Every sub-tree is checked before any is cleared, so the key is emptied entirely or not
        // at all.
        for (const auto &subkey : target->subkeys) {
            if (!RegistryAccess::mayDeleteTree(hive.root.get(), path + QStringList{subkey->name}, subkey.get()))
                return ERROR_ACCESS_DENIED;
        }
        target->subkeys.clear();
        target->values.clear();
        *changed = true;
        return ERROR_SUCCESS;
    });
}

LSTATUS readKey(HKEY key, REGSAM needed, const std::function<LSTATUS(Key &)> &read)
{
    auto object = keyObject(key);
    if (!object)
        return ERROR_INVALID_HANDLE;
    return object->hive.transact(false, [&](Hive &hive, bool *changed) -> LSTATUS {
        Key *target = nullptr;
        QStringList path;
        REGSAM granted = 0;
        const LSTATUS baseStatus = baseKey(*object, hive, false, &target, &path, &granted, changed);
        // A predefined key whose base is not yet in the hive reads as an empty key, so enumeration
        // ends at once and counts are zero instead of the call failing.
        if (baseStatus == ERROR_FILE_NOT_FOUND && object->predefined) {
            Key empty;
            return read(empty);
        }
        if (baseStatus != ERROR_SUCCESS)
            return baseStatus;
        // Every right asked for must have been granted.
        if ((granted & needed) != needed)
            return ERROR_ACCESS_DENIED;
        return read(*target);
    });
}

// On return the length counts characters without the terminator, but going in it must leave room
// for one. For "Run", a length of 3 gives ERROR_MORE_DATA and an empty buffer, while 4 copies the
// name and sets the length to 3. On ERROR_MORE_DATA the length is left as it was.
LSTATUS copyName(const QString &name, LPWSTR buffer, LPDWORD length)
{
    if (!length)
        return ERROR_INVALID_PARAMETER;
    if (!buffer || *length <= static_cast<DWORD>(name.size())) {
        if (buffer && *length > 0)
            buffer[0] = 0;
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, name.utf16(), static_cast<size_t>(name.size()) * sizeof(WCHAR));
    buffer[name.size()] = 0;
    *length = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

void toFileTime(qint64 msecs, PFILETIME time)
{
    if (!time)
        return;
    // 100-nanosecond intervals since 1601.
    constexpr quint64 kEpochDifference = 116444736000000000ULL;
    // For example, 1000 ms after the Unix epoch is the difference plus 10,000,000 ticks; the
    // 64-bit count is then split into its two halves.
    const quint64 ticks = kEpochDifference + static_cast<quint64>(msecs) * 10000ULL;
    time->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

// Adds no terminator, so a string set through the A variant keeps only what its ANSI bytes held.
QByteArray wideBytes(const QString &text)
{
    return QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
}

} // namespace

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM desired,
                        const SECURITY_ATTRIBUTES *securityAttributes, PHKEY result, LPDWORD disposition)
{
    // Unlike opening, creation needs a sub-key string, though it may be empty; the reserved and
    // class arguments are not used.
    if (!subKey)
        return ERROR_INVALID_PARAMETER;
    return createKey(key, fromWide(subKey), options, desired, securityAttributes, result, disposition);
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM desired,
                        const SECURITY_ATTRIBUTES *securityAttributes, PHKEY result, LPDWORD disposition)
{
    QString name;
    if (!subKey || !fromAnsiName(subKey, &name))
        return ERROR_INVALID_PARAMETER;
    return createKey(key, name, options, desired, securityAttributes, result, disposition);
}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result)
{
    // A null or empty sub-key opens the same key again as a new handle.
    return openKey(key, fromWide(subKey), desired, result);
}

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result)
{
    QString name;
    if (!fromAnsiName(subKey, &name))
        return ERROR_INVALID_PARAMETER;
    return openKey(key, name, desired, result);
}

LSTATUS RegCloseKey(HKEY key)
{
    // Predefined keys are not in the table, so closing one always succeeds.
    if (predefinedKey(key))
        return ERROR_SUCCESS;
    if (!HandleTable::instance().find<RegistryKeyObject>(reinterpret_cast<HANDLE>(key)))
        return ERROR_INVALID_HANDLE;
    HandleTable::instance().close(reinterpret_cast<HANDLE>(key));
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE *data, DWORD size)
{
    // A null pointer is accepted only with a size of zero, which stores an empty value.
    if (!data && size > 0)
        return ERROR_NOACCESS;
    return setValue(key, fromWide(valueName), type, QByteArray(reinterpret_cast<const char *>(data), static_cast<int>(size)));
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE *data, DWORD size)
{
    if (!data && size > 0)
        return ERROR_NOACCESS;
    QString name;
    if (!fromAnsiName(valueName, &name))
        return ERROR_INVALID_PARAMETER;
    QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<int>(size));
    // Only string types with data are converted from ANSI bytes to UTF-16; other types are stored
    // as given.
    if (isStringType(type) && !bytes.isEmpty()) {
        bool ok = false;
        const QString text = CodePage::fromAnsi(bytes, &ok);
        if (!ok)
            return ERROR_NO_UNICODE_TRANSLATION;
        bytes = wideBytes(text);
    }
    return setValue(key, name, type, bytes);
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size)
{
    Value value;
    const LSTATUS status = queryValue(key, fromWide(valueName), &value);
    if (status != ERROR_SUCCESS)
        return status;
    return copyOut(value.data, value.type, type, data, size);
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size)
{
    QString name;
    if (!fromAnsiName(valueName, &name))
        return ERROR_INVALID_PARAMETER;
    Value value;
    const LSTATUS status = queryValue(key, name, &value);
    if (status != ERROR_SUCCESS)
        return status;
    QByteArray bytes = value.data;
    // Each NUL-separated part is converted on its own and followed by a NUL, and the final extra
    // NUL is chopped. So UTF-16 "ab\0" splits into "ab" and "" and comes out as the three bytes
    // "ab\0". A part that fails conversion gets '?' after whatever toAnsi returned.
    if (isStringType(value.type) && !bytes.isEmpty()) {
        const QString text =
            QString::fromUtf16(reinterpret_cast<const char16_t *>(bytes.constData()), bytes.size() / 2);
        QByteArray ansi;
        for (const QString &part : text.split(QChar(0))) {
            bool ok = false;
            ansi += CodePage::toAnsi(part, &ok);
            if (!ok)
                ansi += '?';
            ansi += '\0';
        }
        ansi.chop(1);
        bytes = ansi;
    }
    return copyOut(bytes, value.type, type, data, size);
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName)
{
    return deleteValue(key, fromWide(valueName));
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName)
{
    QString name;
    if (!fromAnsiName(valueName, &name))
        return ERROR_INVALID_PARAMETER;
    return deleteValue(key, name);
}

LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM desired, DWORD reserved)
{
    if (!subKey)
        return ERROR_INVALID_PARAMETER;
    // Only the view flags of desired are used, and keys with sub-keys are refused.
    return deleteKey(key, fromWide(subKey), desired & kViewFlags, false);
}

LSTATUS RegDeleteKeyExA(HKEY key, LPCSTR subKey, REGSAM desired, DWORD reserved)
{
    QString name;
    if (!subKey || !fromAnsiName(subKey, &name))
        return ERROR_INVALID_PARAMETER;
    return deleteKey(key, name, desired & kViewFlags, false);
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey)
{
    return RegDeleteKeyExW(key, subKey, 0, 0);
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey)
{
    // Without a sub-key, the key's values and sub-keys are cleared while the key itself stays.
    if (!subKey || !*subKey)
        return clearKey(key);
    return deleteKey(key, fromWide(subKey), 0, true);
}

LSTATUS SHDeleteKeyW(HKEY key, LPCWSTR subKey)
{
    // Unlike RegDeleteTreeW, an empty sub-key is refused instead of clearing the key.
    if (!subKey || !*subKey)
        return ERROR_INVALID_PARAMETER;
    return deleteKey(key, fromWide(subKey), 0, true);
}

LSTATUS SHDeleteKeyA(HKEY key, LPCSTR subKey)
{
    QString name;
    if (!subKey || !*subKey || !fromAnsiName(subKey, &name))
        return ERROR_INVALID_PARAMETER;
    return deleteKey(key, name, 0, true);
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved, LPWSTR keyClass,
                      LPDWORD classLength, PFILETIME lastWriteTime)
{
    if (!name || !nameLength)
        return ERROR_INVALID_PARAMETER;
    return readKey(key, KEY_ENUMERATE_SUB_KEYS, [&](Key &target) -> LSTATUS {
        // Sub-keys come in the hive's own order, and an index past the end ends the enumeration.
        if (index >= target.subkeys.size())
            return ERROR_NO_MORE_ITEMS;
        const Key &subkey = *target.subkeys[index];
        const LSTATUS status = copyName(subkey.name, name, nameLength);
        if (status != ERROR_SUCCESS)
            return status;
        // Keys have no class, so an empty one is reported.
        if (keyClass && classLength && *classLength > 0)
            keyClass[0] = 0;
        if (classLength)
            *classLength = 0;
        toFileTime(subkey.lastWrite, lastWriteTime);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD dataSize)
{
    if (!valueName || !valueNameLength)
        return ERROR_INVALID_PARAMETER;
    return readKey(key, KEY_QUERY_VALUE, [&](Key &target) -> LSTATUS {
        if (index >= static_cast<DWORD>(target.values.size()))
            return ERROR_NO_MORE_ITEMS;
        const Value &value = target.values[static_cast<int>(index)];
        const LSTATUS status = copyName(value.name, valueName, valueNameLength);
        if (status != ERROR_SUCCESS)
            return status;
        return copyOut(value.data, value.type, type, data, dataSize);
    });
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classLength, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values,
                         LPDWORD maxValueNameLength, LPDWORD maxValueLength, LPDWORD securityDescriptorSize,
                         PFILETIME lastWriteTime)
{
    // Needs KEY_QUERY_VALUE even for sub-key counts. Names are measured in characters and data in
    // bytes, and the descriptor size is always the minimum constant.
    return readKey(key, KEY_QUERY_VALUE, [&](Key &target) -> LSTATUS {
        if (keyClass && classLength && *classLength > 0)
            keyClass[0] = 0;
        if (classLength)
            *classLength = 0;
        if (subKeys)
            *subKeys = static_cast<DWORD>(target.subkeys.size());
        DWORD longestKey = 0;
        for (const auto &subkey : target.subkeys)
            longestKey = std::max(longestKey, static_cast<DWORD>(subkey->name.size()));
        if (maxSubKeyLength)
            *maxSubKeyLength = longestKey;
        if (maxClassLength)
            *maxClassLength = 0;
        if (values)
            *values = static_cast<DWORD>(target.values.size());
        DWORD longestName = 0;
        DWORD longestData = 0;
        for (const Value &value : target.values) {
            longestName = std::max(longestName, static_cast<DWORD>(value.name.size()));
            longestData = std::max(longestData, static_cast<DWORD>(value.data.size()));
        }
        if (maxValueNameLength)
            *maxValueNameLength = longestName;
        if (maxValueLength)
            *maxValueLength = longestData;
        if (securityDescriptorSize)
            *securityDescriptorSize = static_cast<DWORD>(SECURITY_DESCRIPTOR_MIN_LENGTH);
        toFileTime(target.lastWrite, lastWriteTime);
        return ERROR_SUCCESS;
    });
}

bool Registry::wow64Process()
{
    const int override = g_wow64Override.load();
    if (override >= 0)
        return override == 1;
    // Without an override, the process counts as 32-bit only when the variable, once trimmed,
    // holds "1".
    return qgetenv(kWow64EnvironmentVariable).trimmed() == "1";
}

void Registry::setWow64Process(bool wow64)
{
    g_wow64Override = wow64 ? 1 : 0;
}

QString Registry::machineHivePath()
{
    return HiveFile::machine().path();
}

QString Registry::userHivePath(uid_t uid)
{
    return HiveFile::user(uid).path();
}

QString Registry::autostartEntryPath(const QString &valueName)
{
    return AutostartEntry::path(valueName);
}
