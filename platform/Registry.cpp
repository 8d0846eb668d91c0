/*
 * Emulates the Windows registry calls on hive files: one machine-wide hive and one per user, each
 * a serialised key tree that every call loads whole under a file lock, works on in memory and, if
 * changed, writes back atomically. Handles are RegistryKeyObject entries in the handle table
 * recording hive, logical path, view, key id and granted rights, while predefined HKEY constants
 * are rebuilt on each call. Every call runs a lambda through withHive that finds its key with
 * baseKey or findKey and checks rights against inherited access entries. The 32-bit view redirects
 * the machine's SOFTWARE paths to WOW6432Node, and Run values are mirrored into XDG autostart
 * files.
 */
#include "Registry.h"

#include "CodePage.h"
#include "HandleTable.h"
#include "InvokingUser.h"
#include "PlatformRoot.h"

#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Written first in every hive file; parseHive rejects any file that does not start with it.
constexpr quint32 kHiveMagic = 0x4b524731; // "KRG1"
// Bounds both the nesting read back from a file and the depth of a path createKey will build, so
// reading any file cannot recurse without end.
constexpr int kMaxDepth = 512;
// The two view bits a caller may pass with its access mask; mapGeneric strips them before rights
// are compared.
constexpr REGSAM kViewFlags = KEY_WOW64_64KEY | KEY_WOW64_32KEY;
// Only requested bits inside this set are compared with what the entries allow; other requested
// bits pass unchecked.
constexpr REGSAM kSpecificRights = KEY_ALL_ACCESS | MAXIMUM_ALLOWED;

// -1 means no override; setWow64Process stores 1 or 0, which wow64Process prefers to the
// environment.
std::atomic<int> g_wow64Override{-1};

// One named value; data holds the stored bytes exactly, and names are matched without regard to
// case.
struct Value
{
    QString name;
    DWORD type = REG_NONE;
    QByteArray data;
};

// A node of a hive tree that owns its sub-keys; id is unique within the hive, so a handle can tell
// its key from a later key made under the same name.
struct Key
{
    QString name;
    quint64 id = 0;
    qint64 lastWrite = 0;
    QList<AccessControl::Entry> aces;
    QList<Value> values;
    std::vector<std::unique_ptr<Key>> subkeys;

    // Linear scan returning the first sub-key whose name matches ignoring case, or null.
    Key *child(const QString &childName) const
    {
        for (const auto &subkey : subkeys) {
            if (subkey->name.compare(childName, Qt::CaseInsensitive) == 0)
                return subkey.get();
        }
        return nullptr;
    }

    // Index of the value with that name ignoring case, or -1; the index holds only until the
    // values change.
    int valueIndex(const QString &valueName) const
    {
        for (int i = 0; i < values.size(); ++i) {
            if (values[i].name.compare(valueName, Qt::CaseInsensitive) == 0)
                return i;
        }
        return -1;
    }

    // Inserts before the first sub-key whose name is not smaller ignoring case, so sub-keys stay
    // sorted and RegEnumKeyExW lists them alphabetically. It does not look for an existing key of
    // that name, so callers check child() first. Example: adding beta to [Alpha, Gamma] gives
    // [Alpha, beta, Gamma].
    Key *addChild(const QString &childName, quint64 childId)
    {
        auto key = std::make_unique<Key>();
        key->name = childName;
        key->id = childId;
        key->lastWrite = QDateTime::currentMSecsSinceEpoch();
        Key *raw = key.get();
        auto at = std::lower_bound(subkeys.begin(), subkeys.end(), childName,
                                   [](const std::unique_ptr<Key> &k, const QString &n) {
                                       return k->name.compare(n, Qt::CaseInsensitive) < 0;
                                   });
        subkeys.insert(at, std::move(key));
        return raw;
    }

    // Erases by pointer identity, which destroys the sub-key and every key under it.
    void removeChild(const Key *key)
    {
        subkeys.erase(std::remove_if(subkeys.begin(), subkeys.end(),
                                     [key](const std::unique_ptr<Key> &k) { return k.get() == key; }),
                      subkeys.end());
    }

    // Keeps values in case-insensitive name order, which is the order RegEnumValueW indexes.
    void sortValues()
    {
        std::stable_sort(values.begin(), values.end(), [](const Value &a, const Value &b) {
            return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
        });
    }
};

// nextId is stored in the file and is only ever incremented, so no id is handed out twice within a
// hive.
struct Hive
{
    std::unique_ptr<Key> root;
    quint64 nextId = 1;
};

// Names a hive file: machine selects the shared hive, owner is the uid whose user hive this is and
// who must own its file.
struct HiveRef
{
    bool machine = true;
    uid_t owner = 0;
    QString file;
};

// An open key: the hive, the path as the caller named it, the view and
// the rights granted when it was opened.
class RegistryKeyObject : public HandleObject
{
public:
    // Nothing to release, since no hive stays loaded between calls; each call reads the file
    // afresh.
    void close() override {}

