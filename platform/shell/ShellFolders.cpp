/*
 * Maps Windows shell calls onto the invoking user's Linux folders and files. folderFor turns a
 * CSIDL value into a folder below the user's home, which SHGetFolderPathW can create and copy out,
 * and temporaryFolder feeds GetTempPathW. SHFileOperationW turns each path into an opened parent
 * folder plus a last name through parentOf. It then deletes recursively through deleteEntry or
 * renames with renameat, so each step works relative to descriptors and does not follow a link.
 * Deletion first collects the programs of running processes so that their files are kept.
 */
#include "ShellFolders.h"

#include "InvokingUser.h"
#include "OpenedFolder.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Fails unless the text and its terminating zero both fit: with room 10, a 9-character text fits
// and a 10-character one does not.
bool copyOut(const QString &text, LPWSTR buffer, DWORD room)
{
    if (static_cast<DWORD>(text.size()) >= room)
        return false;
    std::memcpy(buffer, text.utf16(), static_cast<size_t>(text.size()) * sizeof(WCHAR));
    buffer[text.size()] = 0;
    return true;
}

QString documentsFolder()
{
    const QString home = InvokingUser::homeFolder();
    // The environment and QStandardPaths describe this process's own user, so they are asked only
    // when it is the invoking user. A documents location equal to the home folder counts as unset.
    if (InvokingUser::uid() == geteuid()) {
        const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        if (!documents.isEmpty() && documents != home)
            return documents;
    }
    return home.isEmpty() ? QString() : home + QStringLiteral("/Documents");
}

QString folderFor(int folder)
{
    const QString home = InvokingUser::homeFolder();
    if (home.isEmpty())
        return {};
    // Under another effective user, such as after sudo, only fixed names below the invoking user's
    // home are used and this process's environment is ignored.
    const bool own = InvokingUser::uid() == geteuid();
    switch (folder) {
    case CSIDL_PROFILE:
        return home;
    case CSIDL_PERSONAL:
        return documentsFolder();
    case CSIDL_DESKTOPDIRECTORY:
        if (own)
            return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
        return home + QStringLiteral("/Desktop");
    case CSIDL_APPDATA:
        // An XDG variable is used only when it is set and not empty; otherwise the usual folder
        // below home applies.
        if (own && !qEnvironmentVariableIsEmpty("XDG_CONFIG_HOME"))
            return qEnvironmentVariable("XDG_CONFIG_HOME");
        return home + QStringLiteral("/.config");
    case CSIDL_LOCAL_APPDATA:
        if (own && !qEnvironmentVariableIsEmpty("XDG_DATA_HOME"))
            return qEnvironmentVariable("XDG_DATA_HOME");
        return home + QStringLiteral("/.local/share");
    // Unknown CSIDL values give an empty path, which the callers treat as invalid.
    default:
        return {};
    }
}

QStringList pathList(LPCWSTR list)
{
    QStringList paths;
    if (!list)
        return paths;
    // Walks the double-zero-terminated list: each path is read up to its zero and the pointer
    // skips its length plus that zero, so "a\0bc\0\0" yields "a" and "bc".
    while (*list) {
        const QString path = QString::fromUtf16(list);
        paths.append(path);
        list += path.size() + 1;
    }
    return paths;
}

// The files of running processes' programs, which cannot be deleted while
// they run, by device and inode, so a name never stands for another file.
QSet<QPair<dev_t, ino_t>> programsInUse()
{
    QSet<QPair<dev_t, ino_t>> programs;
    // Numeric entries are process IDs. stat follows each exe link to the program file itself, and
    // processes whose link cannot be read are skipped.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        entry.toInt(&numeric);
        struct stat st;
        if (numeric && ::stat(QFile::encodeName(QStringLiteral("/proc/%1/exe").arg(entry)).constData(), &st) == 0)
            programs.insert({st.st_dev, st.st_ino});
    }
    return programs;
}

DWORD errorOf(int error)
{
    // Only a missing entry is reported as not found; every other failure becomes access denied.
    return error == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
}

