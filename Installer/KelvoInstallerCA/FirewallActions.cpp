/*
 * Adds and removes the installer's firewall exceptions for one program through the COM firewall
 * interfaces. It uses the rule API when MpsSvc runs and the older authorized-applications list
 * when SharedAccess runs. Each export converts its ANSI path with AnsiArgument, checks the
 * service, then calls the helpers in the anonymous namespace. walkRules, AddFirewallRule,
 * RemoveFirewallRule and withAuthorizedApplications each own one COM initialisation and release
 * every interface they obtain, so the lambdas they call only borrow the objects. Adding looks up a
 * matching rule per direction before creating one, while removal goes by the fixed rule names
 * rather than by path.
 */
#include "KelvoInstallerCA.h"

#include "AnsiArgument.h"
#include "CustomActions.h"
#include "Firewall.h"
#include "ServiceControl.h"

#include <QString>

#include <functional>

namespace {

// RemoveFWRuleCA deletes by these names, so rules that carry any other name are left in place by
// it.
const char16_t kRuleNameIn[] = u"KELVO (IN)";
const char16_t kRuleNameOut[] = u"KELVO (OUT)";
const char16_t kRuleDescription[] = u"KELVO";
const char16_t kRuleGrouping[] = u"KELVO";
// MpsSvc gates the rule API exports and SharedAccess gates the authorized-applications exports;
// when the service is not running, nothing is done.
const char16_t kVistaFirewallService[] = u"MpsSvc";
const char16_t kXpFirewallService[] = u"SharedAccess";
// FindAuthorizedApplication reads this result from Item() as "not listed" rather than as a
// failure.
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// Text handed to the firewall objects, freed when it goes.
class Bstr
{
public:
    // Each instance holds its own allocated copy of the text, which lives until the destructor
    // runs.
    explicit Bstr(const WCHAR *text) : m_text(SysAllocString(text)) {}
    ~Bstr() { SysFreeString(m_text); }
    // Copying is deleted so that each BSTR is freed exactly once, by its own destructor.
    Bstr(const Bstr &) = delete;
    Bstr &operator=(const Bstr &) = delete;
    // The implicit conversion lets a Bstr be passed straight to the put_, Item and Remove calls
    // that take a BSTR.
    operator BSTR() const { return m_text; }

private:
    BSTR m_text;
};

// Releases the object only if it is set and then nulls the pointer, so cleanup can run
// unconditionally at the end of each helper, even on pointers that were never filled.
template<typename T>
void release(T *&object)
{
    if (object)
        object->Release();
    object = nullptr;
}

// The rule's name comes with its BSTR length and the path is null-terminated; for example,
// C:\App\X.EXE matches c:\app\x.exe.
bool equalsIgnoringCase(const WCHAR *a, unsigned int aLength, const WCHAR *b)
{
    return QString::fromUtf16(a, aLength).compare(QString::fromUtf16(b), Qt::CaseInsensitive) == 0;
}

// Walks the policy's rules; the visitor sees each rule that has an
// application name and says whether to stop. False when the rules could
// not be walked.
template<typename Visit>
bool walkRules(Visit visit)
{
    // The result is kept so that CoUninitialize runs only if this call succeeded, which includes
    // S_FALSE when COM was already set up on the thread.
    const HRESULT init = CoInitialize(nullptr);
    bool walked = false;
    INetFwPolicy2 *policy = nullptr;
    INetFwRules *rules = nullptr;
    IUnknown *enumeratorObject = nullptr;
    IEnumVARIANT *enumerator = nullptr;
    LONG count = 0;
    // The chain stops at the first failing step; the pointers after it stay null and release()
    // skips them.
    if (SUCCEEDED(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                                   reinterpret_cast<void **>(&policy)))
        && SUCCEEDED(policy->get_Rules(&rules)) && SUCCEEDED(rules->get_Count(&count))
        && SUCCEEDED(rules->get__NewEnum(&enumeratorObject))
        && SUCCEEDED(enumeratorObject->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void **>(&enumerator)))) {
        walked = true;
        // The loop runs at most the count read before the walk, and it also ends early when Next
        // yields no item.
        for (LONG i = 0; i < count; ++i) {
            VARIANT item;
            VariantInit(&item);
            ULONG fetched = 0;
            // Any result other than S_OK, or a short fetch, ends the loop, but the walk still
            // reports true.
            if (enumerator->Next(1, &item, &fetched) != S_OK || fetched != 1) {
                VariantClear(&item);
                break;
            }
            INetFwRule *rule = nullptr;
            bool stop = false;
            // Items that are not COM objects, or that do not expose INetFwRule, are skipped
            // without calling the visitor.
            if ((item.vt == VT_DISPATCH || item.vt == VT_UNKNOWN) && item.punkVal
                && SUCCEEDED(item.punkVal->QueryInterface(IID_INetFwRule, reinterpret_cast<void **>(&rule)))) {
                BSTR application = nullptr;
                // Rules without an application name never reach the visitor, so they can never
                // match a path.
                if (SUCCEEDED(rule->get_ApplicationName(&application)) && application)
                    stop = visit(rule, application);
                // This call runs whether or not a name was returned.
                SysFreeString(application);
            }
            release(rule);
            VariantClear(&item);
            if (stop)
                break;
        }
    }
    release(enumerator);
    release(enumeratorObject);
    release(rules);
    release(policy);
    if (SUCCEEDED(init))
        CoUninitialize();
    // True means the enumeration was reached, not that any rule matched.
    return walked;
}

