#pragma once

#include "Com.h"

#include <QString>

// The firewall's automation interfaces: the rule-based policy of later
// systems and the authorised-applications list of the older one. Both keep
// their entries in one file below the platform root, shared by every
// process; reading is open to all, changing needs an administrator
// (E_ACCESSDENIED otherwise). Rules and entries handed out by a collection
// are live: changing one changes the store.

enum NET_FW_RULE_DIRECTION { NET_FW_RULE_DIR_IN = 1, NET_FW_RULE_DIR_OUT = 2 };
enum NET_FW_ACTION { NET_FW_ACTION_BLOCK = 0, NET_FW_ACTION_ALLOW = 1 };
enum NET_FW_SCOPE { NET_FW_SCOPE_ALL = 0, NET_FW_SCOPE_LOCAL_SUBNET = 1, NET_FW_SCOPE_CUSTOM = 2 };
enum NET_FW_IP_PROTOCOL { NET_FW_IP_PROTOCOL_TCP = 6, NET_FW_IP_PROTOCOL_UDP = 17, NET_FW_IP_PROTOCOL_ANY = 256 };
constexpr long NET_FW_PROFILE2_ALL = 0x7FFFFFFF;

class INetFwRule : public IDispatch
{
public:
    virtual HRESULT get_Name(BSTR *name) = 0;
    virtual HRESULT put_Name(BSTR name) = 0;
    virtual HRESULT get_Description(BSTR *description) = 0;
    virtual HRESULT put_Description(BSTR description) = 0;
    virtual HRESULT get_ApplicationName(BSTR *applicationName) = 0;
    virtual HRESULT put_ApplicationName(BSTR applicationName) = 0;
    virtual HRESULT get_Protocol(LONG *protocol) = 0;
    virtual HRESULT put_Protocol(LONG protocol) = 0;
    virtual HRESULT get_Direction(NET_FW_RULE_DIRECTION *direction) = 0;
    virtual HRESULT put_Direction(NET_FW_RULE_DIRECTION direction) = 0;
    virtual HRESULT get_Enabled(VARIANT_BOOL *enabled) = 0;
    virtual HRESULT put_Enabled(VARIANT_BOOL enabled) = 0;
    virtual HRESULT get_Profiles(LONG *profiles) = 0;
    virtual HRESULT put_Profiles(LONG profiles) = 0;
    virtual HRESULT get_Action(NET_FW_ACTION *action) = 0;
    virtual HRESULT put_Action(NET_FW_ACTION action) = 0;
    virtual HRESULT get_Grouping(BSTR *grouping) = 0;
    virtual HRESULT put_Grouping(BSTR grouping) = 0;
};

class INetFwRules : public IDispatch
{
public:
    virtual HRESULT get_Count(LONG *count) = 0;
    virtual HRESULT Add(INetFwRule *rule) = 0;
    // Removes every rule of that name (letter case ignored); S_OK also when
    // there is none.
    virtual HRESULT Remove(BSTR name) = 0;
    virtual HRESULT Item(BSTR name, INetFwRule **rule) = 0;
    // An IEnumVARIANT whose items hold INetFwRule objects as VT_DISPATCH.
    virtual HRESULT get__NewEnum(IUnknown **enumerator) = 0;
};

class INetFwPolicy2 : public IDispatch
{
public:
    virtual HRESULT get_Rules(INetFwRules **rules) = 0;
};

class INetFwAuthorizedApplication : public IDispatch
{
public:
    virtual HRESULT get_Name(BSTR *name) = 0;
    virtual HRESULT put_Name(BSTR name) = 0;
    virtual HRESULT get_ProcessImageFileName(BSTR *imageFileName) = 0;
    virtual HRESULT put_ProcessImageFileName(BSTR imageFileName) = 0;
    virtual HRESULT get_Scope(NET_FW_SCOPE *scope) = 0;
    virtual HRESULT put_Scope(NET_FW_SCOPE scope) = 0;
    virtual HRESULT get_Enabled(VARIANT_BOOL *enabled) = 0;
    virtual HRESULT put_Enabled(VARIANT_BOOL enabled) = 0;
};

class INetFwAuthorizedApplications : public IDispatch
{
public:
    virtual HRESULT get_Count(LONG *count) = 0;
    // Replaces an entry with the same image file name (letter case ignored).
    virtual HRESULT Add(INetFwAuthorizedApplication *application) = 0;
    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when there is no such entry.
    virtual HRESULT Remove(BSTR imageFileName) = 0;
    virtual HRESULT Item(BSTR imageFileName, INetFwAuthorizedApplication **application) = 0;
};

class INetFwProfile : public IDispatch
{
public:
    virtual HRESULT get_AuthorizedApplications(INetFwAuthorizedApplications **applications) = 0;
};

class INetFwPolicy : public IDispatch
{
public:
    virtual HRESULT get_CurrentProfile(INetFwProfile **profile) = 0;
};

class INetFwMgr : public IDispatch
{
public:
    virtual HRESULT get_LocalPolicy(INetFwPolicy **policy) = 0;
};

extern const CLSID CLSID_NetFwPolicy2;
extern const CLSID CLSID_NetFwRule;
extern const CLSID CLSID_NetFwMgr;
extern const CLSID CLSID_NetFwAuthorizedApplication;
extern const IID IID_INetFwPolicy2;
extern const IID IID_INetFwRules;
extern const IID IID_INetFwRule;
extern const IID IID_INetFwMgr;
extern const IID IID_INetFwPolicy;
extern const IID IID_INetFwProfile;
extern const IID IID_INetFwAuthorizedApplications;
extern const IID IID_INetFwAuthorizedApplication;

namespace Firewall {

// The file that holds the rules and the authorised applications.
QString storePath();

} // namespace Firewall
