/*
 * Serves the firewall automation classes from a JSON store file under the platform root. Policy2
 * hands out Rules, and Manager leads through Policy and Profile to AuthorizedApplications. These
 * collection objects hold no data and go through withStore on every call. withStore locks a side
 * file, parses the store, runs one operation and, for changes, writes the store back. Rule and
 * AuthorizedApplication objects are copies: made directly they edit only themselves until added,
 * while ones handed out by a collection write each change back to the stored entry, found by rule
 * id or by image file name.
 */
#include "Firewall.h"

#include "AccessControl.h"
#include "OpenedFolder.h"
#include "PlatformRoot.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

const CLSID CLSID_NetFwPolicy2 = {0x3c7e1d20, 0x58b4, 0x4c5e, {0x8e, 0x21, 0x0d, 0x44, 0x5a, 0x90, 0x21, 0x01}};
const CLSID CLSID_NetFwRule = {0x3c7e1d20, 0x58b4, 0x4c5e, {0x8e, 0x21, 0x0d, 0x44, 0x5a, 0x90, 0x21, 0x02}};
const CLSID CLSID_NetFwMgr = {0x3c7e1d20, 0x58b4, 0x4c5e, {0x8e, 0x21, 0x0d, 0x44, 0x5a, 0x90, 0x21, 0x03}};
const CLSID CLSID_NetFwAuthorizedApplication = {0x3c7e1d20, 0x58b4, 0x4c5e,
                                                {0x8e, 0x21, 0x0d, 0x44, 0x5a, 0x90, 0x21, 0x04}};
const IID IID_INetFwPolicy2 = {0x3c7e1d21, 0x58b4, 0x4c5e, {0x8e, 0x21, 0x0d, 0x44, 0x5a, 0x90, 0x22, 0x01}};
const IID IID_INetFwRules = {0x3c7e1d21, 0x58b4, 0x4c5e, {0x8e, 0x21, 0x0d, 0x44, 0x5a, 0x90, 0x22, 0x02}};
const IID IID_INetFwRule = {0x3c7e1d21, 0x58b4, 0x4c5e, {0x8e, 0x21, 0x0d, 0x44, 0x5a, 0x90, 0x22, 0x03}};
const IID IID_INetFwMgr = {0x3c7e1d21, 0x58b4, 0x4c5e, {0x8e, 0x21, 0x0d, 0x44, 0x5a, 0x90, 0x22, 0x04}};
const IID IID_INetFwPolicy = {0x3c7e1d21, 0x58b4, 0x4c5e, {0x8e, 0x21, 0x0d, 0x44, 0x5a, 0x90, 0x22, 0x05}};
const IID IID_INetFwProfile = {0x3c7e1d21, 0x58b4, 0x4c5e, {0x8e, 0x21, 0x0d, 0x44, 0x5a, 0x90, 0x22, 0x06}};
const IID IID_INetFwAuthorizedApplications = {0x3c7e1d21, 0x58b4, 0x4c5e,
                                              {0x8e, 0x21, 0x0d, 0x44, 0x5a, 0x90, 0x22, 0x07}};
const IID IID_INetFwAuthorizedApplication = {0x3c7e1d21, 0x58b4, 0x4c5e,
                                             {0x8e, 0x21, 0x0d, 0x44, 0x5a, 0x90, 0x22, 0x08}};