    HiveRef hive;
    // The path as the caller named it, before the view inserts WOW6432Node; id and granted are
    // fixed when the handle is opened.
    QStringList logicalPath;
    REGSAM view = 0;
    quint64 id = 0;
    REGSAM granted = 0;
    // Set on objects made from an HKEY constant; these are built on each call and never enter the
    // handle table.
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

// An explicit view flag wins, the 64-bit one first when both are set; with neither the process
// setting decides.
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
QStringList physicalPath(const HiveRef &hive, const QStringList &logical, REGSAM view)
{
    // Only the machine hive, in the 32-bit view and under SOFTWARE, is redirected; every other
    // path is used as named.
    if (!hive.machine || !runs32BitView(view) || logical.isEmpty() || !equalsName(logical[0], "SOFTWARE"))
        return logical;
    QStringList path = logical;
    int insertAt = 1;
    // Example: [SOFTWARE, Vendor] becomes [SOFTWARE, WOW6432Node, Vendor], and [SOFTWARE, Classes,
    // .txt] becomes [SOFTWARE, Classes, WOW6432Node, .txt].
    if (path.size() > 1 && equalsName(path[1], "Classes"))
        insertAt = 2;
    // Nothing is inserted when the path ends at the insertion point, as [SOFTWARE] or [SOFTWARE,
    // Classes] do, or already names WOW6432Node there, so redirection never doubles.
    if (path.size() <= insertAt || equalsName(path[insertAt], "WOW6432Node"))
        return logical;
    path.insert(insertAt, QStringLiteral("WOW6432Node"));
    return path;
}

// Every user writes the machine-wide hive, which is replaced as a whole,
// so its folder is open to all; the users' hives lie in a folder where
// only a file's owner (or root) may replace it.
// Root acting for another user (through sudo or pkexec) keeps the
// registry in that user's own platform root, so an elevated installer and
// the user's programs meet in one registry; a root given explicitly wins.
QString registryRoot()
{
    // The default root is kept when one is set in the environment, when not running as root, or
    // when InvokingUser::uid() is itself root.
    if (!qEnvironmentVariableIsEmpty(PlatformRoot::kEnvironmentVariable) || geteuid() != 0
        || InvokingUser::uid() == 0)
        return PlatformRoot::path();
    const QString home = InvokingUser::homeFolder();
    // Without a usable home folder the default root is used as well.
    if (home.isEmpty() || !QFileInfo(home).isDir())
        return PlatformRoot::path();
    QString folder = home;
    // Each missing level is made and handed to InvokingUser::uid() and gid(), the last one with
    // mode 0700 so other users cannot look inside; levels that already exist are left as they are,
    // and any failing mkdir or chown falls back to the default root.
    for (const char *part : {".local", "share", "kelvo-platform"}) {
        folder += QLatin1Char('/') + QLatin1String(part);
        if (QFileInfo::exists(folder))
            continue;
        const QByteArray name = QFile::encodeName(folder);
        if (::mkdir(name.constData(), qstrcmp(part, "kelvo-platform") == 0 ? 0700 : 0755) != 0
            || ::chown(name.constData(), InvokingUser::uid(), InvokingUser::gid()) != 0)
            return PlatformRoot::path();
    }
    return folder;
}

// Both are made at once, by whichever process comes first, since another
// user could not add one later.
QString registryFolder(const char *name)
{
    const QString base = registryRoot() + QStringLiteral("/registry");
    const struct {
        const char *name;
        mode_t mode;
    } folders[] = {{"machine", 0777}, {"users", 01777}};
    // Modes are set with chmod after mkpath because the umask may narrow what mkpath used; 01777
    // on users adds the sticky bit, so one user cannot remove or rename another user's hive there.
    for (const auto &folder : folders) {
        const QString path = base + QLatin1Char('/') + QLatin1String(folder.name);
        if (QFileInfo::exists(path))
            continue;
        QDir().mkpath(path);
        ::chmod(QFile::encodeName(base).constData(), 0755);
        ::chmod(QFile::encodeName(path).constData(), folder.mode);
    }
    // Only the folder asked for is returned; the other one is made as a side effect.
    return base + QLatin1Char('/') + QLatin1String(name);
}

HiveRef machineHive()
{
    HiveRef ref;
    ref.machine = true;
    ref.owner = 0;
    ref.file = Registry::machineHivePath();
    return ref;
}

HiveRef userHive(uid_t uid)
{
    HiveRef ref;
    ref.machine = false;
    ref.owner = uid;
    ref.file = Registry::userHivePath(uid);
    return ref;
}

// Both inherit flags make the entry reach every key below the one that holds it.
AccessControl::Entry entry(const QString &sid, DWORD mask)
{
    AccessControl::Entry e;
    e.sid = sid;
    e.mask = mask;
    e.inheritance = CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE;
    return e;
}

// Builds the tree a hive starts with when its file does not exist yet; every key takes its id from
// the hive's counter, which ends past the last one used.
std::unique_ptr<Key> defaultRoot(const HiveRef &ref, Hive *hive)
{
    auto root = std::make_unique<Key>();
    root->id = hive->nextId++;
    const QString admins = QString::fromLatin1(AccessControl::kAdministrators);
    // The machine root gives administrators all rights and everyone read rights, which the keys
    // made below inherit.
    if (ref.machine) {
        root->aces = {entry(admins, KEY_ALL_ACCESS), entry(QString::fromLatin1(AccessControl::kEveryone), KEY_READ)};
        // The 32-bit views' roots exist from the start, as on 64-bit Windows.
        Key *software = root->addChild(QStringLiteral("SOFTWARE"), hive->nextId++);
        Key *classes = software->addChild(QStringLiteral("Classes"), hive->nextId++);
        classes->addChild(QStringLiteral("WOW6432Node"), hive->nextId++);
        software->addChild(QStringLiteral("WOW6432Node"), hive->nextId++)->addChild(QStringLiteral("Classes"),
                                                                                   hive->nextId++);
    } else {
        // A user root gives the hive's owner and administrators all rights, and holds one Software
        // key to begin with.
        root->aces = {entry(AccessControl::userSid(ref.owner), KEY_ALL_ACCESS), entry(admins, KEY_ALL_ACCESS)};
        root->addChild(QStringLiteral("Software"), hive->nextId++);
    }
    return root;
}

// Pre-order layout: name, id, last-write time, counted entries, counted values, then each sub-key
// in full; readKey must read the same fields in the same order and widths.
void writeKey(QDataStream &out, const Key &key)
{
    out << key.name << key.id << key.lastWrite;
    out << quint32(key.aces.size());
    for (const AccessControl::Entry &e : key.aces)
        out << e.sid << quint32(e.mask) << quint32(e.inheritance) << e.allow;
    out << quint32(key.values.size());
    for (const Value &v : key.values)
        out << v.name << quint32(v.type) << v.data;
    out << quint32(key.subkeys.size());
    for (const auto &subkey : key.subkeys)
        writeKey(out, *subkey);
}

// Fills key in writeKey's order, refusing nesting past kMaxDepth and more than 4096 entries on one
// key; false on any stream error, leaving key partly filled.
bool readKey(QDataStream &in, Key *key, int depth)
{
    if (depth > kMaxDepth)
        return false;
    quint32 count = 0;
    in >> key->name >> key->id >> key->lastWrite >> count;
    if (in.status() != QDataStream::Ok || count > 4096)
        return false;
    for (quint32 i = 0; i < count; ++i) {
        AccessControl::Entry e;
        quint32 mask = 0;
        quint32 inheritance = 0;
        in >> e.sid >> mask >> inheritance >> e.allow;
        e.mask = mask;
        e.inheritance = inheritance;
        key->aces.append(e);
    }
    in >> count;
    if (in.status() != QDataStream::Ok)
        return false;
    // The value count is not capped, but the loop stops once the stream fails, and the status
    // check after the sub-key count catches it.
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        Value v;
        quint32 type = 0;
        in >> v.name >> type >> v.data;
        v.type = type;
        key->values.append(v);
    }
    in >> count;
    if (in.status() != QDataStream::Ok)
        return false;
    // Sub-keys are appended in file order, which keeps the sorted order they were written in; a
    // failure anywhere below aborts the whole parse.
    for (quint32 i = 0; i < count; ++i) {
        auto subkey = std::make_unique<Key>();
        if (!readKey(in, subkey.get(), depth + 1))
            return false;
        key->subkeys.push_back(std::move(subkey));
    }
    return in.status() == QDataStream::Ok;
}

