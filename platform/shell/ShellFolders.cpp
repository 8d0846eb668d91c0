#include "ShellFolders.h"

#include "InvokingUser.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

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
        if (own && !qEnvironmentVariableIsEmpty("XDG_CONFIG_HOME"))
            return qEnvironmentVariable("XDG_CONFIG_HOME");
        return home + QStringLiteral("/.config");
    case CSIDL_LOCAL_APPDATA:
        if (own && !qEnvironmentVariableIsEmpty("XDG_DATA_HOME"))
            return qEnvironmentVariable("XDG_DATA_HOME");
        return home + QStringLiteral("/.local/share");
    default:
        return {};
    }
}

QStringList pathList(LPCWSTR list)
{
    QStringList paths;
    if (!list)
        return paths;
    while (*list) {
        const QString path = QString::fromUtf16(list);
        paths.append(path);
        list += path.size() + 1;
    }
    return paths;
}

// The programs of running processes, which cannot be deleted while they run.
QSet<QString> programsInUse()
{
    QSet<QString> programs;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        entry.toInt(&numeric);
        if (!numeric)
            continue;
        const QString program = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(entry));
        if (!program.isEmpty())
            programs.insert(QFileInfo(program).canonicalFilePath());
    }
    return programs;
}

// Deletes what it can below and including the path; false when something stayed.
bool deleteTree(const QString &path, const QSet<QString> &inUse, DWORD *error)
{
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink()) {
        bool all = true;
        const QStringList children =
            QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &child : children)
            all = deleteTree(path + QLatin1Char('/') + child, inUse, error) && all;
        if (!all)
            return false;
        if (::rmdir(QFile::encodeName(path).constData()) != 0) {
            *error = ERROR_ACCESS_DENIED;
            return false;
        }
        return true;
    }
    if (inUse.contains(info.canonicalFilePath())) {
        *error = ERROR_SHARING_VIOLATION;
        return false;
    }
    if (::unlink(QFile::encodeName(path).constData()) != 0) {
        *error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
        return false;
    }
    return true;
}

QString freeName(const QString &target)
{
    const QFileInfo info(target);
    const QString folder = info.path();
    const QString base = info.completeBaseName();
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    for (int n = 2; n < 10000; ++n) {
        const QString candidate = QStringLiteral("%1/%2 (%3)%4").arg(folder, base).arg(n).arg(suffix);
        if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink())
            return candidate;
    }
    return {};
}

} // namespace

HRESULT SHGetFolderPathW(HWND window, int folder, HANDLE token, DWORD flags, LPWSTR path)
{
    constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005u);
    constexpr HRESULT kInvalid = static_cast<HRESULT>(0x80070057u);
    if (!path)
        return kInvalid;
    path[0] = 0;
    const QString found = folderFor(folder & ~CSIDL_FLAG_CREATE);
    if (found.isEmpty())
        return kInvalid;
    if (!QFileInfo(found).isDir()) {
        if (!(folder & CSIDL_FLAG_CREATE) || !QDir().mkpath(found))
            return kFail;
    }
    if (!copyOut(QDir::cleanPath(found), path, MAX_PATH))
        return kFail;
    return 0;
}

DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer)
{
    QString folder = qEnvironmentVariable("TMPDIR");
    if (folder.isEmpty())
        folder = QStringLiteral("/tmp");
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    if (!buffer || !copyOut(folder, buffer, bufferLength))
        return static_cast<DWORD>(folder.size() + 1);
    return static_cast<DWORD>(folder.size());
}

int SHFileOperationW(LPSHFILEOPSTRUCTW operation)
{
    if (!operation)
        return static_cast<int>(ERROR_INVALID_PARAMETER);
    operation->fAnyOperationsAborted = FALSE;
    const QStringList from = pathList(operation->pFrom);
    if (from.isEmpty())
        return static_cast<int>(ERROR_INVALID_PARAMETER);
    if (operation->wFunc == FO_DELETE) {
        const QSet<QString> inUse = programsInUse();
        DWORD error = ERROR_SUCCESS;
        for (const QString &path : from) {
            if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
                error = ERROR_FILE_NOT_FOUND;
                continue;
            }
            deleteTree(path, inUse, &error);
        }
        return static_cast<int>(error);
    }
    if (operation->wFunc == FO_RENAME) {
        const QStringList to = pathList(operation->pTo);
        if (from.size() != 1 || to.size() != 1)
            return static_cast<int>(ERROR_INVALID_PARAMETER);
        if (!QFileInfo::exists(from[0]) && !QFileInfo(from[0]).isSymLink())
            return static_cast<int>(ERROR_FILE_NOT_FOUND);
        QString target = to[0];
        if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
            if (!(operation->fFlags & FOF_RENAMEONCOLLISION))
                return static_cast<int>(ERROR_ALREADY_EXISTS);
            target = freeName(target);
            if (target.isEmpty())
                return static_cast<int>(ERROR_ALREADY_EXISTS);
        }
        if (::rename(QFile::encodeName(from[0]).constData(), QFile::encodeName(target).constData()) != 0)
            return static_cast<int>(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
        return 0;
    }
    return static_cast<int>(ERROR_INVALID_PARAMETER);
}

void PathStripPathW(LPWSTR path)
{
    if (!path)
        return;
    LPWSTR name = path;
    for (LPWSTR c = path; *c; ++c) {
        if ((*c == u'\\' || *c == u'/') && c[1])
            name = c + 1;
    }
    if (name == path)
        return;
    LPWSTR out = path;
    while (*name)
        *out++ = *name++;
    *out = 0;
}