// Deletes what it can of the entry of the opened folder and, for a folder,
// of everything in it, each relative to its opened folder and never through
// a link (a link is removed as itself); false when something stayed.
bool deleteEntry(int folder, const QByteArray &name, const QSet<QPair<dev_t, ino_t>> &inUse, int depth, DWORD *error)
{
    // Bounds the recursion; a folder nested deeper than this is left in place and reported as
    // access denied.
    constexpr int kMaxDepth = 256;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a link report itself, so a link to a folder is unlinked below
    // rather than descended into.
    if (::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *error = errorOf(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        // O_NOFOLLOW and O_DIRECTORY make the open fail if the name became a link or a non-folder
        // after the fstatat above.
        const int fd = ::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR *entries = fd >= 0 && depth < kMaxDepth ? ::fdopendir(fd) : nullptr;
        if (!entries) {
            if (fd >= 0)
                ::close(fd);
            *error = ERROR_ACCESS_DENIED;
            return false;
        }
        // Names are gathered first and deleted afterwards, so the directory stream is not read
        // while its entries are being removed.
        QList<QByteArray> children;
        while (const dirent *entry = ::readdir(entries)) {
            if (qstrcmp(entry->d_name, ".") != 0 && qstrcmp(entry->d_name, "..") != 0)
                children.append(QByteArray(entry->d_name));
        }
        bool all = true;
        // Every child is tried even after a failure, because the call comes before && all; a
        // failing child leaves its error in *error.
        for (const QByteArray &child : std::as_const(children))
            all = deleteEntry(::dirfd(entries), child, inUse, depth + 1, error) && all;
        ::closedir(entries);
        // A folder is removed only when everything in it is gone, so a kept program file keeps
        // every folder above it.
        if (!all)
            return false;
        if (::unlinkat(folder, name.constData(), AT_REMOVEDIR) != 0) {
            *error = ERROR_ACCESS_DENIED;
            return false;
        }
        return true;
    }
    // Matched on device and inode, so a link to a running program is deleted as itself while the
    // program file stays.
    if (inUse.contains({st.st_dev, st.st_ino})) {
        *error = ERROR_SHARING_VIOLATION;
        return false;
    }
    if (::unlinkat(folder, name.constData(), 0) != 0) {
        *error = errorOf(errno);
        return false;
    }
    return true;
}

// The opened folder of the path and the path's last name.
OpenedFolder parentOf(const QString &path, QByteArray *name)
{
    // cleanPath drops a trailing slash and ".." steps, so "/tmp/a/" gives the name "a" in the
    // opened "/tmp" and "/a" opens "/". A path with no slash, or one that is only "/", is refused
    // with EINVAL.
    const QString clean = QDir::cleanPath(path);
    const int slash = clean.lastIndexOf(QLatin1Char('/'));
    if (slash < 0 || slash + 1 >= clean.size()) {
        errno = EINVAL;
        return {};
    }
    *name = QFile::encodeName(clean.mid(slash + 1));
    return OpenedFolder::open(slash == 0 ? QStringLiteral("/") : clean.left(slash));
}

bool entryExists(const OpenedFolder &folder, const QByteArray &name)
{
    struct stat st;
    return ::fstatat(folder.fd(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// "name (2).ext" and on, the first that is free in the folder.
QByteArray freeName(const OpenedFolder &folder, const QByteArray &target)
{
    // completeBaseName keeps everything but the last suffix, so "archive.tar.gz" becomes
    // "archive.tar (2).gz", and a name without a dot gets no suffix. Numbers run from 2 to 9999,
    // and an empty result means none was free.
    const QFileInfo info(QFile::decodeName(target));
    const QString base = info.completeBaseName();
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    for (int n = 2; n < 10000; ++n) {
        const QByteArray candidate = QFile::encodeName(QStringLiteral("%1 (%2)%3").arg(base).arg(n).arg(suffix));
        if (!entryExists(folder, candidate))
            return candidate;
    }
    return {};
}

// The invoking user's own temporary folder, as on Windows: $TMPDIR when this
// process is that user and it names a folder of theirs that nobody else may
// write, else "Temp" below the user's local application data.
QString temporaryFolder()
{
    const QString variable = qEnvironmentVariable("TMPDIR");
    // Only an absolute $TMPDIR is considered, and only when this process is the invoking user.
    if (InvokingUser::uid() == geteuid() && variable.startsWith(QLatin1Char('/'))) {
        const OpenedFolder folder = OpenedFolder::open(QDir::cleanPath(variable));
        struct stat st;
        // Owner and write bits are checked with fstat on the opened descriptor, so the folder that
        // was checked is the folder that was opened, whatever the name points at later.
        if (folder.isValid() && ::fstat(folder.fd(), &st) == 0 && st.st_uid == geteuid()
            && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
            return folder.path();
    }
    const QString local = folderFor(CSIDL_LOCAL_APPDATA);
    // Falls back to local application data, for example /home/u/.local/share/Temp, and to nothing
    // when the user has no home.
    return local.isEmpty() ? QString() : local + QStringLiteral("/Temp");
}

} // namespace

HRESULT SHGetFolderPathW(HWND window, int folder, HANDLE token, DWORD flags, LPWSTR path)
{
    // These are the HRESULT values of E_FAIL and E_INVALIDARG.
    constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005u);
    constexpr HRESULT kInvalid = static_cast<HRESULT>(0x80070057u);
    if (!path)
        return kInvalid;
    // Clearing the first character up front means every failure below hands back an empty string.
    path[0] = 0;
    // The create flag is masked off before lookup, so CSIDL_APPDATA | CSIDL_FLAG_CREATE (0x801A)
    // looks up 0x001A.
    const QString found = folderFor(folder & ~CSIDL_FLAG_CREATE);
    if (found.isEmpty())
        return kInvalid;
    if (!QFileInfo(found).isDir()) {
        // A missing folder is made, with its parents, only when the caller asked for
        // CSIDL_FLAG_CREATE.
        if (!(folder & CSIDL_FLAG_CREATE) || !QDir().mkpath(found))
            return kFail;
    }
    // The cleaned path must fit in MAX_PATH characters, terminator included.
    if (!copyOut(QDir::cleanPath(found), path, MAX_PATH))
        return kFail;
    return 0;
}

DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer)
{
    QString folder = temporaryFolder();
    if (folder.isEmpty())
        return 0;
    // The returned folder always ends in a slash.
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    // For "/home/u/.local/share/Temp/", which is 26 characters, a null buffer or a buffer of 26
    // returns 27, the size needed with the terminator. A buffer of 27 receives the path and the
    // call returns 26.
    if (!buffer || !copyOut(folder, buffer, bufferLength))
        return static_cast<DWORD>(folder.size() + 1);
    return static_cast<DWORD>(folder.size());
}

int SHFileOperationW(LPSHFILEOPSTRUCTW operation)
{
    if (!operation)
        return static_cast<int>(ERROR_INVALID_PARAMETER);
    // Cleared on every call, including calls that are refused below.
    operation->fAnyOperationsAborted = FALSE;
    const QStringList from = pathList(operation->pFrom);
    if (from.isEmpty())
        return static_cast<int>(ERROR_INVALID_PARAMETER);
    if (operation->wFunc == FO_DELETE) {
        // Running programs are collected once, before any deletion, and are shared by every path.
        const QSet<QPair<dev_t, ino_t>> inUse = programsInUse();
        DWORD error = ERROR_SUCCESS;
        // Every path is attempted. The result is 0 only when nothing failed; otherwise it is the
        // code of the latest failure, since deleteEntry writes *error only on failure.
        for (const QString &path : from) {
            QByteArray name;
            const OpenedFolder folder = parentOf(path, &name);
            if (!folder.isValid())
                error = errorOf(errno);
            else
                deleteEntry(folder.fd(), name, inUse, 0, &error);
        }
        return static_cast<int>(error);
    }
    if (operation->wFunc == FO_RENAME) {
        const QStringList to = pathList(operation->pTo);
        // Renaming takes exactly one source and one target.
        if (from.size() != 1 || to.size() != 1)
            return static_cast<int>(ERROR_INVALID_PARAMETER);
        QByteArray fromName;
        QByteArray toName;
        const OpenedFolder fromFolder = parentOf(from[0], &fromName);
        const OpenedFolder toFolder = parentOf(to[0], &toName);
        // A missing source, whether its folder or its entry, is reported as not found before the
        // target is looked at.
        if (!fromFolder.isValid() || !entryExists(fromFolder, fromName))
            return static_cast<int>(ERROR_FILE_NOT_FOUND);
        if (!toFolder.isValid())
            return static_cast<int>(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
        // An existing target is refused unless FOF_RENAMEONCOLLISION asks for a free "name (n)" in
        // the target folder instead.
        if (entryExists(toFolder, toName)) {
            if (!(operation->fFlags & FOF_RENAMEONCOLLISION))
                return static_cast<int>(ERROR_ALREADY_EXISTS);
            toName = freeName(toFolder, toName);
            if (toName.isEmpty())
                return static_cast<int>(ERROR_ALREADY_EXISTS);
        }
        // renameat between the two opened folders moves the entry itself, even a link, without
        // resolving either path again.
        if (::renameat(fromFolder.fd(), fromName.constData(), toFolder.fd(), toName.constData()) != 0)
            return static_cast<int>(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
        return 0;
    }
    // FO_MOVE, FO_COPY and any other function are refused.
    return static_cast<int>(ERROR_INVALID_PARAMETER);
}

void PathStripPathW(LPWSTR path)
{
    if (!path)
        return;
    LPWSTR name = path;
    // A separator counts only when something follows it, so "C:\dir\" keeps "dir\" and "/a/b"
    // keeps "b".
    for (LPWSTR c = path; *c; ++c) {
        if ((*c == u'\\' || *c == u'/') && c[1])
            name = c + 1;
    }
    if (name == path)
        return;
    LPWSTR out = path;
    // The name always lies after the start of the buffer, so copying forward in place never
    // overwrites characters not yet read.
    while (*name)
        *out++ = *name++;
    *out = 0;
}