namespace {

// One stored rule; id 0 marks a rule not yet in the store, because ids are handed out from
// Store::nextId, which starts at 1.
struct RuleData
{
    qint64 id = 0;
    QString name;
    QString description;
    QString applicationName;
    LONG protocol = NET_FW_IP_PROTOCOL_ANY;
    NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_IN;
    bool enabled = false;
    LONG profiles = NET_FW_PROFILE2_ALL;
    NET_FW_ACTION action = NET_FW_ACTION_ALLOW;
    QString grouping;
};

// One authorised application; imageFileName is its key, compared without case, and
// AuthorizedApplications::Add keeps it unique in the store.
struct ApplicationData
{
    QString name;
    QString imageFileName;
    NET_FW_SCOPE scope = NET_FW_SCOPE_ALL;
    bool enabled = true;
};

// The whole store file in memory; nextId is the id the next added rule receives, advanced by each
// Rules::Add and never handed out twice.
struct Store
{
    qint64 nextId = 1;
    std::vector<RuleData> rules;
    std::vector<ApplicationData> applications;
};

// Reads exactly the prefixed length, so embedded zero characters survive; a null BSTR becomes an
// empty string, which get_ApplicationName also uses to mean absent.
QString fromBstr(BSTR text)
{
    return text ? QString::fromUtf16(text, SysStringLen(text)) : QString();
}

// The caller owns the new BSTR and frees it with SysFreeString; if allocation fails, *out stays
// null and the result is E_OUTOFMEMORY.
HRESULT toBstr(const QString &text, BSTR *out)
{
    if (!out)
        return E_POINTER;
    const std::u16string wide = text.toStdU16String();
    *out = SysAllocString(wide.c_str());
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Accepts any input: bytes that are not a JSON object yield an empty store with nextId 1, and each
// missing field takes the default passed to its toInt, toInteger, toBool or toString call.
Store parseStore(const QByteArray &bytes)
{
    Store store;
    const QJsonObject root = QJsonDocument::fromJson(bytes).object();
    store.nextId = root.value(QLatin1String("nextId")).toInteger(1);
    for (const QJsonValue &value : root.value(QLatin1String("rules")).toArray()) {
        const QJsonObject o = value.toObject();
        RuleData r;
        r.id = o.value(QLatin1String("id")).toInteger();
        r.name = o.value(QLatin1String("name")).toString();
        r.description = o.value(QLatin1String("description")).toString();
        r.applicationName = o.value(QLatin1String("applicationName")).toString();
        r.protocol = o.value(QLatin1String("protocol")).toInt(NET_FW_IP_PROTOCOL_ANY);
        r.direction = static_cast<NET_FW_RULE_DIRECTION>(o.value(QLatin1String("direction")).toInt(1));
        r.enabled = o.value(QLatin1String("enabled")).toBool();
        r.profiles = o.value(QLatin1String("profiles")).toInt(NET_FW_PROFILE2_ALL);
        r.action = static_cast<NET_FW_ACTION>(o.value(QLatin1String("action")).toInt(1));
        r.grouping = o.value(QLatin1String("grouping")).toString();
        store.rules.push_back(r);
    }
    for (const QJsonValue &value : root.value(QLatin1String("authorizedApplications")).toArray()) {
        const QJsonObject o = value.toObject();
        ApplicationData a;
        a.name = o.value(QLatin1String("name")).toString();
        a.imageFileName = o.value(QLatin1String("imageFileName")).toString();
        a.scope = static_cast<NET_FW_SCOPE>(o.value(QLatin1String("scope")).toInt());
        a.enabled = o.value(QLatin1String("enabled")).toBool(true);
        store.applications.push_back(a);
    }
    return store;
}

// Writes every field of every entry under the keys parseStore reads, so a written store parses
// back to the same data; enums are kept as their integer values.
QByteArray serialiseStore(const Store &store)
{
    QJsonArray rules;
    for (const RuleData &r : store.rules) {
        rules.append(QJsonObject{{"id", r.id},
                                 {"name", r.name},
                                 {"description", r.description},
                                 {"applicationName", r.applicationName},
                                 {"protocol", int(r.protocol)},
                                 {"direction", int(r.direction)},
                                 {"enabled", r.enabled},
                                 {"profiles", int(r.profiles)},
                                 {"action", int(r.action)},
                                 {"grouping", r.grouping}});
    }
    QJsonArray applications;
    for (const ApplicationData &a : store.applications) {
        applications.append(QJsonObject{{"name", a.name},
                                        {"imageFileName", a.imageFileName},
                                        {"scope", int(a.scope)},
                                        {"enabled", a.enabled}});
    }
    const QJsonObject root{{"nextId", store.nextId}, {"rules", rules}, {"authorizedApplications", applications}};
    return QJsonDocument(root).toJson();
}

// Runs the operation on the store under its file lock; a change needs an
// administrator and replaces the file atomically.
HRESULT withStore(bool write, const std::function<HRESULT(Store &)> &operation)
{
    // Checked before any lock is taken, so a refused change never waits for other callers.
    if (write && !AccessControl::callerIsAdministrator())
        return E_ACCESSDENIED;
    // Reached without following links: root acting for a user may find the
    // store in a folder of that user's.
    const OpenedFolder folder = OpenedFolder::open(PlatformRoot::path(), true, 0700)
                                    .child(QStringLiteral("firewall"), true, 0700);
    // The lock lives on a separate file because a change replaces the store file. A lock taken on
    // the store itself would stay on the replaced file while the next caller opens the new one.
    const QString name = QStringLiteral("store.json");
    int fd = folder.openFile(name + QStringLiteral(".lock"), O_RDWR | O_CREAT, 0644);
    // A caller that may not write the lock file can still open it read-only, which is enough for
    // flock.
    if (fd < 0 && errno == EACCES)
        fd = folder.openFile(name + QStringLiteral(".lock"), O_RDONLY);
    if (fd < 0)
        return write ? E_ACCESSDENIED : HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    // Writers lock exclusively and readers shared, so reads run side by side while a change waits
    // for all of them; a signal that interrupts the wait just retries it.
    while (::flock(fd, write ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return E_FAIL;
        }
    }
    // A missing store leaves the default empty store, so the first Add creates the file. When the
    // QFile opens, it takes over storeFd and closes it.
    Store store;
    const int storeFd = folder.openFile(name, O_RDONLY);
    QFile file;
    if (storeFd >= 0 && file.open(storeFd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        store = parseStore(file.readAll());
    else if (storeFd >= 0)
        ::close(storeFd);
    // Only a successful write operation is saved; read operations and failing operations leave the
    // file untouched, and a failed save turns the result into E_FAIL.
    HRESULT hr = operation(store);
    if (write && SUCCEEDED(hr) && !folder.replaceFile(name, serialiseStore(store), 0644))
        hr = E_FAIL;
    ::close(fd);
    return hr;
}

// Shared QueryInterface for the firewall objects: each answers IUnknown, IDispatch and its own
// interface, adding the reference the caller then owns.
template<typename I>
class Dispatch : public Com::Object<I>
{
public:
    explicit Dispatch(const IID &own) : m_own(own) {}
    HRESULT QueryInterface(REFIID iid, void **object) override
    {
        if (!object)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == m_own) {
            this->AddRef();
            *object = static_cast<I *>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

private:
    // Held by reference, so the IID passed in must outlive the object; every constructor in this
    // file passes one of the global IIDs.
    const IID &m_own;
};

// A rule: made on its own it lives in memory until it is added; handed out
// by the collection it stands for the stored rule with its id.
class Rule : public Dispatch<INetFwRule>
{
public:
    // A new Rule has id 0, so its setters edit only this object until Rules::Add copies its fields
    // into the store.
    Rule() : Dispatch(IID_INetFwRule) {}
    // Bound to the stored rule with data.id, so setters go to the store.
    explicit Rule(const RuleData &data) : Dispatch(IID_INetFwRule), m_data(data) {}

    RuleData data() const { return m_data; }

    HRESULT get_Name(BSTR *v) override { return toBstr(m_data.name, v); }
    HRESULT put_Name(BSTR v) override { return change([&](RuleData &r) { r.name = fromBstr(v); }); }
    HRESULT get_Description(BSTR *v) override { return toBstr(m_data.description, v); }
    HRESULT put_Description(BSTR v) override { return change([&](RuleData &r) { r.description = fromBstr(v); }); }
    // An empty application name comes back as a null BSTR with S_OK, which fromBstr turns back
    // into an empty string.
    HRESULT get_ApplicationName(BSTR *v) override
    {
        if (!v)
            return E_POINTER;
        if (m_data.applicationName.isEmpty()) {
            *v = nullptr;
            return S_OK;
        }
        return toBstr(m_data.applicationName, v);
    }
    HRESULT put_ApplicationName(BSTR v) override
    {
        return change([&](RuleData &r) { r.applicationName = fromBstr(v); });
    }
    HRESULT get_Protocol(LONG *v) override { return get(v, m_data.protocol); }
    HRESULT put_Protocol(LONG v) override { return change([&](RuleData &r) { r.protocol = v; }); }
    HRESULT get_Direction(NET_FW_RULE_DIRECTION *v) override { return get(v, m_data.direction); }
    // Direction is the only property checked here; the other setters store their value as given.
    HRESULT put_Direction(NET_FW_RULE_DIRECTION v) override
    {
        if (v != NET_FW_RULE_DIR_IN && v != NET_FW_RULE_DIR_OUT)
            return E_INVALIDARG;
        return change([&](RuleData &r) { r.direction = v; });
    }
    HRESULT get_Enabled(VARIANT_BOOL *v) override
    {
        return get(v, static_cast<VARIANT_BOOL>(m_data.enabled ? VARIANT_TRUE : VARIANT_FALSE));
    }
    HRESULT put_Enabled(VARIANT_BOOL v) override { return change([&](RuleData &r) { r.enabled = v != VARIANT_FALSE; }); }
    HRESULT get_Profiles(LONG *v) override { return get(v, m_data.profiles); }
    HRESULT put_Profiles(LONG v) override { return change([&](RuleData &r) { r.profiles = v; }); }
    HRESULT get_Action(NET_FW_ACTION *v) override { return get(v, m_data.action); }
    HRESULT put_Action(NET_FW_ACTION v) override { return change([&](RuleData &r) { r.action = v; }); }
    HRESULT get_Grouping(BSTR *v) override { return toBstr(m_data.grouping, v); }
    HRESULT put_Grouping(BSTR v) override { return change([&](RuleData &r) { r.grouping = fromBstr(v); }); }

private:
    // Out-parameter helper for the plain-valued getters: E_POINTER on null, otherwise copies the
    // value.
    template<typename T>
    static HRESULT get(T *out, T value)
    {
        if (!out)
            return E_POINTER;
        *out = value;
        return S_OK;
    }

    // Applies one edit, either to the in-memory copy of an unstored rule or, under the store's
    // write lock, to the stored rule with the same id. On success m_data becomes the stored rule,
    // so changes made through other objects show up too. A rule removed meanwhile gives
    // ERROR_FILE_NOT_FOUND, and a caller who is not an administrator gets E_ACCESSDENIED; both
    // leave m_data as it was.
    HRESULT change(const std::function<void(RuleData &)> &edit)
    {
        if (m_data.id == 0) {
            edit(m_data);
            return S_OK;
        }
        const qint64 id = m_data.id;
        RuleData updated;
        const HRESULT hr = withStore(true, [&](Store &store) -> HRESULT {
            for (RuleData &r : store.rules) {
                if (r.id == id) {
                    edit(r);
                    updated = r;
                    return S_OK;
                }
            }
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        });
        if (SUCCEEDED(hr))
            m_data = updated;
        return hr;
    }

    RuleData m_data;
};

// Walks a snapshot of the rules taken when the enumerator was made; later store changes do not
// appear in it.
class RuleEnumerator : public Com::Object<IEnumVARIANT>
{
public:
    explicit RuleEnumerator(std::vector<RuleData> rules) : m_rules(std::move(rules)) {}

    HRESULT QueryInterface(REFIID iid, void **object) override
    {
        if (!object)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IEnumVARIANT) {
            AddRef();
            *object = static_cast<IEnumVARIANT *>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Fills up to count variants, each holding a new Rule bound to its stored id, whose one
    // reference the variant owns and VariantClear releases. With 3 rules, Next(2) gives 2 and
    // S_OK, and the next Next(2) gives 1 and S_FALSE.
    HRESULT Next(ULONG count, VARIANT *items, ULONG *fetched) override
    {
        if (!items)
            return E_POINTER;
        ULONG given = 0;
        while (given < count && m_next < m_rules.size()) {
            VariantInit(&items[given]);
            items[given].vt = VT_DISPATCH;
            items[given].pdispVal = new Rule(m_rules[m_next++]);
            ++given;
        }
        if (fetched)
            *fetched = given;
        return given == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override
    {
        // Clamped so the position never passes the snapshot's size.
        m_next = std::min(m_rules.size(), m_next + count);
        return m_next < m_rules.size() ? S_OK : S_FALSE;
    }
    HRESULT Reset() override
    {
        m_next = 0;
        return S_OK;
    }
    // The clone shares no state: it gets its own copy of the snapshot and starts at the same
    // position, with one reference owned by the caller.
    HRESULT Clone(IEnumVARIANT **copy) override
    {
        if (!copy)
            return E_POINTER;
        auto *clone = new RuleEnumerator(m_rules);
        clone->m_next = m_next;
        *copy = clone;
        return S_OK;
    }

private:
    std::vector<RuleData> m_rules;
    size_t m_next = 0;
};

// Holds nothing itself; every call reads or changes the store file, so each Rules object sees the
// current rules.
class Rules : public Dispatch<INetFwRules>
{
public:
    Rules() : Dispatch(IID_INetFwRules) {}

    HRESULT get_Count(LONG *count) override
    {
        if (!count)
            return E_POINTER;
        return withStore(false, [&](Store &store) -> HRESULT {
            *count = static_cast<LONG>(store.rules.size());
            return S_OK;
        });
    }
    // Copies the properties of any INetFwRule through its getters, so rules implemented elsewhere
    // work too, and stores them under a fresh id. The passed object is only read and stays
    // unstored.
    HRESULT Add(INetFwRule *rule) override
    {
        if (!rule)
            return E_POINTER;
        RuleData data;
        BSTR text = nullptr;
        VARIANT_BOOL enabled = VARIANT_FALSE;
        if (FAILED(rule->get_Name(&text)))
            return E_INVALIDARG;
        data.name = fromBstr(text);
        SysFreeString(text);
        // A rule needs a name, because Remove and Item find rules by it.
        if (data.name.isEmpty())
            return E_INVALIDARG;
        rule->get_Description(&text);
        data.description = fromBstr(text);
        SysFreeString(text);
        // Cleared so that a getter that returns without writing leaves null rather than the string
        // just freed.
        text = nullptr;
        rule->get_ApplicationName(&text);
        data.applicationName = fromBstr(text);
        SysFreeString(text);
        rule->get_Grouping(&text);
        data.grouping = fromBstr(text);
        SysFreeString(text);
        rule->get_Protocol(&data.protocol);
        rule->get_Direction(&data.direction);
        rule->get_Enabled(&enabled);
        data.enabled = enabled != VARIANT_FALSE;
        rule->get_Profiles(&data.profiles);
        rule->get_Action(&data.action);
        return withStore(true, [&](Store &store) -> HRESULT {
            // The id comes from the store as read under the exclusive lock, so two adders never
            // get the same id.
            data.id = store.nextId++;
            store.rules.push_back(data);
            return S_OK;
        });
    }
    // Drops every rule whose name matches without case, and succeeds even when none does.
    HRESULT Remove(BSTR name) override
    {
        const QString wanted = fromBstr(name);
        return withStore(true, [&](Store &store) -> HRESULT {
            std::vector<RuleData> kept;
            for (const RuleData &r : store.rules) {
                if (r.name.compare(wanted, Qt::CaseInsensitive) != 0)
                    kept.push_back(r);
            }
            store.rules.swap(kept);
            return S_OK;
        });
    }
    // Returns the first rule whose name matches without case, as a Rule bound to its stored id so
    // its setters write back.
    HRESULT Item(BSTR name, INetFwRule **rule) override
    {
        if (!rule)
            return E_POINTER;
        *rule = nullptr;
        const QString wanted = fromBstr(name);
        return withStore(false, [&](Store &store) -> HRESULT {
            for (const RuleData &r : store.rules) {
                if (r.name.compare(wanted, Qt::CaseInsensitive) == 0) {
                    *rule = new Rule(r);
                    return S_OK;
                }
            }
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        });
    }
    // Copies the rules under a shared lock, so the enumerator runs without holding the lock.
    HRESULT get__NewEnum(IUnknown **enumerator) override
    {
        if (!enumerator)
            return E_POINTER;
        std::vector<RuleData> rules;
        const HRESULT hr = withStore(false, [&](Store &store) -> HRESULT {
            rules = store.rules;
            return S_OK;
        });
        if (FAILED(hr))
            return hr;
        *enumerator = new RuleEnumerator(std::move(rules));
        return S_OK;
    }
};

class Policy2 : public Dispatch<INetFwPolicy2>
{
public:
    Policy2() : Dispatch(IID_INetFwPolicy2) {}
    // Each call makes a new Rules object owned by the caller; it reads the store itself on every
    // use.
    HRESULT get_Rules(INetFwRules **rules) override
    {
        if (!rules)
            return E_POINTER;
        *rules = new Rules;
        return S_OK;
    }
};

// Made directly, it edits only itself until added; from Item it is marked stored and writes each
// change back to the entry with its image file name.
class AuthorizedApplication : public Dispatch<INetFwAuthorizedApplication>
{
public:
    AuthorizedApplication() : Dispatch(IID_INetFwAuthorizedApplication) {}
    explicit AuthorizedApplication(const ApplicationData &data, bool stored)
        : Dispatch(IID_INetFwAuthorizedApplication), m_data(data), m_stored(stored)
    {
    }

    HRESULT get_Name(BSTR *v) override { return toBstr(m_data.name, v); }
    HRESULT put_Name(BSTR v) override { return change([&](ApplicationData &a) { a.name = fromBstr(v); }); }
    HRESULT get_ProcessImageFileName(BSTR *v) override { return toBstr(m_data.imageFileName, v); }
    // The image file name is how change finds a stored entry, so it cannot change once stored.
    HRESULT put_ProcessImageFileName(BSTR v) override
    {
        if (m_stored)
            return E_ACCESSDENIED;
        m_data.imageFileName = fromBstr(v);
        return S_OK;
    }
    HRESULT get_Scope(NET_FW_SCOPE *v) override
    {
        if (!v)
            return E_POINTER;
        *v = m_data.scope;
        return S_OK;
    }
    HRESULT put_Scope(NET_FW_SCOPE v) override { return change([&](ApplicationData &a) { a.scope = v; }); }
    HRESULT get_Enabled(VARIANT_BOOL *v) override
    {
        if (!v)
            return E_POINTER;
        *v = m_data.enabled ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT put_Enabled(VARIANT_BOOL v) override
    {
        return change([&](ApplicationData &a) { a.enabled = v != VARIANT_FALSE; });
    }

private:
    // Works like Rule's change but finds the stored entry by image file name, compared without
    // case; on success m_data takes the stored entry's fields.
    HRESULT change(const std::function<void(ApplicationData &)> &edit)
    {
        if (!m_stored) {
            edit(m_data);
            return S_OK;
        }
        const QString image = m_data.imageFileName;
        ApplicationData updated;
        const HRESULT hr = withStore(true, [&](Store &store) -> HRESULT {
            for (ApplicationData &a : store.applications) {
                if (a.imageFileName.compare(image, Qt::CaseInsensitive) == 0) {
                    edit(a);
                    updated = a;
                    return S_OK;
                }
            }
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        });
        if (SUCCEEDED(hr))
            m_data = updated;
        return hr;
    }

    ApplicationData m_data;
    bool m_stored = false;
};

// Like Rules, a view onto the store's application list that holds no data of its own.
class AuthorizedApplications : public Dispatch<INetFwAuthorizedApplications>
{
public:
    AuthorizedApplications() : Dispatch(IID_INetFwAuthorizedApplications) {}

    HRESULT get_Count(LONG *count) override
    {
        if (!count)
            return E_POINTER;
        return withStore(false, [&](Store &store) -> HRESULT {
            *count = static_cast<LONG>(store.applications.size());
            return S_OK;
        });
    }
    // Adds or replaces: an entry with the same image file name, compared without case, is
    // overwritten with all the new fields, so the store never holds two entries for one image.
    HRESULT Add(INetFwAuthorizedApplication *application) override
    {
        if (!application)
            return E_POINTER;
        ApplicationData data;
        BSTR text = nullptr;
        application->get_ProcessImageFileName(&text);
        data.imageFileName = fromBstr(text);
        SysFreeString(text);
        // The image file name is the entry's key, so it must not be empty.
        if (data.imageFileName.isEmpty())
            return E_INVALIDARG;
        text = nullptr;
        application->get_Name(&text);
        data.name = fromBstr(text);
        SysFreeString(text);
        application->get_Scope(&data.scope);
        // Starts as enabled, so a getter that returns without writing leaves the application
        // enabled, matching ApplicationData's default.
        VARIANT_BOOL enabled = VARIANT_TRUE;
        application->get_Enabled(&enabled);
        data.enabled = enabled != VARIANT_FALSE;
        return withStore(true, [&](Store &store) -> HRESULT {
            for (ApplicationData &a : store.applications) {
                if (a.imageFileName.compare(data.imageFileName, Qt::CaseInsensitive) == 0) {
                    a = data;
                    return S_OK;
                }
            }
            store.applications.push_back(data);
            return S_OK;
        });
    }
    // Removes the first match, the only one since Add keeps image names unique; unlike rule
    // removal, no match gives ERROR_FILE_NOT_FOUND.
    HRESULT Remove(BSTR imageFileName) override
    {
        const QString wanted = fromBstr(imageFileName);
        return withStore(true, [&](Store &store) -> HRESULT {
            for (auto it = store.applications.begin(); it != store.applications.end(); ++it) {
                if (it->imageFileName.compare(wanted, Qt::CaseInsensitive) == 0) {
                    store.applications.erase(it);
                    return S_OK;
                }
            }
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        });
    }
    // Returns the matching entry as a stored AuthorizedApplication, so its setters write back to
    // the store.
    HRESULT Item(BSTR imageFileName, INetFwAuthorizedApplication **application) override
    {
        if (!application)
            return E_POINTER;
        *application = nullptr;
        const QString wanted = fromBstr(imageFileName);
        return withStore(false, [&](Store &store) -> HRESULT {
            for (const ApplicationData &a : store.applications) {
                if (a.imageFileName.compare(wanted, Qt::CaseInsensitive) == 0) {
                    *application = new AuthorizedApplication(a, true);
                    return S_OK;
                }
            }
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        });
    }
};

class Profile : public Dispatch<INetFwProfile>
{
public:
    Profile() : Dispatch(IID_INetFwProfile) {}
    // Each call makes a new, empty AuthorizedApplications owned by the caller.
    HRESULT get_AuthorizedApplications(INetFwAuthorizedApplications **applications) override
    {
        if (!applications)
            return E_POINTER;
        *applications = new AuthorizedApplications;
        return S_OK;
    }
};

class Policy : public Dispatch<INetFwPolicy>
{
public:
    Policy() : Dispatch(IID_INetFwPolicy) {}
    HRESULT get_CurrentProfile(INetFwProfile **profile) override
    {
        if (!profile)
            return E_POINTER;
        *profile = new Profile;
        return S_OK;
    }
};

// Start of the older object chain: Manager, Policy, Profile, AuthorizedApplications, each step a
// new object holding no data, owned by the caller.
class Manager : public Dispatch<INetFwMgr>
{
public:
    Manager() : Dispatch(IID_INetFwMgr) {}
    HRESULT get_LocalPolicy(INetFwPolicy **policy) override
    {
        if (!policy)
            return E_POINTER;
        *policy = new Policy;
        return S_OK;
    }
};

// Evaluated while this file's statics are initialised; since registerClass always returns true,
// the && chain registers all four classes.
const bool g_registered = Com::registerClass(CLSID_NetFwPolicy2, [] { return static_cast<IUnknown *>(new Policy2); })
    && Com::registerClass(CLSID_NetFwRule, [] { return static_cast<IUnknown *>(new Rule); })
    && Com::registerClass(CLSID_NetFwMgr, [] { return static_cast<IUnknown *>(new Manager); })
    && Com::registerClass(CLSID_NetFwAuthorizedApplication,
                          [] { return static_cast<IUnknown *>(new AuthorizedApplication); });

} // namespace

// Besides building the path, this function refers to g_registered, the registration constant in
// this file.
QString Firewall::storePath()
{
    (void)g_registered;
    return PlatformRoot::path() + QStringLiteral("/firewall/store.json");
}