// Fills found and enabled from the first rule whose direction and application path (case ignored)
// match. It returns the walk's result, so true with found still false means there is no such rule.
bool FindFirewallRule(const WCHAR *path, NET_FW_RULE_DIRECTION direction, bool *found, bool *enabled)
{
    *found = false;
    *enabled = false;
    return walkRules([&](INetFwRule *rule, BSTR application) {
        NET_FW_RULE_DIRECTION ruleDirection = NET_FW_RULE_DIR_IN;
        if (FAILED(rule->get_Direction(&ruleDirection)) || ruleDirection != direction
            || !equalsIgnoringCase(application, SysStringLen(application), path))
            return false;
        *found = true;
        VARIANT_BOOL ruleEnabled = VARIANT_FALSE;
        *enabled = SUCCEEDED(rule->get_Enabled(&ruleEnabled)) && ruleEnabled != VARIANT_FALSE;
        // Stopping at the first match means later duplicates are never inspected.
        return true;
    });
}

// Enables only the first matching rule. It returns false both when no rule matches and when
// put_Enabled fails, and it ignores whether the walk itself succeeded.
bool EnableFirewallRule(const WCHAR *path, NET_FW_RULE_DIRECTION direction)
{
    bool enabled = false;
    walkRules([&](INetFwRule *rule, BSTR application) {
        NET_FW_RULE_DIRECTION ruleDirection = NET_FW_RULE_DIR_IN;
        if (FAILED(rule->get_Direction(&ruleDirection)) || ruleDirection != direction
            || !equalsIgnoringCase(application, SysStringLen(application), path))
            return false;
        enabled = SUCCEEDED(rule->put_Enabled(VARIANT_TRUE));
        return true;
    });
    return enabled;
}

// Builds an allow rule for one program in one direction, covering all protocols and all profiles.
// The return value depends only on Add, since the put_ results are not checked.
bool AddFirewallRule(const WCHAR *name, const WCHAR *application, const WCHAR *description, const WCHAR *grouping,
                     NET_FW_RULE_DIRECTION direction)
{
    const HRESULT init = CoInitialize(nullptr);
    bool added = false;
    INetFwPolicy2 *policy = nullptr;
    INetFwRules *rules = nullptr;
    INetFwRule *rule = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                                   reinterpret_cast<void **>(&policy)))
        && SUCCEEDED(policy->get_Rules(&rules))
        && SUCCEEDED(CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule,
                                      reinterpret_cast<void **>(&rule)))) {
        // These copies live until the end of the block, after Add has run.
        const Bstr ruleName(name);
        const Bstr ruleDescription(description);
        const Bstr ruleApplication(application);
        const Bstr ruleGrouping(grouping);
        rule->put_Name(ruleName);
        rule->put_Description(ruleDescription);
        rule->put_ApplicationName(ruleApplication);
        rule->put_Protocol(NET_FW_IP_PROTOCOL_ANY);
        rule->put_Enabled(VARIANT_TRUE);
        rule->put_Profiles(NET_FW_PROFILE2_ALL);
        rule->put_Direction(direction);
        rule->put_Action(NET_FW_ACTION_ALLOW);
        rule->put_Grouping(ruleGrouping);
        added = SUCCEEDED(rules->Add(rule));
    }
    release(rule);
    release(rules);
    release(policy);
    if (SUCCEEDED(init))
        CoUninitialize();
    return added;
}

