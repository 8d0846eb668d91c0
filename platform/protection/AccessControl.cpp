/*
 * Implements security identifiers, access lists, security descriptors and token privileges on
 * plain memory blocks with layouts of their own. A SID is a heap SidData block. An access list is
 * one block holding an AclHeader and fixed-size AceData records that keep each account as SID
 * text. A descriptor is a DescriptorData written into the caller's buffer, which keeps only a
 * pointer to its list. SetEntriesInAclW reads an old list into AccessControl::Entry values, merges
 * the explicit entries and writes a new block; entriesOf and grantedAccess read descriptors back
 * for access checks. Each block starts with a magic word, so readers reject foreign pointers. The
 * debug privilege is one process-wide flag.
 */
#include "AccessControl.h"

#include "HandleTable.h"
#include "InvokingUser.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr DWORD kSidMagic = 0x53494431;        // "SID1"
constexpr DWORD kAclMagic = 0x41434c31;        // "ACL1"
constexpr DWORD kDescriptorMagic = 0x53444331; // "SDC1"
// Eight matches the eight sub-authority arguments of AllocateAndInitializeSid.
constexpr int kMaxSubAuthorities = 8;
// Space for an account's SID text in each record, terminator included; makeAcl cuts longer text to
// 95 characters.
constexpr int kSidTextSize = 96;

// The six authority bytes form one big-endian number. count tells how many of the sub-authorities
// are in use.
struct SidData
{
    DWORD magic;
    BYTE authority[6];
    BYTE count;
    DWORD subAuthorities[kMaxSubAuthorities];
};

// A fixed-size record, so the records can be indexed straight after the header. sid is NUL-padded
// text, and allow is 1 or 0.
struct AceData
{
    DWORD mask;
    DWORD inheritance;
    DWORD allow;
    char sid[kSidTextSize];
};

// Written into the caller's descriptor buffer; the static_assert keeps it within the minimum
// length callers allocate.
struct DescriptorData
{
    DWORD magic;
    DWORD revision;
    BOOL daclPresent;
    BOOL daclDefaulted;
    PACL dacl;
};
static_assert(sizeof(DescriptorData) <= SECURITY_DESCRIPTOR_MIN_LENGTH, "descriptor does not fit its minimum length");

// The LUID low part that LookupPrivilegeValueW hands out for SeDebugPrivilege and that
// AdjustTokenPrivileges recognises.
constexpr DWORD kDebugPrivilegeLow = 20;

// Process-wide and atomic, since any thread may adjust or read it.
std::atomic<bool> g_debugPrivilege{false};

// Holds no state. Its type lets AdjustTokenPrivileges recognise handles that OpenProcessToken
// made, and closing it has nothing to release.
class TokenObject : public HandleObject
{
public:
    void close() override {}
};

// Authority bytes {0,0,0,0,0,5} with sub-authorities 32 and 544 give "S-1-5-32-544", the
// kAdministrators text.
QString sidText(const SidData *sid)
{
    quint64 authority = 0;
    for (BYTE byte : sid->authority)
        authority = (authority << 8) | byte;
    QString text = QStringLiteral("S-1-%1").arg(authority);
    for (int i = 0; i < sid->count; ++i)
        text += QStringLiteral("-%1").arg(sid->subAuthorities[i]);
    return text;
}

// Resolves an account name as the access-list functions take it.
bool sidForName(const QString &name, QString *sid)
{
    if (name.compare(QLatin1String("Everyone"), Qt::CaseInsensitive) == 0) {
        *sid = QString::fromLatin1(AccessControl::kEveryone);
        return true;
    }
    if (name.compare(QLatin1String("Administrators"), Qt::CaseInsensitive) == 0
        || name.compare(QLatin1String("BUILTIN\\Administrators"), Qt::CaseInsensitive) == 0) {
        *sid = QString::fromLatin1(AccessControl::kAdministrators);
        return true;
    }
    // Any other name loses the domain before its last backslash and is looked up as a local user:
    // "PC\someone" becomes S-1-22-1-<uid of someone>.
    QString account = name;
    const int slash = account.lastIndexOf(QLatin1Char('\\'));
    if (slash >= 0)
        account = account.mid(slash + 1);
    uid_t uid = 0;
    if (!InvokingUser::lookUp(account, &uid))
        return false;
    *sid = AccessControl::userSid(uid);
    return true;
}

