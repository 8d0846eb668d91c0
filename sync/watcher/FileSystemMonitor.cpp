#include "FileSystemMonitor.h"

#include "FileModificationTime.h"
#include "FileSystemMonitor_win.h"
#include "SyncPaths.h"
#include "TreeItem.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FileSystemMonitor::FileSystemMonitor(QObject *parent) : QObject(parent), m_syncPaths(SyncPaths::instance())
{
    m_delayTimer.setSingleShot(true);
    m_delayTimer.setInterval(m_delayMs);
    connect(&m_delayTimer, &QTimer::timeout, this, &FileSystemMonitor::onDelayTimeOut);
}

FileSystemMonitor::~FileSystemMonitor() = default;

bool FileSystemMonitor::start()
{
    const QString root = m_syncPaths->rootPath();
    m_delayTimer.setInterval(m_delayMs);
    if (!m_watcher) {
        m_watcher = std::make_unique<FileSystemMonitor_win>();
        connect(m_watcher.get(), &FileSystemMonitor_win::fileNameChanged, this, &FileSystemMonitor::onFileNameChanged);
        connect(m_watcher.get(), &FileSystemMonitor_win::fileAdded, this, &FileSystemMonitor::onFileAdded);
        connect(m_watcher.get(), &FileSystemMonitor_win::fileRemoved, this, &FileSystemMonitor::onFileRemoved);
        connect(m_watcher.get(), &FileSystemMonitor_win::fileModified, this, &FileSystemMonitor::onFileModified);
    }
    // Watching first: a change made while the scan runs is then either seen
    // by the scan or reported by the watcher, and both land in one batch.
    m_watcher->start(root);
    scanFolder(root);
    return true;
}

void FileSystemMonitor::stop()
{
    if (m_watcher)
        m_watcher->stop();
}

int FileSystemMonitor::delayInterval() const
{
    return m_delayTimer.interval();
}

void FileSystemMonitor::setDelayForTest(int milliseconds)
{
    m_delayMs = milliseconds;
}

void FileSystemMonitor::addChange(const QString &path, ChangeKind kind)
{
    if (path.isEmpty() || path == QLatin1String("/") || m_syncPaths->isIgnored(path))
        return;
    if (kind == kRemoved)
        emit fileRemoved(path);
    pend(m_syncPaths->toPathKey(path), path);
    m_delayTimer.start();
}

void FileSystemMonitor::addPending(const QString &path)
{
    if (path.isEmpty() || path == QLatin1String("/") || m_syncPaths->isIgnored(path))
        return;
    pend(m_syncPaths->toPathKey(path), path);
    m_delayTimer.start();
}

void FileSystemMonitor::pend(const QString &key, const QString &path)
{
    // A path reported again keeps the text already held, so a large batch holds each path once.
    const auto held = m_pendingChanges.find(key);
    if (held == m_pendingChanges.end())
        m_pendingChanges.insert(key, path);
    else if (*held != path)
        *held = path;
}

QString FileSystemMonitor::relativeOf(const QString &absolutePath)
{
    const QString root = m_syncPaths->rootPath();
    // A backslash in a name here reads as a separator everywhere else, so such a
    // name would be synchronised as another path, maybe one outside the folder.
    if (absolutePath.size() > root.size() && absolutePath.indexOf(QLatin1Char('\\'), root.size()) >= 0) {
        if (!m_reportedBackslashNames.contains(absolutePath)) {
            m_reportedBackslashNames.insert(absolutePath);
            qDebug().noquote() << "FileSystemMonitor::relativeOf name with a backslash left alone:" << absolutePath;
        }
        return QString();
    }
    return m_syncPaths->toRelativePath(absolutePath);
}

void FileSystemMonitor::onDelayTimeOut()
{
    const QList<QString> paths = m_pendingChanges.values();
    m_pendingChanges.clear();
    emit fileSystemAction(paths);
}

void FileSystemMonitor::onFileAdded(const QString &filepath)
{
    const QFileInfo info(filepath);
    // A folder moved or copied in arrives as one report; the scan finds what it holds.
    if (info.isDir() && !info.isSymLink())
        scanFolder(filepath);
    addChange(relativeOf(filepath), kAdded);
}

void FileSystemMonitor::onFileRemoved(const QString &filepath)
{
    addChange(relativeOf(filepath), kRemoved);
}

