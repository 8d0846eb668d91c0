/*
 * Creates and removes the registry keys that register the shell folder, and removes files left by
 * installation. Both key paths come from ShellFolderClassId: the class key sits under
 * HKEY_CLASSES_ROOT and the namespace key under HKEY_CURRENT_USER, each reached in the 64-bit
 * view. CreateRegDisk clears both trees and then recreates only the class key, with its own access
 * list, while DeleteRegKeyForDisk only clears them. Progress and error codes go to standard
 * output, flushed after each line.
 */
#include "KelvoInstallerCA.h"

#include "AccessControl.h"
#include "CustomActions.h"
#include "NetworkUser.h"
#include "Registry.h"
#include "ShellFolders.h"

#include <QFile>
#include <QString>

#include <cstdio>

namespace {

// The user name buffer the access list's third entry is built from.
constexpr DWORD kUserNameLength = 80;
// Every open, create and delete here names the 64-bit view, so a 32-bit process reaches the same
// keys as a 64-bit one.
constexpr REGSAM kView = KEY_WOW64_64KEY;

std::u16string classKeyPath()
{
    return u"CLSID\\" + ShellFolderClassId();
}

std::u16string nameSpaceKeyPath()
{
    return u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MyComputer\\NameSpace\\" + ShellFolderClassId();
}

// The flush sends each line out at once, even if the process ends right after it.
void printLine(const char *format, unsigned int value)
{
    std::printf(format, value);
    std::fflush(stdout);
}

// Returns 0 both for a key without sub-keys and for a failed query, so a failed query makes the
// caller try to delete the key directly.
DWORD subKeyCount(HKEY key)
{
    DWORD count = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr)
        != ERROR_SUCCESS)
        return 0;
    return count;
}

// The result code is printed whether or not the deletion worked; deleting a key that still has
// sub-keys fails.
void deleteKeyAndPrint(HKEY root, const std::u16string &path)
{
    const LONG result = RegDeleteKeyExW(root, path.c_str(), kView, 0);
    printLine("RegDeleteKey result %u\n", static_cast<unsigned int>(result));
}

// Depth first, from the last sub-key down, so that deletions do not shift
// the indexes still to come; one printed line per deleted key.
void DeleteRegKeyTree(HKEY root, const std::u16string &path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS | kView, &key) != ERROR_SUCCESS)
        return;
    const DWORD count = subKeyCount(key);
    // index-- > 0 visits count-1 down to 0 and stops after 0 without wrapping the unsigned value;
    // for example, a count of 3 gives 2, 1, 0.
    for (DWORD index = count; index-- > 0;) {
        WCHAR name[kRegistryMaxKeyNameLength + 1];
        // length is in and out: it goes in as the buffer size including the terminator and comes
        // back as the name's length without it.
        DWORD length = kRegistryMaxKeyNameLength + 1;
        if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            continue;
        const std::u16string child = path + u"\\" + std::u16string(name, length);
        HKEY childKey = nullptr;
        bool hasSubKeys = false;
        if (RegOpenKeyExW(root, child.c_str(), 0, KEY_ALL_ACCESS | kView, &childKey) == ERROR_SUCCESS) {
            hasSubKeys = subKeyCount(childKey) > 0;
            RegCloseKey(childKey);
        }
        // A key with sub-keys is deleted, with its line, by the call for it.
        if (hasSubKeys)
            DeleteRegKeyTree(root, child);
        else
            deleteKeyAndPrint(root, child);
    }
    RegCloseKey(key);
    // The key itself is deleted last, once its handle is closed and its children are gone; a
    // failure is only printed.
    deleteKeyAndPrint(root, path);
}

} // namespace

