#pragma once

#include "WindowsBase.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>

// Security identifiers, access lists, security descriptors and token
// privileges. Accounts map onto Linux users: Everyone is every caller,
// Administrators is effective uid 0, and a user is S-1-22-1-<uid>.

typedef void *PSID;
typedef void *PSECURITY_DESCRIPTOR;
typedef size_t SIZE_T;
typedef void *HLOCAL;
typedef unsigned long ULONG;
typedef DWORD ACCESS_MASK;

struct SID_IDENTIFIER_AUTHORITY
{
    BYTE Value[6];
};
typedef SID_IDENTIFIER_AUTHORITY *PSID_IDENTIFIER_AUTHORITY;

#define SECURITY_WORLD_SID_AUTHORITY {{0, 0, 0, 0, 0, 1}}
#define SECURITY_NT_AUTHORITY {{0, 0, 0, 0, 0, 5}}
constexpr DWORD SECURITY_WORLD_RID = 0;
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;

// An access list made by SetEntriesInAclW; LocalFree releases it.
struct ACL;
typedef ACL *PACL;

enum MULTIPLE_TRUSTEE_OPERATION { NO_MULTIPLE_TRUSTEE = 0, TRUSTEE_IS_IMPERSONATE = 1 };
enum TRUSTEE_FORM { TRUSTEE_IS_SID = 0, TRUSTEE_IS_NAME = 1, TRUSTEE_BAD_FORM = 2 };
enum TRUSTEE_TYPE {
    TRUSTEE_IS_UNKNOWN = 0,
    TRUSTEE_IS_USER = 1,
    TRUSTEE_IS_GROUP = 2,
    TRUSTEE_IS_DOMAIN = 3,
    TRUSTEE_IS_ALIAS = 4,
    TRUSTEE_IS_WELL_KNOWN_GROUP = 5,
};
enum ACCESS_MODE { NOT_USED_ACCESS = 0, GRANT_ACCESS = 1, SET_ACCESS = 2, DENY_ACCESS = 3, REVOKE_ACCESS = 4 };

struct TRUSTEE_W
{
    TRUSTEE_W *pMultipleTrustee;
    MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
    TRUSTEE_FORM TrusteeForm;
    TRUSTEE_TYPE TrusteeType;
    LPWSTR ptstrName; // a name, or a PSID for TRUSTEE_IS_SID
};

struct EXPLICIT_ACCESS_W
{
    DWORD grfAccessPermissions;
    ACCESS_MODE grfAccessMode;
    DWORD grfInheritance;
    TRUSTEE_W Trustee;
};
typedef EXPLICIT_ACCESS_W *PEXPLICIT_ACCESS_W;

constexpr DWORD NO_INHERITANCE = 0x0;
constexpr DWORD OBJECT_INHERIT_ACE = 0x1;
constexpr DWORD CONTAINER_INHERIT_ACE = 0x2;
constexpr DWORD NO_PROPAGATE_INHERIT_ACE = 0x4;
constexpr DWORD INHERIT_ONLY_ACE = 0x8;
constexpr DWORD SUB_CONTAINERS_AND_OBJECTS_INHERIT = 0x3;

constexpr DWORD DELETE = 0x00010000;
constexpr DWORD READ_CONTROL = 0x00020000;
constexpr DWORD WRITE_DAC = 0x00040000;
constexpr DWORD WRITE_OWNER = 0x00080000;
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;
constexpr DWORD GENERIC_ALL = 0x10000000;
constexpr DWORD GENERIC_EXECUTE = 0x20000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_READ = 0x80000000;

constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
// Room for this layer's descriptor, which keeps a pointer to its list.
constexpr SIZE_T SECURITY_DESCRIPTOR_MIN_LENGTH = 64;

struct SECURITY_ATTRIBUTES
{
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES *LPSECURITY_ATTRIBUTES;

constexpr UINT LMEM_FIXED = 0x0;
constexpr UINT LMEM_ZEROINIT = 0x40;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

constexpr DWORD ERROR_INVALID_SID = 1337;
constexpr DWORD ERROR_INVALID_ACL = 1336;
constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;
constexpr DWORD ERROR_NONE_MAPPED = 1332;
constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;
constexpr DWORD ERROR_UNKNOWN_REVISION = 1305;

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount, DWORD subAuthority0,
                              DWORD subAuthority1, DWORD subAuthority2, DWORD subAuthority3, DWORD subAuthority4,
                              DWORD subAuthority5, DWORD subAuthority6, DWORD subAuthority7, PSID *sid);
PSID FreeSid(PSID sid);
BOOL IsValidSid(PSID sid);

void BuildExplicitAccessWithNameW(PEXPLICIT_ACCESS_W explicitAccess, LPWSTR trusteeName, DWORD accessPermissions,
                                  ACCESS_MODE accessMode, DWORD inheritance);
// Merges the entries into a copy of the old list (which may be null); names
// are resolved to their accounts here, ERROR_NONE_MAPPED for an unknown one.
DWORD SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL *newAcl);

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL memory);

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl, BOOL daclDefaulted);

// Token privileges. Root holds every privilege; other users hold none that
// this layer knows, so enabling one reports ERROR_NOT_ALL_ASSIGNED.
typedef HANDLE *PHANDLE;
struct LUID
{
    DWORD LowPart;
    LONG HighPart;
};
typedef LUID *PLUID;
struct LUID_AND_ATTRIBUTES
{
    LUID Luid;
    DWORD Attributes;
};
struct TOKEN_PRIVILEGES
{
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
};
typedef TOKEN_PRIVILEGES *PTOKEN_PRIVILEGES;

constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
#define SE_DEBUG_NAME u"SeDebugPrivilege"

// The process argument is GetCurrentProcess()'s pseudo handle.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid);
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previousState, LPDWORD returnLength);

namespace AccessControl {

inline constexpr const char *kEveryone = "S-1-1-0";
inline constexpr const char *kAdministrators = "S-1-5-32-544";

// One entry of an access list, in the form the registry stores it.
struct Entry
{
    QString sid;
    DWORD mask = 0;
    DWORD inheritance = NO_INHERITANCE;
    bool allow = true;
};

QString userSid(uid_t uid);
// The accounts the calling process acts as (by its effective uid).
QStringList callerSids();
bool callerIsAdministrator();

// The entries of a descriptor's access list; false for a pointer that is
// not an initialised descriptor. *hasDacl is false when no list is set.
bool entriesOf(PSECURITY_DESCRIPTOR descriptor, QList<Entry> *entries, bool *hasDacl);

// The rights the entries grant to the accounts; denials take precedence.
DWORD grantedAccess(const QList<Entry> &entries, const QStringList &sids);

// Whether SeDebugPrivilege was enabled in this process.
bool debugPrivilegeEnabled();

} // namespace AccessControl