void FileSystemMonitor::onFileModified(const QString &filepath)
{
    const QFileInfo info(filepath);
    if (info.isDir() && !info.isSymLink())
        return; // a folder's own changes are not synchronised
    addChange(relativeOf(filepath), kModified);
}

void FileSystemMonitor::onFileNameChanged(const QString &oldFilepath, const QString &newFilepath)
{
    const QString oldPath = relativeOf(oldFilepath);
    const QString newPath = relativeOf(newFilepath);
    // A renamed folder is every old path gone and every new path added.
    const QStringList entries = m_syncPaths->listEntries(newFilepath, false);
    for (const QString &entry : entries) {
        const QString entryPath = relativeOf(entry);
        // Below an old name outside the root nothing was synchronised that could have gone.
        if (!oldPath.isEmpty())
            addChange(oldPath + entryPath.mid(newPath.size()), kRemoved);
        addPending(entryPath);
    }
    addChange(oldPath, kRemoved);
    addChange(newPath, kAdded);
}

void FileSystemMonitor::walk(int folderDescriptor, const QString &relativeFolder, bool tainted,
                             QHash<QString, LocalEntry> &local)
{
    DIR *folder = ::fdopendir(folderDescriptor);
    if (!folder) {
        ::close(folderDescriptor);
        return;
    }
    const QString prefix = relativeFolder == QLatin1String("/") ? QString() : relativeFolder;
    while (const dirent *entry = ::readdir(folder)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat own;
        if (::fstatat(folderDescriptor, name, &own, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const QString fileName = QFile::decodeName(name);
        const QString path = prefix + QLatin1Char('/') + fileName;
        // A backslash anywhere below makes the path one the folder cannot name; the slow road says so once.
        const bool bad = tainted || fileName.contains(QLatin1Char('\\'));
        if (!bad || !relativeOf(m_syncPaths->rootPath() + path).isEmpty()) {
            qint64 seconds = own.st_mtim.tv_sec;
            // A link is compared by its target's time, as a file-information query follows it.
            struct stat target;
            if (S_ISLNK(own.st_mode))
                seconds = ::fstatat(folderDescriptor, name, &target, 0) == 0 ? target.st_mtim.tv_sec : 0;
            local.insert(path.toLower(), LocalEntry{path, seconds});
        }
        if (S_ISDIR(own.st_mode)) {
            const int below = ::openat(folderDescriptor, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (below >= 0)
                walk(below, path, bad, local);
        }
    }
    ::closedir(folder);
}

void FileSystemMonitor::scanFolder(const QString &folder)
{
    const QFileInfo folderInfo(folder);
    const bool isFolder = folderInfo.isDir();
    const QString relativeFolder = relativeOf(folder);
    QHash<QString, LocalEntry> local;
    // One lstat per entry, with the root-relative path and its key built on the way down, as a listing tool works.
    if (isFolder && !relativeFolder.isEmpty()) {
        const int descriptor = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor >= 0)
            walk(descriptor, relativeFolder, false, local);
    }
    if (folderInfo.exists() && !relativeFolder.isEmpty())
        local.insert(m_syncPaths->toPathKey(relativeFolder),
                     LocalEntry{relativeFolder, FileModificationTime::seconds(folder)});

    // Only a folder that is there is compared with its rows: a root that is
    // missing must never turn into the removal of everything below it.
    const auto compare = [this, &local](const TreeItem &row) {
        const auto found = local.constFind(m_syncPaths->toPathKey(row.path()));
        if (found == local.constEnd()) {
            addChange(row.path(), kRemoved);
            return;
        }
        if (found->mtime != row.mtime())
            addChange(row.path(), kModified);
        local.erase(found);
    };
    if (isFolder && !relativeFolder.isEmpty()) {
        // Row by row, so a full table's rows are never all held at once beside the entries found.
        m_filesAccess.visitFolderTreeItems(relativeFolder, compare);
        TreeItem own;
        if (m_filesAccess.getTreeItem(relativeFolder, own))
            compare(own);
    }

    // New entries join the batch under the key they were found by; the timer restarts once for all of them.
    bool added = false;
    for (auto it = local.cbegin(); it != local.cend(); ++it) {
        if (it->path == QLatin1String("/") || m_syncPaths->isIgnored(it->path))
            continue;
        pend(it.key(), it->path);
        added = true;
    }
    if (added)
        m_delayTimer.start();
}
