#pragma once

#include "AccessControl.h"
#include "WindowsBase.h"

#include <QString>

// The registry: a tree of keys holding named, typed values, kept in files
// below the platform root so that every process sees the same keys. The
// machine-wide hive (HKEY_LOCAL_MACHINE, with HKEY_CLASSES_ROOT as its
// "SOFTWARE\Classes") is shared by all users; HKEY_CURRENT_USER is the
// invoking user's own hive. Each key carries an access list that is checked
// against the caller; inheritable entries of the keys above apply too.
// Writes are atomic and serialised between processes by a file lock.
//
// Key and value names compare ignoring letter case and keep the case they
// were made with. Texts are kept as UTF-16; the ANSI functions convert
// string data through the ANSI code page (CodePage.h) both ways.
//
// A process plays a 32-bit program on 64-bit Windows when KELVO_WOW64 is
// "1" (or after Registry::setWow64Process(true)): then, without
// KEY_WOW64_64KEY, machine-wide "SOFTWARE\..." goes to the 32-bit view
// "SOFTWARE\WOW6432Node\..." (classes: "SOFTWARE\Classes\WOW6432Node\...").

struct HKEY__;
typedef HKEY__ *HKEY;
typedef HKEY *PHKEY;
typedef DWORD REGSAM;
typedef LONG LSTATUS;

struct FILETIME
{
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
typedef FILETIME *PFILETIME;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x00020019;
constexpr REGSAM KEY_WRITE = 0x00020006;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
constexpr DWORD REG_OPTION_VOLATILE = 0x1;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_BADKEY = 1010;
constexpr DWORD ERROR_CANTOPEN = 1011;
constexpr DWORD ERROR_CANTREAD = 1012;
constexpr DWORD ERROR_CANTWRITE = 1013;
constexpr DWORD ERROR_KEY_DELETED = 1018;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;

// The longest key name and value name, in characters.
constexpr DWORD kRegistryMaxKeyNameLength = 255;
constexpr DWORD kRegistryMaxValueNameLength = 16383;

// Creates the key, with every missing key on the way, or opens it when it
// exists. Making a key needs KEY_CREATE_SUB_KEY on the key above it; the
// new key's access list is the descriptor's (when given) plus what it
// inherits.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM desired,
                        const SECURITY_ATTRIBUTES *securityAttributes, PHKEY result, LPDWORD disposition);
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM desired,
                        const SECURITY_ATTRIBUTES *securityAttributes, PHKEY result, LPDWORD disposition);
// ERROR_FILE_NOT_FOUND when the key does not exist; ERROR_ACCESS_DENIED
// when its access list does not grant the rights asked for.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LSTATUS RegCloseKey(HKEY key);

// A null or empty name is the key's default value.
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE *data, DWORD size);
LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE *data, DWORD size);
// With a null data pointer only the type and size are given;
// ERROR_MORE_DATA with the size needed when the buffer is too small.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);
LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName);

// Deletes a key that has no sub-keys (ERROR_ACCESS_DENIED when it has);
// the caller needs DELETE on it. The view flags choose the view.
LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM desired, DWORD reserved);
LSTATUS RegDeleteKeyExA(HKEY key, LPCSTR subKey, REGSAM desired, DWORD reserved);
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);
// Deletes the key and everything below it.
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);
LSTATUS SHDeleteKeyW(HKEY key, LPCWSTR subKey);
LSTATUS SHDeleteKeyA(HKEY key, LPCSTR subKey);

// Sub-keys and values in the order of their names, ignoring letter case.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved, LPWSTR keyClass,
                      LPDWORD classLength, PFILETIME lastWriteTime);
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD dataSize);
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classLength, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values,
                         LPDWORD maxValueNameLength, LPDWORD maxValueLength, LPDWORD securityDescriptorSize,
                         PFILETIME lastWriteTime);

namespace Registry {

inline constexpr const char *kWow64EnvironmentVariable = "KELVO_WOW64";
// The per-user key below which a value also keeps an XDG autostart entry.
inline constexpr const char *kRunKeyPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Whether this process plays a 32-bit program on 64-bit Windows.
bool wow64Process();
void setWow64Process(bool wow64);

// The file of the machine-wide hive and of a user's hive.
QString machineHivePath();
QString userHivePath(uid_t uid);

// The XDG autostart entry kept for a Run value of that name.
QString autostartEntryPath(const QString &valueName);

} // namespace Registry