struct AclHeader
{
    DWORD magic;
    DWORD count;
};

PACL makeAcl(const QList<AccessControl::Entry> &entries)
{
    // Header and records share one LocalAlloc block, so LocalFree releases the list whole. An
    // empty list is just a header with count 0.
    const size_t size = sizeof(AclHeader) + sizeof(AceData) * static_cast<size_t>(entries.size());
    // LPTR zero-fills the block, so every SID text ends in NUL after memcpy.
    auto *header = static_cast<AclHeader *>(LocalAlloc(LPTR, size));
    if (!header)
        return nullptr;
    header->magic = kAclMagic;
    header->count = static_cast<DWORD>(entries.size());
    auto *aces = reinterpret_cast<AceData *>(header + 1);
    for (int i = 0; i < entries.size(); ++i) {
        aces[i].mask = entries[i].mask;
        aces[i].inheritance = entries[i].inheritance;
        aces[i].allow = entries[i].allow ? 1 : 0;
        // Longer text is cut to leave room for the terminator.
        const QByteArray sid = entries[i].sid.toLatin1().left(kSidTextSize - 1);
        std::memcpy(aces[i].sid, sid.constData(), static_cast<size_t>(sid.size()));
    }
    return reinterpret_cast<PACL>(header);
}

// Appends to *entries without clearing them. It reads as many records as the header's count gives.
bool readAcl(PACL acl, QList<AccessControl::Entry> *entries)
{
    const auto *header = reinterpret_cast<const AclHeader *>(acl);
    if (!header || header->magic != kAclMagic)
        return false;
    const auto *aces = reinterpret_cast<const AceData *>(header + 1);
    for (DWORD i = 0; i < header->count; ++i) {
        AccessControl::Entry entry;
        entry.mask = aces[i].mask;
        entry.inheritance = aces[i].inheritance;
        entry.allow = aces[i].allow != 0;
        // strnlen keeps the text within the 96-byte field.
        entry.sid = QString::fromLatin1(aces[i].sid, static_cast<int>(strnlen(aces[i].sid, kSidTextSize)));
        entries->append(entry);
    }
    return true;
}

} // namespace

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount, DWORD subAuthority0,
                              DWORD subAuthority1, DWORD subAuthority2, DWORD subAuthority3, DWORD subAuthority4,
                              DWORD subAuthority5, DWORD subAuthority6, DWORD subAuthority7, PSID *sid)
{
    // More than eight sub-authorities is refused.
    if (!authority || !sid || subAuthorityCount > kMaxSubAuthorities) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The block comes from calloc, so the free in FreeSid releases it.
    auto *data = static_cast<SidData *>(std::calloc(1, sizeof(SidData)));
    if (!data) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    data->magic = kSidMagic;
    std::memcpy(data->authority, authority->Value, sizeof data->authority);
    data->count = subAuthorityCount;
    const DWORD subAuthorities[kMaxSubAuthorities] = {subAuthority0, subAuthority1, subAuthority2, subAuthority3,
                                                      subAuthority4, subAuthority5, subAuthority6, subAuthority7};
    // All eight values are stored, but sidText reads only the first count of them.
    std::memcpy(data->subAuthorities, subAuthorities, sizeof subAuthorities);
    *sid = data;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

PSID FreeSid(PSID sid)
{
    std::free(sid);
    return nullptr;
}

BOOL IsValidSid(PSID sid)
{
    // Only the magic word is checked.
    return sid && static_cast<SidData *>(sid)->magic == kSidMagic ? TRUE : FALSE;
}

void BuildExplicitAccessWithNameW(PEXPLICIT_ACCESS_W explicitAccess, LPWSTR trusteeName, DWORD accessPermissions,
                                  ACCESS_MODE accessMode, DWORD inheritance)
{
    if (!explicitAccess)
        return;
    explicitAccess->grfAccessPermissions = accessPermissions;
    explicitAccess->grfAccessMode = accessMode;
    explicitAccess->grfInheritance = inheritance;
    explicitAccess->Trustee.pMultipleTrustee = nullptr;
    explicitAccess->Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
    explicitAccess->Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    explicitAccess->Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    // Only the pointer is stored, so the name has to stay alive until SetEntriesInAclW reads it.
    explicitAccess->Trustee.ptstrName = trusteeName;
}

namespace {

DWORD mergeEntries(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL *newAcl);

} // namespace

// The result is also left as the thread's last error, as callers report that.
DWORD SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL *newAcl)
{
    const DWORD result = mergeEntries(count, entries, oldAcl, newAcl);
    SetLastError(result);
    return result;
}