// Builds a DACL that gives Everyone read access, and gives administrators and the user named by
// WNetGetUserW full access, all inherited by sub-keys. Any failure before the create prints its
// code, except the administrators SID, which returns silently, and skips to cleanup. Everything
// allocated is freed at the end.
void CreateRegDisk(void)
{
    EnableDebugPrivilege();

    SID_IDENTIFIER_AUTHORITY worldAuthority = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    if (!AllocateAndInitializeSid(&worldAuthority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) {
        printLine("AllocateAndInitializeSid Error %u\n", GetLastError());
        return;
    }
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                  0, 0, &administrators)) {
        FreeSid(everyone);
        return;
    }

    EXPLICIT_ACCESS_W entries[3] = {};
    // Everyone may read the folder's class, as every user's Explorer must;
    // only administrators and the installing user may change it, since the
    // key names the code that Explorer loads.
    entries[0].grfAccessPermissions = KEY_READ;
    entries[0].grfAccessMode = SET_ACCESS;
    entries[0].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[0].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    entries[0].Trustee.ptstrName = static_cast<LPWSTR>(everyone);
    entries[1].grfAccessPermissions = KEY_ALL_ACCESS;
    entries[1].grfAccessMode = SET_ACCESS;
    entries[1].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[1].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[1].Trustee.TrusteeType = TRUSTEE_IS_GROUP;
    entries[1].Trustee.ptstrName = static_cast<LPWSTR>(administrators);
    WCHAR userName[kUserNameLength] = {};
    DWORD userNameLength = kUserNameLength;
    // The result is not checked; on failure the name stays empty because the buffer was zeroed.
    WNetGetUserW(nullptr, userName, &userNameLength);
    BuildExplicitAccessWithNameW(&entries[2], userName, KEY_ALL_ACCESS, SET_ACCESS,
                                 SUB_CONTAINERS_AND_OBJECTS_INHERIT);

    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    HKEY key = nullptr;
    if (SetEntriesInAclW(3, entries, nullptr, &acl) != ERROR_SUCCESS) {
        printLine("SetEntriesInAcl Error %u\n", GetLastError());
    } else if (!(descriptor = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH))) {
        printLine("LocalAlloc Error %u\n", GetLastError());
    } else if (!InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION)) {
        printLine("InitializeSecurityDescriptor Error %u\n", GetLastError());
    } else if (!SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE)) {
        printLine("SetSecurityDescriptorDacl Error %u\n", GetLastError());
    } else {
        // Both trees are cleared first because creating a key that already exists opens it and
        // leaves its old security in place.
        DeleteRegKeyTree(HKEY_CLASSES_ROOT, classKeyPath());
        DeleteRegKeyTree(HKEY_CURRENT_USER, nameSpaceKeyPath());
        SECURITY_ATTRIBUTES attributes{};
        attributes.nLength = sizeof attributes;
        attributes.lpSecurityDescriptor = descriptor;
        attributes.bInheritHandle = FALSE;
        WCHAR emptyClass[1] = {0};
        DWORD disposition = 0;
        // The new key receives the descriptor built above; it is only created, and no values are
        // written.
        const LONG result = RegCreateKeyExW(HKEY_CLASSES_ROOT, classKeyPath().c_str(), 0, emptyClass,
                                            REG_OPTION_NON_VOLATILE,
                                            KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE | kView, &attributes, &key,
                                            &disposition);
        printLine("RegCreateKeyEx result %u\n", static_cast<unsigned int>(result));
    }

    FreeSid(everyone);
    FreeSid(administrators);
    if (acl)
        LocalFree(acl);
    if (descriptor)
        LocalFree(descriptor);
    if (key)
        RegCloseKey(key);
}

// Clears both trees whether or not they exist, since DeleteRegKeyTree returns quietly when a key
// cannot be opened. It always returns 0.
int DeleteRegKeyForDisk(void)
{
    EnableDebugPrivilege();
    DeleteRegKeyTree(HKEY_CLASSES_ROOT, classKeyPath());
    DeleteRegKeyTree(HKEY_CURRENT_USER, nameSpaceKeyPath());
    return 0;
}

int DeleteLinkFile(void)
{
    EnableDebugPrivilege();
    WCHAR documents[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, documents);
    const QString folder = QString::fromUtf16(documents);
    // The profile is what lies above the documents folder.
    const QString marker = QStringLiteral("/Document");
    // The first "/Document" splits the path; for example, /home/u/Documents gives the profile
    // /home/u, and the links are looked for under /home/u/Links. Without the marker, nothing is
    // removed.
    const int cut = folder.indexOf(marker);
    if (folder.isEmpty() || cut < 0)
        return 0;
    const QString profile = folder.left(cut);
    // Each of the two shortcut names is removed only if that file exists.
    for (const QString &name : {QStringLiteral("/Links/Kelvo.lnk"), QStringLiteral("/Links/K盘.lnk")}) {
        const QString path = profile + name;
        if (QFile::exists(path))
            QFile::remove(path);
    }
    return 0;
}

// Deletes the ~nsu.tmp folder under the temporary path; if that fails, renames Au_.exe inside it
// to Au_K.exe. It always returns 0.
int DeleteNsiTempFolder(void)
{
    WCHAR temporary[MAX_PATH] = {};
    const DWORD length = GetTempPathW(MAX_PATH, temporary);
    // Zero means failure, and MAX_PATH or more means the path did not fit, so either way nothing
    // is done.
    if (length == 0 || length >= MAX_PATH)
        return 0;
    const std::u16string folder = std::u16string(temporary, length) + u"/~nsu.tmp";
    if (!QFile::exists(QString::fromStdU16String(folder)))
        return 0;

    std::u16string from = folder;
    // SHFileOperationW reads lists ended by two nulls; the pushed unit plus the string's own
    // terminator provide them.
    from.push_back(u'\0');
    SHFILEOPSTRUCTW remove{};
    remove.wFunc = FO_DELETE;
    remove.pFrom = from.c_str();
    remove.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    if (SHFileOperationW(&remove) == 0)
        return 0;

    std::printf("File delete failed.\n");
    std::fflush(stdout);
    // The uninstaller still runs from its copy; renamed, it frees the name
    // for the next copy.
    std::u16string running = folder + u"/Au_.exe";
    running.push_back(u'\0');
    std::u16string renamed = folder + u"/Au_K.exe";
    renamed.push_back(u'\0');
    SHFILEOPSTRUCTW rename{};
    rename.wFunc = FO_RENAME;
    rename.pFrom = running.c_str();
    rename.pTo = renamed.c_str();
    // With FOF_RENAMEONCOLLISION, the file gets a different name if Au_K.exe already exists,
    // instead of failing.
    rename.fFlags = FOF_RENAMEONCOLLISION | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    SHFileOperationW(&rename);
    return 0;
}