// Removes by rule name from the current policy; the program path plays no part.
bool RemoveFirewallRule(const WCHAR *name)
{
    const HRESULT init = CoInitialize(nullptr);
    bool removed = false;
    INetFwPolicy2 *policy = nullptr;
    INetFwRules *rules = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                                   reinterpret_cast<void **>(&policy)))
        && SUCCEEDED(policy->get_Rules(&rules))) {
        const Bstr ruleName(name);
        removed = SUCCEEDED(rules->Remove(ruleName));
    }
    release(rules);
    release(policy);
    if (SUCCEEDED(init))
        CoUninitialize();
    return removed;
}

// The XP helpers initialise COM for an apartment without OLE1 DDE and go
// on when the thread already runs another model.
HRESULT initialiseForXp()
{
    return CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
}

// Gets the current profile through the older manager interface. On success the caller owns
// *profile and must release it; on failure *profile is left null.
bool GetFirewallProfile(INetFwProfile **profile)
{
    *profile = nullptr;
    INetFwMgr *manager = nullptr;
    INetFwPolicy *policy = nullptr;
    bool got = SUCCEEDED(CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr,
                                          reinterpret_cast<void **>(&manager)))
        && SUCCEEDED(manager->get_LocalPolicy(&policy)) && SUCCEEDED(policy->get_CurrentProfile(profile));
    release(policy);
    release(manager);
    // A partly completed chain may have set *profile, so it is released here and a failure leaves
    // nothing to free.
    if (!got)
        release(*profile);
    return got;
}

// Runs use on the current profile's authorized-applications list inside its own COM
// initialisation. It returns false if COM, the profile or the list cannot be reached, and
// otherwise returns use's result.
bool withAuthorizedApplications(const std::function<bool(INetFwAuthorizedApplications *)> &use)
{
    const HRESULT init = initialiseForXp();
    // RPC_E_CHANGED_MODE means COM already runs in another model on this thread, so the work goes
    // on, but CoUninitialize is skipped because this call failed.
    if (FAILED(init) && init != RPC_E_CHANGED_MODE)
        return false;
    bool result = false;
    INetFwProfile *profile = nullptr;
    INetFwAuthorizedApplications *applications = nullptr;
    if (GetFirewallProfile(&profile) && SUCCEEDED(profile->get_AuthorizedApplications(&applications)))
        result = use(applications);
    release(applications);
    release(profile);
    if (SUCCEEDED(init))
        CoUninitialize();
    return result;
}

// True with found false means the path is not listed; false means Item or the list itself could
// not be reached.
bool FindAuthorizedApplication(const WCHAR *path, bool *found, bool *enabled)
{
    *found = false;
    *enabled = false;
    return withAuthorizedApplications([&](INetFwAuthorizedApplications *applications) {
        const Bstr image(path);
        INetFwAuthorizedApplication *application = nullptr;
        const HRESULT hr = applications->Item(image, &application);
        // Not being listed is an answer, not a failure.
        if (hr == kNotFound)
            return true;
        if (FAILED(hr))
            return false;
        // A success that returns no object leaves found false.
        if (application) {
            *found = true;
            VARIANT_BOOL applicationEnabled = VARIANT_FALSE;
            *enabled = SUCCEEDED(application->get_Enabled(&applicationEnabled)) && applicationEnabled != VARIANT_FALSE;
            release(application);
        }
        return true;
    });
}