namespace {

// Old entries come first, then each explicit entry in order. SET removes the account's earlier
// entries and adds the new one, REVOKE only removes, NOT_USED is skipped, GRANT adds, and DENY
// goes to the front. For example, [allow Everyone READ] plus SET Everyone WRITE gives [allow
// Everyone WRITE]. An error returns before *newAcl is written.
DWORD mergeEntries(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL *newAcl)
{
    if (!newAcl || (count > 0 && !entries))
        return ERROR_INVALID_PARAMETER;
    QList<AccessControl::Entry> result;
    // A null old list starts empty; a non-null pointer without the list magic gives
    // ERROR_INVALID_ACL.
    if (oldAcl && !readAcl(oldAcl, &result))
        return ERROR_INVALID_ACL;
    for (ULONG i = 0; i < count; ++i) {
        const EXPLICIT_ACCESS_W &in = entries[i];
        QString sid;
        if (in.Trustee.TrusteeForm == TRUSTEE_IS_SID) {
            // For the SID form, ptstrName holds a PSID rather than text.
            auto *data = reinterpret_cast<SidData *>(in.Trustee.ptstrName);
            if (!IsValidSid(data))
                return ERROR_INVALID_SID;
            sid = sidText(data);
        } else if (in.Trustee.TrusteeForm == TRUSTEE_IS_NAME) {
            if (!in.Trustee.ptstrName)
                return ERROR_INVALID_PARAMETER;
            if (!sidForName(QString::fromUtf16(in.Trustee.ptstrName), &sid))
                return ERROR_NONE_MAPPED;
        } else {
            return ERROR_INVALID_PARAMETER;
        }
        if (in.grfAccessMode == SET_ACCESS || in.grfAccessMode == REVOKE_ACCESS) {
            // Removes every entry for the account, allowing and denying alike.
            result.removeIf([&sid](const AccessControl::Entry &e) { return e.sid == sid; });
        }
        if (in.grfAccessMode == REVOKE_ACCESS || in.grfAccessMode == NOT_USED_ACCESS)
            continue;
        AccessControl::Entry entry;
        entry.sid = sid;
        entry.mask = in.grfAccessPermissions;
        entry.inheritance = in.grfInheritance;
        // DENY_ACCESS is the only denying mode that reaches here; GRANT and SET allow.
        entry.allow = in.grfAccessMode != DENY_ACCESS;
        if (entry.allow)
            result.append(entry);
        else
            result.prepend(entry);
    }
    *newAcl = makeAcl(result);
    // A null result can only come from a failed allocation.
    return *newAcl ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

} // namespace

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes)
{
    // A zero-byte request still gets a one-byte block, so success always returns a usable pointer.
    // Only LMEM_ZEROINIT changes the behaviour.
    void *memory = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
    if (!memory)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return memory;
}

