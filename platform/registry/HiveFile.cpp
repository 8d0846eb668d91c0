#include "HiveFile.h"

#include "InvokingUser.h"
#include "PlatformRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Key = RegistryHive::Key;

// Every user writes the machine-wide hive, which is replaced as a whole,
// so its folder is open to all; the users' hives lie in a folder where
// only a file's owner (or root) may replace it.
// Root acting for another user (through sudo or pkexec) keeps the
// registry in that user's own platform root, so an elevated installer and
// the user's programs meet in one registry; a root given explicitly wins.
QString registryRoot()
{
    if (!qEnvironmentVariableIsEmpty(PlatformRoot::kEnvironmentVariable) || geteuid() != 0
        || InvokingUser::uid() == 0)
        return PlatformRoot::path();
    const QString home = InvokingUser::homeFolder();
    if (home.isEmpty() || !QFileInfo(home).isDir())
        return PlatformRoot::path();
    QString folder = home;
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
    for (const auto &folder : folders) {
        const QString path = base + QLatin1Char('/') + QLatin1String(folder.name);
        if (QFileInfo::exists(path))
            continue;
        QDir().mkpath(path);
        ::chmod(QFile::encodeName(base).constData(), 0755);
        ::chmod(QFile::encodeName(path).constData(), folder.mode);
    }
    return base + QLatin1Char('/') + QLatin1String(name);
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

// A hive file or lock must be a plain file, and a user's must belong to
// that user or root: the folders are open to every user, who could
// otherwise plant a link to another file or a hive of their own making.
bool trustedFile(int fd, const HiveFile &ref)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return ref.isMachine() || st.st_uid == ref.owner() || st.st_uid == 0;
}

LSTATUS openLock(const HiveFile &ref, int *fd)
{
    const QByteArray lockName = QFile::encodeName(ref.path() + QStringLiteral(".lock"));
    const mode_t mode = ref.isMachine() ? 0666 : 0600;
    *fd = ::open(lockName.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (*fd >= 0) {
        ::fchmod(*fd, mode);
        if (geteuid() == 0 && !ref.isMachine() && ::fchown(*fd, ref.owner(), static_cast<gid_t>(-1)) != 0) {
            // Root can still lock it; its owner is told by access errors.
        }
        return ERROR_SUCCESS;
    }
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
LSTATUS readHiveFile(const HiveFile &ref, QByteArray *bytes)
{
    const int fd = ::open(QFile::encodeName(ref.path()).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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
    if (file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        *bytes = file.readAll();
        result = file.error() == QFileDevice::NoError ? ERROR_SUCCESS : ERROR_CANTREAD;
    }
    ::close(fd);
    return result;
}


} // namespace

HiveFile HiveFile::machine()
{
    HiveFile hive;
    hive.m_machine = true;
    hive.m_owner = 0;
    hive.m_path = registryFolder("machine") + QStringLiteral("/machine.hive");
    return hive;
}

HiveFile HiveFile::user(uid_t uid)
{
    HiveFile hive;
    hive.m_machine = false;
    hive.m_owner = uid;
    hive.m_path = registryFolder("users") + QStringLiteral("/user-%1.hive").arg(uid);
    return hive;
}

LSTATUS HiveFile::transact(bool write, const std::function<LSTATUS(RegistryHive &, bool *)> &operation) const
{
    const mode_t mode = m_machine ? 0666 : 0600;
    int fd = -1;
    const LSTATUS locked = openLock(*this, &fd);
    if (locked != ERROR_SUCCESS)
        return locked;
    while (::flock(fd, write ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return static_cast<LSTATUS>(ERROR_CANTOPEN);
        }
    }

    RegistryHive hive;
    QByteArray bytes;
    LSTATUS result = readHiveFile(*this, &bytes);
    if (result == ERROR_FILE_NOT_FOUND) {
        hive.root = defaultRoot(*this, &hive);
        result = ERROR_SUCCESS;
    } else if (result == ERROR_SUCCESS && !hive.parse(bytes)) {
        result = ERROR_BADDB;
    }

    bool changed = false;
    if (result == ERROR_SUCCESS)
        result = operation(hive, &changed);

    if (write && changed) {
        QSaveFile out(m_path);
        out.setDirectWriteFallback(false);
        const QByteArray written = hive.serialise();
        if (!out.open(QIODevice::WriteOnly) || out.write(written) != written.size()) {
            out.cancelWriting();
            result = ERROR_CANTWRITE;
        } else {
            ::fchmod(out.handle(), mode);
            if (geteuid() == 0 && !m_machine && ::fchown(out.handle(), m_owner, static_cast<gid_t>(-1)) != 0) {
                // Root's copy stays readable to root alone; the owner is told by access errors.
            }
            if (!out.commit() && result == ERROR_SUCCESS)
                result = ERROR_CANTWRITE;
        }
    }
    ::close(fd);
    return result;
}