// Name and scope are set only for a non-empty name. Any failing step returns false before Add, and
// the created object is not released on that path.
bool AddAuthorizedApplication(const WCHAR *name, const WCHAR *path)
{
    return withAuthorizedApplications([&](INetFwAuthorizedApplications *applications) {
        INetFwAuthorizedApplication *application = nullptr;
        if (FAILED(CoCreateInstance(CLSID_NetFwAuthorizedApplication, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_INetFwAuthorizedApplication, reinterpret_cast<void **>(&application))))
            return false;
        bool ok = true;
        const Bstr image(path);
        ok = ok && SUCCEEDED(application->put_ProcessImageFileName(image));
        if (ok && name && *name) {
            const Bstr applicationName(name);
            ok = SUCCEEDED(application->put_Name(applicationName))
                && SUCCEEDED(application->put_Scope(NET_FW_SCOPE_ALL));
        }
        ok = ok && SUCCEEDED(applications->Add(application));
        release(application);
        return ok;
    });
}

bool RemoveAuthorizedApplication(const WCHAR *path)
{
    return withAuthorizedApplications([&](INetFwAuthorizedApplications *applications) {
        const Bstr image(path);
        return SUCCEEDED(applications->Remove(image));
    });
}

} // namespace

// Any failure to open the manager, open the service or read its status reads as not running.
// Callers therefore cannot tell a stopped service from a missing one.
bool IsServiceRunning(const char16_t *serviceName)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager)
        return false;
    bool running = false;
    SC_HANDLE service = OpenServiceW(manager, serviceName, SERVICE_QUERY_STATUS);
    if (service) {
        SERVICE_STATUS status{};
        running = QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return running;
}

// For each direction in turn, a matching rule is enabled if it needs it, and otherwise a new rule
// is added under that direction's name. A failed walk or a failed add returns at once, so an
// inbound failure leaves the outbound direction untouched.
void AddFWRuleCA(const char *programPath)
{
    AnsiArgument path;
    if (!path.convert(programPath))
        return;
    if (!IsServiceRunning(kVistaFirewallService))
        return;
    const struct {
        const WCHAR *name;
        NET_FW_RULE_DIRECTION direction;
    } directions[] = {{kRuleNameIn, NET_FW_RULE_DIR_IN}, {kRuleNameOut, NET_FW_RULE_DIR_OUT}};
    for (const auto &entry : directions) {
        bool found = false;
        bool enabled = false;
        if (!FindFirewallRule(path.text(), entry.direction, &found, &enabled))
            return;
        if (found) {
            if (!enabled)
                EnableFirewallRule(path.text(), entry.direction);
            continue;
        }
        if (!AddFirewallRule(entry.name, path.text(), kRuleDescription, kRuleGrouping, entry.direction))
            return;
    }
}

// Returns TRUE only when both named rules were removed; the outbound rule is tried only after the
// inbound one went. It also returns FALSE when the service is not running.
BOOL RemoveFWRuleCA(void)
{
    if (!IsServiceRunning(kVistaFirewallService))
        return FALSE;
    bool removed = RemoveFirewallRule(kRuleNameIn);
    if (removed)
        removed = RemoveFirewallRule(kRuleNameOut);
    return removed ? TRUE : FALSE;
}

// The list entry takes the inbound rule name as its display name.
void AddFWRuleXPCA(const char *programPath)
{
    AnsiArgument path;
    if (!path.convert(programPath))
        return;
    if (!IsServiceRunning(kXpFirewallService))
        return;
    bool found = false;
    bool enabled = false;
    if (!FindAuthorizedApplication(path.text(), &found, &enabled))
        return;
    // Adding again replaces a disabled entry by an enabled one.
    if (!found || !enabled)
        AddAuthorizedApplication(kRuleNameIn, path.text());
}

// Removes the path's entry only while SharedAccess runs; the result is ignored.
void RemoveFWRuleXPCA(const char *programPath)
{
    AnsiArgument path;
    if (!path.convert(programPath))
        return;
    if (IsServiceRunning(kXpFirewallService))
        RemoveAuthorizedApplication(path.text());
}