// Requires the magic first and nothing after the root key; the stream version is pinned so reading
// matches serialiseHive whichever Qt runs it.
bool parseHive(const QByteArray &bytes, Hive *hive)
{
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 magic = 0;
    in >> magic >> hive->nextId;
    if (in.status() != QDataStream::Ok || magic != kHiveMagic)
        return false;
    hive->root = std::make_unique<Key>();
    return readKey(in, hive->root.get(), 0) && in.atEnd();
}

QByteArray serialiseHive(const Hive &hive)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out << kHiveMagic << hive.nextId;
    writeKey(out, *hive.root);
    return bytes;
}

// A hive file or lock must be a plain file, and a user's must belong to
// that user or root: the folders are open to every user, who could
// otherwise plant a link to another file or a hive of their own making.
bool trustedFile(int fd, const HiveRef &ref)
{
    // fstat on the open descriptor checks the very file that will be read, not whatever the name
    // points at a moment later.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // The machine hive may belong to anyone, since every user writes it.
    return ref.machine || st.st_uid == ref.owner || st.st_uid == 0;
}

// The lock lives in its own file beside the hive because each save replaces the hive file by
// rename, which would leave a lock held on the old file meaningless.
LSTATUS openLock(const HiveRef &ref, int *fd)
{
    const QByteArray lockName = QFile::encodeName(ref.file + QStringLiteral(".lock"));
    const mode_t mode = ref.machine ? 0666 : 0600;
    *fd = ::open(lockName.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Only the process whose O_EXCL open made the file sets its mode and owner; fchmod undoes the
    // umask so the machine lock stays writable by all.
    if (*fd >= 0) {
        ::fchmod(*fd, mode);
        if (geteuid() == 0 && !ref.machine && ::fchown(*fd, ref.owner, static_cast<gid_t>(-1)) != 0) {
            // Root can still lock it; its owner is told by access errors.
        }
        return ERROR_SUCCESS;
    }
    // An existing lock is opened without O_CREAT and must pass trustedFile; O_NOFOLLOW makes a
    // link fail with ELOOP, which is reported as access denied.
    if (errno == EEXIST)
        *fd = ::open(lockName.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (*fd < 0)
        return static_cast<LSTATUS>(errno == EACCES || errno == ELOOP ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN);
    if (!trustedFile(*fd, ref)) {
        ::close(*fd);
        *fd = -1;
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

// The hive's bytes; ERROR_FILE_NOT_FOUND when there is no hive yet.
LSTATUS readHiveFile(const HiveRef &ref, QByteArray *bytes)
{
    // O_NOFOLLOW refuses a link in place of the hive, and ENOENT is the only failure that lets
    // withHive start from the default tree.
    const int fd = ::open(QFile::encodeName(ref.file).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return ERROR_FILE_NOT_FOUND;
        return static_cast<LSTATUS>(errno == EACCES || errno == ELOOP ? ERROR_ACCESS_DENIED : ERROR_CANTREAD);
    }
    if (!trustedFile(fd, ref)) {
        ::close(fd);
        return ERROR_ACCESS_DENIED;
    }
    QFile file;
    LSTATUS result = ERROR_CANTREAD;
    // QFile reads through the descriptor already checked; DontCloseHandle leaves closing it to the
    // ::close below.
    if (file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        *bytes = file.readAll();
        result = file.error() == QFileDevice::NoError ? ERROR_SUCCESS : ERROR_CANTREAD;
    }
    ::close(fd);
    return result;
}

// Runs the operation on the hive under the hive's file lock: shared to
// read, exclusive to change. A changed hive replaces the file atomically.
LSTATUS withHive(const HiveRef &ref, bool write, const std::function<LSTATUS(Hive &, bool *)> &operation)
{
    // The same modes as openLock: a new machine hive is open to all, a user hive to its owner
    // alone.
    const mode_t mode = ref.machine ? 0666 : 0600;
    int fd = -1;
    const LSTATUS locked = openLock(ref, &fd);
    if (locked != ERROR_SUCCESS)
        return locked;
    // A signal interrupting the wait retries it; any other failure gives up before the hive is
    // read.
    while (::flock(fd, write ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return static_cast<LSTATUS>(ERROR_CANTOPEN);
        }
    }

    Hive hive;
    QByteArray bytes;
    LSTATUS result = readHiveFile(ref, &bytes);
    // A missing file is treated as a hive holding only the default tree, which reaches disk only
    // if a write operation changes something.
    if (result == ERROR_FILE_NOT_FOUND) {
        hive.root = defaultRoot(ref, &hive);
        result = ERROR_SUCCESS;
    } else if (result == ERROR_SUCCESS && !parseHive(bytes, &hive)) {
        result = ERROR_BADDB;
    }

    bool changed = false;
    if (result == ERROR_SUCCESS)
        result = operation(hive, &changed);

    // The hive is saved whenever a write operation marked it changed, whatever status it returned;
    // the lock is released only after the commit, so no other process reads in between.
    if (write && changed) {
        QSaveFile out(ref.file);
        // Without the direct-write fallback QSaveFile never overwrites the hive in place, so
        // readers see either the old file or the new one whole.
        out.setDirectWriteFallback(false);
        const QByteArray written = serialiseHive(hive);
        if (!out.open(QIODevice::WriteOnly) || out.write(written) != written.size()) {
            out.cancelWriting();
            result = ERROR_CANTWRITE;
        } else {
            ::fchmod(out.handle(), mode);
            if (geteuid() == 0 && !ref.machine && ::fchown(out.handle(), ref.owner, static_cast<gid_t>(-1)) != 0) {
                // Root's copy stays readable to root alone; the owner is told by access errors.
            }
            // A failed commit turns success into ERROR_CANTWRITE but does not hide an error the
            // operation already returned.
            if (!out.commit() && result == ERROR_SUCCESS)
                result = ERROR_CANTWRITE;
        }
    }
    ::close(fd);
    return result;
}

// Walks path from root one case-insensitive name at a time; null as soon as a part is missing, and
// root itself for an empty path.
Key *findKey(Key *root, const QStringList &path)
{
    Key *key = root;
    for (const QString &name : path) {
        key = key->child(name);
        if (!key)
            return nullptr;
    }
    return key;
}

// The entries that apply to the key at the path: its own and the ones the
// keys above hand down.
QList<AccessControl::Entry> effectiveEntries(Key *root, const QStringList &path)
{
    // chain holds the root plus one slot per path part, null from the first missing key on, so
    // entries of keys that do not exist are skipped.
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
        // Example for path [A, B]: the chain is root, A, B; B's own entries count unless
        // inherit-only, root's and A's only if container-inherit, and a no-propagate entry only
        // when it sits on A, the direct parent.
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
    // Generic bits and view flags are removed and replaced by key rights; example: GENERIC_READ
    // with KEY_WOW64_32KEY leaves just KEY_READ.
    REGSAM mapped = desired & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | kViewFlags);
    if (desired & GENERIC_ALL)
        mapped |= KEY_ALL_ACCESS;
    if (desired & (GENERIC_READ | GENERIC_EXECUTE))
        mapped |= KEY_READ;
    if (desired & GENERIC_WRITE)
        mapped |= KEY_WRITE;
    return mapped;
}

// The rights granted for the request; false when something asked for is
// not granted.
bool accessCheck(Key *root, const QStringList &path, REGSAM desired, REGSAM *granted)
{
    // Allowed rights come from the entries reaching the key matched against the caller's SIDs,
    // clipped to key rights.
    const REGSAM allowed =
        AccessControl::grantedAccess(effectiveEntries(root, path), AccessControl::callerSids()) & KEY_ALL_ACCESS;
    const REGSAM wanted = mapGeneric(desired);
    // MAXIMUM_ALLOWED never fails: it grants whatever is allowed, which may be nothing at all.
    if (wanted & MAXIMUM_ALLOWED) {
        *granted = allowed;
        return true;
    }
    // One requested right that is not allowed refuses the whole request; nothing is granted
    // partially.
    if ((wanted & kSpecificRights & ~allowed) != 0)
        return false;
    *granted = wanted & KEY_ALL_ACCESS;
    return true;
}

// Makes a fresh object for HKEY_CLASSES_ROOT (the machine's SOFTWARE\Classes), HKEY_LOCAL_MACHINE
// or HKEY_CURRENT_USER (the hive of InvokingUser::uid()), or null for any other value; id and
// granted stay zero because baseKey treats predefined keys separately.
std::shared_ptr<RegistryKeyObject> predefinedKey(HKEY key)
{
    auto object = std::make_shared<RegistryKeyObject>();
    object->predefined = true;
    if (key == HKEY_CLASSES_ROOT) {
        object->hive = machineHive();
        object->logicalPath = {QStringLiteral("SOFTWARE"), QStringLiteral("Classes")};
    } else if (key == HKEY_LOCAL_MACHINE) {
        object->hive = machineHive();
    } else if (key == HKEY_CURRENT_USER) {
        object->hive = userHive(InvokingUser::uid());
    } else {
        return nullptr;
    }
    return object;
}

// Constants are matched before the handle table is searched, so they never need entries in it.
std::shared_ptr<RegistryKeyObject> keyObject(HKEY key)
{
    if (auto predefined = predefinedKey(key))
        return predefined;
    return HandleTable::instance().find<RegistryKeyObject>(reinterpret_cast<HANDLE>(key));
}

REGSAM viewOf(const RegistryKeyObject &object, REGSAM desired)
{
    // View flags in the request override the handle's; without them a new handle keeps its
    // parent's view.
    return (desired & kViewFlags) ? (desired & kViewFlags) : object.view;
}

// The key a handle names inside a loaded hive, with the rights the handle
// carries; a predefined key's base is made when it is missing, so that a
// fresh hive behaves like an empty one.
LSTATUS baseKey(const RegistryKeyObject &object, Hive &hive, bool create, Key **key, QStringList *path,
                REGSAM *granted, bool *changed)
{
    *path = physicalPath(object.hive, object.logicalPath, object.view);
    // Only writing calls pass create, so reading a fresh hive never adds the base; each missing
    // part gets a new id and marks the hive changed.
    Key *found = findKey(hive.root.get(), *path);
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
    // A missing base of a predefined key is simply not made yet; for an opened handle it means the
    // key was deleted.
    if (!found)
        return object.predefined ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    // The same path now holding another id means the key was deleted and made again, and the old
    // handle must not reach the new one.
    if (!object.predefined && found->id != object.id)
        return ERROR_KEY_DELETED;
    // Predefined keys get their rights from the entries on every call, while an opened handle
    // keeps what it was granted at open; with MAXIMUM_ALLOWED the check's result needs no test.
    if (object.predefined) {
        accessCheck(hive.root.get(), *path, MAXIMUM_ALLOWED, granted);
    } else {
        *granted = object.granted;
    }
    *key = found;
    return ERROR_SUCCESS;
}

QString fromWide(LPCWSTR text)
{
    // A null pointer gives a null string, which splits into no path parts.
    return text ? QString::fromUtf16(text) : QString();
}

// Null counts as success with a null name; otherwise the text is converted from the ANSI code
// page, and false reports a failed conversion, which callers turn into ERROR_INVALID_PARAMETER.
bool fromAnsiName(LPCSTR text, QString *name)
{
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

QString userConfigFolder(uid_t uid)
{
    // Only a user's own process writes to that user's configuration.
    if (uid != geteuid())
        return {};
    // XDG_CONFIG_HOME wins, then HOME/.config; with neither set there is no folder, so no
    // autostart entry is written.
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!config.isEmpty())
        return config;
    const QString home = qEnvironmentVariable("HOME");
    return home.isEmpty() ? QString() : home + QStringLiteral("/.config");
}

// Quotes in two layers for a desktop file's Exec key: first the Exec rule escaping quote,
// backtick, dollar and backslash inside double quotes, then the file's string escape doubling
// every backslash, with % doubled for field codes. Example: echo $X becomes "echo \$X" and then
// "echo \\$X".
QString desktopExecQuoted(const QString &command)
{
    QString quoted;
    for (const QChar c : command) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted = QLatin1Char('"') + quoted + QLatin1Char('"');
    // The desktop file's own string escapes come on top of the Exec quoting.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
}

// Keeps the XDG autostart entry in step with a Run value, so autostart
// works on a Linux desktop too.
void updateAutostart(const HiveRef &hive, const QStringList &path, const QString &valueName, const Value *value)
{
    // Only the caller's own user hive is mirrored, and the unnamed default value never is.
    if (hive.machine || hive.owner != geteuid() || valueName.isEmpty())
        return;
    // path is the physical path, compared whole and without regard to case with the Run key's
    // path.
    if (path.join(QLatin1Char('\\')).compare(QLatin1String(Registry::kRunKeyPath), Qt::CaseInsensitive) != 0)
        return;
    const QString file = Registry::autostartEntryPath(valueName);
    if (file.isEmpty())
        return;
    // Deleting the value, or giving it a non-string type, removes the entry file.
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) {
        QFile::remove(file);
        return;
    }
    // The data is read as UTF-16, an odd last byte dropped, and cut at the first zero character;
    // an empty command removes the entry too.
    QString command = QString::fromUtf16(reinterpret_cast<const char16_t *>(value->data.constData()),
                                         value->data.size() / 2);
    const int end = command.indexOf(QChar(0));
    if (end >= 0)
        command.truncate(end);
    if (command.isEmpty()) {
        QFile::remove(file);
        return;
    }
    QString exec;
    // A command already starting with a quote is taken as quoted and only has % doubled; anything
    // else is quoted whole, so a path with spaces stays one argument.
    if (command.startsWith(QLatin1Char('"')))
        exec = QString(command).replace(QLatin1Char('%'), QStringLiteral("%%"));
    else
        exec = desktopExecQuoted(command);
    QString name = valueName;
    // Line breaks are removed so neither text can add lines or keys to the desktop file.
    name.remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
    exec.remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
    const QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\n"
                                        "X-GNOME-Autostart-enabled=true\n")
                             .arg(name, exec);
    QDir().mkpath(QFileInfo(file).absolutePath());
    QSaveFile out(file);
    // Written through QSaveFile so nobody reads half an entry; a failure here is not reported to
    // the registry caller.
    if (out.open(QIODevice::WriteOnly)) {
        out.write(text.toUtf8());
        out.commit();
    }
}

// Opens the key at subKey below key, making every missing part on the way; the disposition tells
// whether the last part was made, and only a newly made last key receives the descriptor's
// entries.
LSTATUS createKey(HKEY key, const QString &subKey, DWORD options, REGSAM desired,
                  const SECURITY_ATTRIBUTES *securityAttributes, PHKEY result, LPDWORD disposition)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    auto parent = keyObject(key);
    if (!parent)
        return ERROR_INVALID_HANDLE;
    // Any option bit other than REG_OPTION_VOLATILE is refused.
    if (options & ~REG_OPTION_VOLATILE)
        return ERROR_INVALID_PARAMETER;
    QList<AccessControl::Entry> ownEntries;
    bool hasDacl = false;
    // A descriptor that cannot be read fails the call before any lock is taken; hasDacl tells
    // whether it carried a DACL at all.
    if (securityAttributes && securityAttributes->lpSecurityDescriptor
        && !AccessControl::entriesOf(securityAttributes->lpSecurityDescriptor, &ownEntries, &hasDacl))
        return ERROR_INVALID_PARAMETER;
    const QStringList components = splitPath(subKey);
    for (const QString &name : components) {
        // Name lengths and depth are checked on the logical path, so the node a view inserts is
        // not counted.
        if (static_cast<DWORD>(name.size()) > kRegistryMaxKeyNameLength)
            return ERROR_INVALID_PARAMETER;
    }
    if (parent->logicalPath.size() + components.size() > kMaxDepth)
        return ERROR_INVALID_PARAMETER;

    auto object = std::make_shared<RegistryKeyObject>();
    object->hive = parent->hive;
    object->logicalPath = parent->logicalPath + components;
    object->view = viewOf(*parent, desired);
    DWORD outcome = REG_OPENED_EXISTING_KEY;

    // Even opening an existing key takes the exclusive lock, since a missing part may have to be
    // made.
    const LSTATUS status = withHive(parent->hive, true, [&](Hive &hive, bool *changed) -> LSTATUS {
        Key *base = nullptr;
        QStringList basePath;
        REGSAM baseGranted = 0;
        const LSTATUS baseStatus = baseKey(*parent, hive, true, &base, &basePath, &baseGranted, changed);
        if (baseStatus != ERROR_SUCCESS)
            return baseStatus;
        // target uses the new handle's view, which may differ from the parent's.
        const QStringList target = physicalPath(object->hive, object->logicalPath, object->view);
        // The view may put a node between the handle's key and the rest.
        if (target.mid(0, basePath.size()) != basePath) {
            // Example: a parent at [SOFTWARE, Vendor] in the 64-bit view, asked for child x in the
            // 32-bit view, targets [SOFTWARE, WOW6432Node, Vendor, x], which no longer starts with
            // the parent's path; the walk restarts at the root and the handle's rights no longer
            // apply.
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
                // The first step below an opened handle uses the rights that handle holds; every
                // other step, and every step below a predefined key, is checked against the
                // entries of the key being extended.
                const bool mayCreate = current == base && !parent->predefined
                    ? (baseGranted & KEY_CREATE_SUB_KEY) != 0
                    : accessCheck(hive.root.get(), currentPath, KEY_CREATE_SUB_KEY, &rights);
                if (!mayCreate)
                    return ERROR_ACCESS_DENIED;
                next = current->addChild(target[i], hive.nextId++);
                // Making a sub-key counts as a write to its parent.
                current->lastWrite = QDateTime::currentMSecsSinceEpoch();
                *changed = true;
                // Only the last part reports a new key and gets the caller's entries; parts made
                // on the way only inherit.
                if (i + 1 == target.size()) {
                    outcome = REG_CREATED_NEW_KEY;
                    if (hasDacl)
                        next->aces = ownEntries;
                }
            }
            current = next;
            currentPath.append(target[i]);
        }
        // The requested rights are checked on the final key whether it was found or made.
        if (!accessCheck(hive.root.get(), target, desired, &object->granted))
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

// Resolves the path under a shared lock without making anything; the new handle records the key's
// id and granted rights for later calls.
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
    const LSTATUS status = withHive(parent->hive, false, [&](Hive &hive, bool *) -> LSTATUS {
        const QStringList target = physicalPath(object->hive, object->logicalPath, object->view);
        // An opened parent must still name the same key, by id, before anything below it is
        // opened.
        if (!parent->predefined) {
            Key *base = findKey(hive.root.get(), physicalPath(parent->hive, parent->logicalPath, parent->view));
            if (!base || base->id != parent->id)
                return ERROR_KEY_DELETED;
        }
        Key *found = findKey(hive.root.get(), target);
        if (!found)
            return ERROR_FILE_NOT_FOUND;
        if (!accessCheck(hive.root.get(), target, desired, &object->granted))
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
    // The name length is checked before locking; the data size is not limited here.
    if (static_cast<DWORD>(name.size()) > kRegistryMaxValueNameLength)
        return ERROR_INVALID_PARAMETER;
    QStringList path;
    Value written;
    const LSTATUS status = withHive(object->hive, true, [&](Hive &hive, bool *changed) -> LSTATUS {
        Key *target = nullptr;
        REGSAM granted = 0;
        const LSTATUS baseStatus = baseKey(*object, hive, true, &target, &path, &granted, changed);
        if (baseStatus != ERROR_SUCCESS)
            return baseStatus;
        // KEY_SET_VALUE comes from the handle, or from the entries when the key is predefined.
        if (!(granted & KEY_SET_VALUE))
            return ERROR_ACCESS_DENIED;
        // An existing value keeps its stored spelling and place; a new one is appended and the
        // list resorted.
        const int index = target->valueIndex(name);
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
    // The autostart mirror runs after the lock is released and only when the change succeeded;
    // path was filled inside the operation.
    if (status == ERROR_SUCCESS)
        updateAutostart(object->hive, path, name, &written);
    return status;
}

// Copies the value out under a shared lock; create is false, so a predefined key not made yet
// reports ERROR_FILE_NOT_FOUND.
LSTATUS queryValue(HKEY key, const QString &name, Value *value)
{
    auto object = keyObject(key);
    if (!object)
        return ERROR_INVALID_HANDLE;
    return withHive(object->hive, false, [&](Hive &hive, bool *changed) -> LSTATUS {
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

// Follows the query protocol: with no size pointer only the type is reported, with no buffer the
// needed size, and a buffer too small gets ERROR_MORE_DATA with the needed size. Example: a
// 10-byte value with *size of 8 sets *size to 10 and copies nothing.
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

// Needs KEY_SET_VALUE; removing a Run value also removes its autostart entry.
LSTATUS deleteValue(HKEY key, const QString &name)
{
    auto object = keyObject(key);
    if (!object)
        return ERROR_INVALID_HANDLE;
    QStringList path;
    const LSTATUS status = withHive(object->hive, true, [&](Hive &hive, bool *changed) -> LSTATUS {
        Key *target = nullptr;
        REGSAM granted = 0;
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

// Demands DELETE on the key and, depth first, on every key below it, all before anything is
// removed, so a refusal anywhere leaves the whole tree in place.
bool mayDeleteTree(Key *root, const QStringList &path, Key *key)
{
    REGSAM granted = 0;
    if (!accessCheck(root, path, DELETE, &granted))
        return false;
    for (const auto &subkey : key->subkeys) {
        if (!mayDeleteTree(root, path + QStringList{subkey->name}, subkey.get()))
            return false;
    }
    return true;
}

// Deletes the key below the handle; recursive takes everything below it,
// otherwise a key with sub-keys is refused.
LSTATUS deleteKey(HKEY key, const QString &subKey, REGSAM view, bool recursive)
{
    auto object = keyObject(key);
    if (!object)
        return ERROR_INVALID_HANDLE;
    // The handle's logical path plus subKey, redirected with the view from the request or else the
    // handle's.
    const QStringList logical = object->logicalPath + splitPath(subKey);
    const REGSAM effectiveView = viewOf(*object, view);
    return withHive(object->hive, true, [&](Hive &hive, bool *changed) -> LSTATUS {
        // An opened handle must still name the same key, by id, before anything below it is
        // deleted.
        if (!object->predefined) {
            Key *base = findKey(hive.root.get(), physicalPath(object->hive, object->logicalPath, object->view));
            if (!base || base->id != object->id)
                return ERROR_KEY_DELETED;
        }
        const QStringList target = physicalPath(object->hive, logical, effectiveView);
        Key *found = findKey(hive.root.get(), target);
        if (!found)
            return ERROR_FILE_NOT_FOUND;
        // A hive's root and the classes root stand for predefined keys.
        if (target.isEmpty()
            || (object->hive.machine && target.size() == 2 && equalsName(target[0], "SOFTWARE")
                && equalsName(target[1], "Classes")))
            return ERROR_ACCESS_DENIED;
        // Non-recursive deletion refuses a key that has sub-keys, with ERROR_ACCESS_DENIED.
        if (!recursive && !found->subkeys.empty())
            return ERROR_ACCESS_DENIED;
        if (!mayDeleteTree(hive.root.get(), target, found))
            return ERROR_ACCESS_DENIED;
        // The parent exists because target is not empty and was found; removeChild frees the key
        // and everything under it.
        Key *parent = findKey(hive.root.get(), target.mid(0, target.size() - 1));
        parent->removeChild(found);
        parent->lastWrite = QDateTime::currentMSecsSinceEpoch();
        *changed = true;
        return ERROR_SUCCESS;
    });
}

// Empties the handle's own key of sub-keys and values but keeps the key; needs KEY_SET_VALUE on
// the handle and DELETE across every sub-tree first.
LSTATUS clearKey(HKEY key)
{
    auto object = keyObject(key);
    if (!object)
        return ERROR_INVALID_HANDLE;
    return withHive(object->hive, true, [&](Hive &hive, bool *changed) -> LSTATUS {
        Key *target = nullptr;
        QStringList path;
        REGSAM granted = 0;
        const LSTATUS baseStatus = baseKey(*object, hive, false, &target, &path, &granted, changed);
        if (baseStatus != ERROR_SUCCESS)
            return baseStatus;
        if (!(granted & KEY_SET_VALUE))
            return ERROR_ACCESS_DENIED;
        for (const auto &subkey : target->subkeys) {
            if (!mayDeleteTree(hive.root.get(), path + QStringList{subkey->name}, subkey.get()))
                return ERROR_ACCESS_DENIED;
        }
        target->subkeys.clear();
        target->values.clear();
        *changed = true;
        return ERROR_SUCCESS;
    });
}

// Runs read on the key under a shared lock once the handle holds every right in needed.
LSTATUS readKey(HKEY key, REGSAM needed, const std::function<LSTATUS(Key &)> &read)
{
    auto object = keyObject(key);
    if (!object)
        return ERROR_INVALID_HANDLE;
    return withHive(object->hive, false, [&](Hive &hive, bool *changed) -> LSTATUS {
        Key *target = nullptr;
        QStringList path;
        REGSAM granted = 0;
        const LSTATUS baseStatus = baseKey(*object, hive, false, &target, &path, &granted, changed);
        // A predefined key whose base is not made yet reads as an empty key, before any rights
        // check, so enumerating a fresh hive ends with ERROR_NO_MORE_ITEMS instead of an error.
        if (baseStatus == ERROR_FILE_NOT_FOUND && object->predefined) {
            Key empty;
            return read(empty);
        }
        if (baseStatus != ERROR_SUCCESS)
            return baseStatus;
        if ((granted & needed) != needed)
            return ERROR_ACCESS_DENIED;
        return read(*target);
    });
}

// *length comes in as the buffer's size in characters, terminator included, and goes out as the
// name's length without it. Example: Run needs *length of at least 4; with 3 the result is
// ERROR_MORE_DATA, buffer[0] zeroed and *length left unchanged.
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

// Each millisecond adds 10000 ticks to the epoch difference, and the 64-bit sum is split into low
// and high 32-bit halves; a null target is ignored.
void toFileTime(qint64 msecs, PFILETIME time)
{
    if (!time)
        return;
    // 100-nanosecond intervals since 1601.
    constexpr quint64 kEpochDifference = 116444736000000000ULL;
    const quint64 ticks = kEpochDifference + static_cast<quint64>(msecs) * 10000ULL;
    time->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

// The UTF-16 code units as bytes, two per character, with no terminator added.
QByteArray wideBytes(const QString &text)
{
    return QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
}

} // namespace

// reserved and keyClass are ignored; a null subKey is refused.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM desired,
                        const SECURITY_ATTRIBUTES *securityAttributes, PHKEY result, LPDWORD disposition)
{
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

// A null or empty subKey gives no path parts and opens the same key again as a new handle.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result)
{
    return openKey(key, fromWide(subKey), desired, result);
}

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result)
{
    QString name;
    if (!fromAnsiName(subKey, &name))
        return ERROR_INVALID_PARAMETER;
    return openKey(key, name, desired, result);
}

// Closing a predefined constant succeeds and changes nothing; any other handle must be a registry
// key in the table.
LSTATUS RegCloseKey(HKEY key)
{
    if (predefinedKey(key))
        return ERROR_SUCCESS;
    if (!HandleTable::instance().find<RegistryKeyObject>(reinterpret_cast<HANDLE>(key)))
        return ERROR_INVALID_HANDLE;
    HandleTable::instance().close(reinterpret_cast<HANDLE>(key));
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE *data, DWORD size)
{
    // A null buffer is accepted only with size 0, which stores empty data.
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
    // String types are converted from the ANSI code page to UTF-16 before storing, so the W calls
    // read what the A calls wrote; an unconvertible string fails with
    // ERROR_NO_UNICODE_TRANSLATION.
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
    // Stored UTF-16 is converted piece by piece between zero characters, a failed piece getting a
    // ? appended; each piece is followed by one zero byte and the last of those is chopped, so n
    // pieces keep n-1 separators and a stored terminator survives as one zero byte.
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
    // Only the view bits of desired are used; rights are checked against the entries, not
    // requested.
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
    // With no subKey the handle's own key is emptied rather than deleted.
    if (!subKey || !*subKey)
        return clearKey(key);
    return deleteKey(key, fromWide(subKey), 0, true);
}

LSTATUS SHDeleteKeyW(HKEY key, LPCWSTR subKey)
{
    // Unlike RegDeleteTreeW an empty name is refused, so the handle's own key is never removed
    // this way.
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
        // index counts into the sorted sub-keys; past the end gives ERROR_NO_MORE_ITEMS.
        if (index >= target.subkeys.size())
            return ERROR_NO_MORE_ITEMS;
        const Key &subkey = *target.subkeys[index];
        const LSTATUS status = copyName(subkey.name, name, nameLength);
        if (status != ERROR_SUCCESS)
            return status;
        // No class names are stored, so any class buffer receives an empty string and a length of
        // zero.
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
        // Values are kept in name order, so an index names the same value only while none is added
        // or removed.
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
    // Name lengths are in characters without terminator and data lengths in bytes; the reported
    // descriptor size is always SECURITY_DESCRIPTOR_MIN_LENGTH.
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
    // An override from setWow64Process wins; otherwise the environment variable must read exactly
    // 1 after trimming.
    const int override = g_wow64Override.load();
    if (override >= 0)
        return override == 1;
    return qgetenv(kWow64EnvironmentVariable).trimmed() == "1";
}

void Registry::setWow64Process(bool wow64)
{
    g_wow64Override = wow64 ? 1 : 0;
}

QString Registry::machineHivePath()
{
    // Each call goes through registryFolder, which may create the registry folders.
    return registryFolder("machine") + QStringLiteral("/machine.hive");
}

QString Registry::userHivePath(uid_t uid)
{
    // Example: uid 1000 gives users/user-1000.hive.
    return registryFolder("users") + QStringLiteral("/user-%1.hive").arg(uid);
}

QString Registry::autostartEntryPath(const QString &valueName)
{
    QString base;
    // The lower-cased name keeps letters a to z, digits, -, _ and .; anything else becomes _.
    // Example: My App! gives my_app_.
    for (const QChar c : valueName.toLower()) {
        const bool plain = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || c.isDigit()
            || c == QLatin1Char('-') || c == QLatin1Char('_') || c == QLatin1Char('.');
        base += plain ? c : QLatin1Char('_');
    }
    // An empty or dot-leading name gets a _ prefix, so the file is neither nameless nor hidden.
    if (base.isEmpty() || base.startsWith(QLatin1Char('.')))
        base.prepend(QLatin1Char('_'));
    const QString config = userConfigFolder(geteuid());
    // Empty when the config folder is unknown or not the caller's own, which tells updateAutostart
    // to do nothing.
    if (config.isEmpty())
        return {};
    return config + QStringLiteral("/autostart/") + base + QStringLiteral(".desktop");
}