HLOCAL LocalFree(HLOCAL memory)
{
    std::free(memory);
    return nullptr;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision)
{
    if (!descriptor) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    auto *data = static_cast<DescriptorData *>(descriptor);
    // Only sizeof DescriptorData bytes are cleared, and the magic marks the buffer as initialised
    // for the later calls.
    std::memset(data, 0, sizeof *data);
    data->magic = kDescriptorMagic;
    data->revision = revision;
    return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl, BOOL daclDefaulted)
{
    auto *data = static_cast<DescriptorData *>(descriptor);
    if (!data || data->magic != kDescriptorMagic) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    QList<AccessControl::Entry> ignored;
    // The list is checked for its magic when present. Only its pointer is stored, so the list must
    // outlive the descriptor.
    if (daclPresent && dacl && !readAcl(dacl, &ignored)) {
        SetLastError(ERROR_INVALID_ACL);
        return FALSE;
    }
    data->daclPresent = daclPresent;
    // A descriptor without a list, or with a present but null list, makes entriesOf report no
    // list.
    data->dacl = daclPresent ? dacl : nullptr;
    data->daclDefaulted = daclDefaulted;
    return TRUE;
}

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token)
{
    // Any handle other than INVALID_HANDLE_VALUE is refused with access denied; a null token
    // pointer gives invalid parameter.
    if (!token || process != INVALID_HANDLE_VALUE) {
        // Only the process's own token is open to it.
        SetLastError(process == INVALID_HANDLE_VALUE ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    *token = HandleTable::instance().add(std::make_shared<TokenObject>());
    return TRUE;
}

BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid)
{
    // Only the local system, a null or empty name, is accepted.
    if (systemName && *systemName) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!name || !luid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // SeDebugPrivilege is the only privilege known, in any letter case.
    if (QString::fromUtf16(name).compare(QLatin1String("SeDebugPrivilege"), Qt::CaseInsensitive) != 0) {
        SetLastError(ERROR_NO_SUCH_PRIVILEGE);
        return FALSE;
    }
    luid->LowPart = kDebugPrivilegeLow;
    luid->HighPart = 0;
    return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previousState, LPDWORD returnLength)
{
    if (!HandleTable::instance().find<TokenObject>(token)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // previousState describes the single debug privilege as it was before this call.
    if (previousState && bufferLength < sizeof(TOKEN_PRIVILEGES)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (previousState) {
        previousState->PrivilegeCount = 1;
        previousState->Privileges[0].Luid = {kDebugPrivilegeLow, 0};
        previousState->Privileges[0].Attributes = g_debugPrivilege ? SE_PRIVILEGE_ENABLED : 0;
    }
    if (returnLength)
        *returnLength = sizeof(TOKEN_PRIVILEGES);
    // disableAll clears the flag and ignores newState.
    if (disableAll) {
        g_debugPrivilege = false;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (!newState) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    bool allAssigned = true;
    // Only the first privilege in newState is examined.
    for (DWORD i = 0; i < newState->PrivilegeCount && i < 1; ++i) {
        const LUID_AND_ATTRIBUTES &privilege = newState->Privileges[i];
        // An unknown LUID leaves the flag alone, and the call still succeeds with
        // ERROR_NOT_ALL_ASSIGNED.
        if (privilege.Luid.LowPart != kDebugPrivilegeLow || privilege.Luid.HighPart != 0) {
            allAssigned = false;
            continue;
        }
        // A caller whose effective uid is not 0 cannot change the flag either way.
        if (!AccessControl::callerIsAdministrator()) {
            allAssigned = false;
            continue;
        }
        // Attributes without SE_PRIVILEGE_ENABLED disable the privilege.
        g_debugPrivilege = (privilege.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
    // Success with a last error that tells whether every privilege was held.
    SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}

QString AccessControl::userSid(uid_t uid)
{
    // uid 1000 gives "S-1-22-1-1000".
    return QStringLiteral("S-1-22-1-%1").arg(uid);
}

QStringList AccessControl::callerSids()
{
    // Everyone and the caller's own SID are always included; Administrators only when the
    // effective uid is 0.
    QStringList sids{QString::fromLatin1(kEveryone), userSid(geteuid())};
    if (callerIsAdministrator())
        sids.append(QString::fromLatin1(kAdministrators));
    return sids;
}

bool AccessControl::callerIsAdministrator()
{
    // Goes by the effective uid, so a setuid-root process counts as an administrator.
    return geteuid() == 0;
}

bool AccessControl::entriesOf(PSECURITY_DESCRIPTOR descriptor, QList<Entry> *entries, bool *hasDacl)
{
    const auto *data = static_cast<const DescriptorData *>(descriptor);
    if (!data || data->magic != kDescriptorMagic)
        return false;
    *hasDacl = data->daclPresent && data->dacl;
    if (!*hasDacl)
        return true;
    // Appends the entries; false when the stored pointer has no list magic.
    return readAcl(data->dacl, entries);
}

DWORD AccessControl::grantedAccess(const QList<Entry> &entries, const QStringList &sids)
{
    DWORD allowed = 0;
    DWORD denied = 0;
    // Entries for other accounts are skipped, and the order of entries does not matter.
    for (const Entry &entry : entries) {
        if (!sids.contains(entry.sid))
            continue;
        if (entry.allow)
            allowed |= entry.mask;
        else
            denied |= entry.mask;
    }
    // Allow 0x3 for Everyone and deny 0x2 for the user give 0x1 to a caller holding both SIDs;
    // generic bits are compared as plain bits.
    return allowed & ~denied;
}

bool AccessControl::debugPrivilegeEnabled()
{
    return g_debugPrivilege;
}
