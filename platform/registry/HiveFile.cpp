#include "HiveFile.h"

#include "InvokingUser.h"
#include "OpenedFolder.h"
#include "PlatformRoot.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Key = RegistryHive::Key;

constexpr uid_t kNoOwner = static_cast<uid_t>(-1);
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

// The folder of the registry. Root acting for another user (through sudo or
// pkexec) keeps it in that user's own platform root, so an elevated installer
// and the user's programs meet in one registry; a root given explicitly wins.
// Every component is opened in turn and must belong to root or that user,
// and no link in the user's folders is followed, so root never writes
// through a link the user planted.
OpenedFolder registryBase()
{
    OpenedFolder root;
    if (!qEnvironmentVariableIsEmpty(PlatformRoot::kEnvironmentVariable) || geteuid() != 0
        || InvokingUser::uid() == 0) {
        root = OpenedFolder::open(PlatformRoot::path(), true, 0700);
    } else {
        const uid_t user = InvokingUser::uid();
        const QString home = InvokingUser::homeFolder();
        if (!home.isEmpty())
            root = OpenedFolder::open(home);
        // A user without a home has no platform root of their own.
        if (home.isEmpty() || (!root.isValid() && errno == ENOENT))
            root = OpenedFolder::open(PlatformRoot::path(), true, 0700);
        else
            root = root.child(QStringLiteral(".local"), true, 0755, user)
                       .child(QStringLiteral("share"), true, 0755, user)
                       .child(QStringLiteral("kelvo-platform"), true, 0700, user);
    }
    // Whoever makes the folders owns the machine-wide hive and may empty the
    // users' folder, so in a root shared with others only root makes them.
    struct stat st;
    const bool mayMake = root.isValid() && ::fstat(root.fd(), &st) == 0 && (geteuid() == 0 || st.st_uid == geteuid());
    return root.child(QStringLiteral("registry"), mayMake, 0755);
}

// Both are made at once, by whoever makes the registry's folder: the
// machine-wide hive's folder writable by its maker alone, as administrators
// alone write HKEY_LOCAL_MACHINE, and the users' folder open to all, where
// only a file's owner (or root) may replace it.
QString registryFolder(const char *name)
{
    const OpenedFolder base = registryBase();
    if (!base.isValid())
        return {};
    struct stat st;
    const bool mayMake = ::fstat(base.fd(), &st) == 0 && st.st_uid == geteuid();
    base.child(QStringLiteral("machine"), mayMake, 0755);
    base.child(QStringLiteral("users"), mayMake, 01777);
    return base.path() + QLatin1Char('/') + QLatin1String(name);
}

AccessControl::Entry entry(const QString &sid, DWORD mask)
{
    AccessControl::Entry e;
    e.sid = sid;
    e.mask = mask;
    e.inheritance = CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE;
    return e;
}

std::unique_ptr<Key> defaultRoot(const HiveFile &ref, RegistryHive *hive)
{
    auto root = std::make_unique<Key>();
    root->id = hive->nextId++;
    const QString admins = QString::fromLatin1(AccessControl::kAdministrators);
    if (ref.isMachine()) {
        root->aces = {entry(admins, KEY_ALL_ACCESS), entry(QString::fromLatin1(AccessControl::kEveryone), KEY_READ)};
        // The 32-bit views' roots exist from the start, as on 64-bit Windows.
        Key *software = root->addChild(QStringLiteral("SOFTWARE"), hive->nextId++);
        Key *classes = software->addChild(QStringLiteral("Classes"), hive->nextId++);
        classes->addChild(QStringLiteral("WOW6432Node"), hive->nextId++);
        software->addChild(QStringLiteral("WOW6432Node"), hive->nextId++)->addChild(QStringLiteral("Classes"),
                                                                                   hive->nextId++);
    } else {
        root->aces = {entry(AccessControl::userSid(ref.owner()), KEY_ALL_ACCESS), entry(admins, KEY_ALL_ACCESS)};
        root->addChild(QStringLiteral("Software"), hive->nextId++);
    }
    return root;
}

// The one ordinary user that a machine-wide key's own access list lets
// write it, whose file then holds the key's values and sub-keys; kNoOwner
// for every other key.
uid_t delegateOf(const Key &key)
{
    uid_t delegate = kNoOwner;
    const QString prefix = AccessControl::userSid(0).chopped(1);
    for (const AccessControl::Entry &e : key.aces) {
        if (!e.allow || !(e.mask & (kWriteRights | GENERIC_WRITE | GENERIC_ALL)) || !e.sid.startsWith(prefix))
            continue;
        bool ok = false;
        const uint uid = e.sid.mid(prefix.size()).toUInt(&ok);
        if (!ok || uid == 0 || (delegate != kNoOwner && delegate != uid))
            return kNoOwner;
        delegate = uid;
    }
    return delegate;
}

// A delegated key's part: the file name in the users' folder and its owner.
struct Delegated
{
    Key *key = nullptr; // valid until the operation runs
    quint64 id = 0;
    uid_t owner = kNoOwner;
    qint64 lastWrite = 0; // the key's own, as the machine-wide hive keeps it
    QByteArray bytes;     // the part as read, to see whether it changed
    quint64 nextId = 0;   // the part's, as read

    QString fileName() const { return QStringLiteral("user-%1-key-%2.hive").arg(owner).arg(id); }
};

void collectDelegated(Key *key, QList<Delegated> *found)
{
    for (const auto &subkey : key->subkeys) {
        const uid_t owner = delegateOf(*subkey);
        if (owner != kNoOwner)
            found->append({subkey.get(), subkey->id, owner, subkey->lastWrite, {}, 0});
        else
            collectDelegated(subkey.get(), found);
    }
}

bool trustedOwner(uid_t uid)
{
    return uid == 0 || uid == geteuid() || uid == InvokingUser::uid();
}

// A hive file or lock must be a plain file of a trusted owner: for a
// user's, that user or root; for the machine-wide hive, root or the caller.
bool trustedFile(int fd, uid_t owner)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return owner == kNoOwner ? trustedOwner(st.st_uid) : st.st_uid == owner || st.st_uid == 0;
}

LSTATUS accessError(int error, LSTATUS otherwise)
{
    return error == EACCES || error == EPERM || error == ELOOP || error == ENOTDIR ? ERROR_ACCESS_DENIED : otherwise;
}

// The lock, made by the first comer; one that may not be written is still
// locked through a descriptor opened to read, as the lock needs no more.
// Where there is none and the caller may not make one, the caller may not
// write the hive either and reads it unlocked, since it is only ever
// replaced whole; -1 then.
LSTATUS openLock(const OpenedFolder &folder, const QString &name, mode_t mode, uid_t owner, int *fd)
{
    const QString lockName = name + QStringLiteral(".lock");
    *fd = folder.openFile(lockName, O_RDWR | O_CREAT | O_EXCL, mode);
    if (*fd >= 0) {
        ::fchmod(*fd, mode);
        if (geteuid() == 0 && owner != kNoOwner && ::fchown(*fd, owner, static_cast<gid_t>(-1)) != 0) {
            // Root can still lock it; its owner is told by access errors.
        }
        return ERROR_SUCCESS;
    }
    if (errno == EEXIST || errno == EACCES)
        *fd = folder.openFile(lockName, O_RDWR);
    if (*fd < 0 && errno == EACCES)
        *fd = folder.openFile(lockName, O_RDONLY);
    if (*fd < 0 && errno == ENOENT)
        return ERROR_SUCCESS;
    if (*fd < 0)
        return accessError(errno, ERROR_CANTOPEN);
    if (!trustedFile(*fd, owner)) {
        ::close(*fd);
        *fd = -1;
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

// The file's bytes; ERROR_FILE_NOT_FOUND when there is none yet.
LSTATUS readFile(const OpenedFolder &folder, const QString &name, uid_t owner, QByteArray *bytes)
{
    const int fd = folder.openFile(name, O_RDONLY);
    if (fd < 0)
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : accessError(errno, ERROR_CANTREAD);
    if (!trustedFile(fd, owner)) {
        ::close(fd);
        return ERROR_ACCESS_DENIED;
    }
    QFile file;
    LSTATUS result = ERROR_CANTREAD;
    if (file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        *bytes = file.readAll();
        result = file.error() == QFileDevice::NoError ? ERROR_SUCCESS : ERROR_CANTREAD;
    }
    if (fd >= 0)
        ::close(fd);
    return result;
}

LSTATUS writeFile(const OpenedFolder &folder, const QString &name, const QByteArray &bytes, mode_t mode, uid_t owner)
{
    if (folder.replaceFile(name, bytes, mode, geteuid() == 0 ? owner : kNoOwner))
        return ERROR_SUCCESS;
    return accessError(errno, ERROR_CANTWRITE);
}

// Reads each delegated key's part from its owner's file into the key. A
// part that cannot be read or is no hive is an error to its owner, whose
// data it is; to everyone else the key is empty, so no user can make the
// machine-wide hive unreadable to others by planting or spoiling a part.
LSTATUS graft(const OpenedFolder &users, QList<Delegated> *delegated, quint64 *nextId)
{
    for (Delegated &part : *delegated) {
        QByteArray bytes;
        LSTATUS read = readFile(users, part.fileName(), part.owner, &bytes);
        RegistryHive content;
        if (read == ERROR_SUCCESS && !content.parse(bytes))
            read = ERROR_BADDB;
        if (read == ERROR_FILE_NOT_FOUND || (read != ERROR_SUCCESS && geteuid() != part.owner))
            continue;
        if (read != ERROR_SUCCESS)
            return read;
        part.bytes = bytes;
        part.nextId = content.nextId;
        part.key->values = content.root->values;
        part.key->subkeys = std::move(content.root->subkeys);
        part.key->lastWrite = content.root->lastWrite;
        *nextId = std::max(*nextId, content.nextId);
    }
    return ERROR_SUCCESS;
}

} // namespace

HiveFile HiveFile::machine()
{
    HiveFile hive;
    hive.m_machine = true;
    hive.m_owner = 0;
    hive.m_folder = registryFolder("machine");
    hive.m_name = QStringLiteral("machine.hive");
    return hive;
}

HiveFile HiveFile::user(uid_t uid)
{
    HiveFile hive;
    hive.m_machine = false;
    hive.m_owner = uid;
    hive.m_folder = registryFolder("users");
    hive.m_name = QStringLiteral("user-%1.hive").arg(uid);
    return hive;
}

QString HiveFile::path() const
{
    return m_folder.isEmpty() ? QString() : m_folder + QLatin1Char('/') + m_name;
}

LSTATUS HiveFile::transact(bool write, const std::function<LSTATUS(RegistryHive &, bool *)> &operation) const
{
    if (m_folder.isEmpty())
        return ERROR_ACCESS_DENIED;
    const OpenedFolder folder = OpenedFolder::open(m_folder);
    const OpenedFolder users = m_machine ? OpenedFolder::open(QFileInfo(m_folder).path() + QStringLiteral("/users"))
                                         : OpenedFolder();
    if (!folder.isValid() || (m_machine && !users.isValid()))
        return accessError(errno, ERROR_CANTOPEN);
    const uid_t fileOwner = m_machine ? kNoOwner : m_owner;
    const mode_t mode = m_machine ? 0644 : 0600;
    int fd = -1;
    const LSTATUS locked = openLock(folder, m_name, mode, fileOwner, &fd);
    if (locked != ERROR_SUCCESS)
        return locked;
    while (fd >= 0 && ::flock(fd, write ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return static_cast<LSTATUS>(ERROR_CANTOPEN);
        }
    }

    RegistryHive hive;
    QByteArray bytes;
    LSTATUS result = readFile(folder, m_name, fileOwner, &bytes);
    if (result == ERROR_FILE_NOT_FOUND) {
        hive.root = defaultRoot(*this, &hive);
        result = ERROR_SUCCESS;
    } else if (result == ERROR_SUCCESS && !hive.parse(bytes)) {
        result = ERROR_BADDB;
    }
    const quint64 storedNextId = hive.nextId;
    QList<Delegated> before;
    if (result == ERROR_SUCCESS && m_machine) {
        collectDelegated(hive.root.get(), &before);
        result = graft(users, &before, &hive.nextId);
    }

    bool changed = false;
    if (result == ERROR_SUCCESS)
        result = operation(hive, &changed);

    if (result == ERROR_SUCCESS && write && changed) {
        if (!m_machine) {
            result = writeFile(folder, m_name, hive.serialise(), mode, m_owner);
        } else {
            // Each delegated key's part goes to its owner's file, and the
            // machine-wide hive keeps the key itself with nothing below it,
            // so the owner's writes never need the machine-wide file.
            QList<Delegated> after;
            collectDelegated(hive.root.get(), &after);
            QList<QPair<Delegated, QByteArray>> parts;
            for (Delegated &part : after) {
                const bool empty = part.key->values.isEmpty() && part.key->subkeys.empty();
                RegistryHive content;
                content.root = std::make_unique<Key>();
                content.root->id = part.id;
                content.root->lastWrite = part.key->lastWrite;
                content.root->values = part.key->values;
                content.root->subkeys = std::move(part.key->subkeys);
                const auto old = std::find_if(before.cbegin(), before.cend(),
                                              [&](const Delegated &d) { return d.id == part.id; });
                const QByteArray previous = old == before.cend() ? QByteArray() : old->bytes;
                part.key->values.clear();
                part.key->subkeys.clear();
                part.key->lastWrite = old == before.cend() ? part.lastWrite : old->lastWrite;
                // A part is compared with its own counter, so that another
                // part's new keys never make its owner's file to be written.
                content.nextId = old == before.cend() ? hive.nextId : old->nextId;
                if (content.serialise() == previous || (previous.isEmpty() && empty))
                    continue;
                content.nextId = hive.nextId;
                parts.append({part, content.serialise()});
            }
            const quint64 nextId = hive.nextId;
            hive.nextId = storedNextId;
            if (hive.serialise() != bytes) {
                hive.nextId = nextId;
                result = writeFile(folder, m_name, hive.serialise(), mode, kNoOwner);
            }
            for (const auto &part : std::as_const(parts)) {
                if (result == ERROR_SUCCESS)
                    result = writeFile(users, part.first.fileName(), part.second, 0644, part.first.owner);
            }
            // The parts of delegated keys that are gone go with them.
            for (const Delegated &gone : std::as_const(before)) {
                const bool kept = std::any_of(after.cbegin(), after.cend(),
                                              [&](const Delegated &d) { return d.id == gone.id; });
                if (result == ERROR_SUCCESS && !kept)
                    ::unlinkat(users.fd(), QFile::encodeName(gone.fileName()).constData(), 0);
            }
        }
    }
    if (fd >= 0)
        ::close(fd);
    return result;
}
