#include "SyncPaths.h"

#include "RegularFile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace {

const QString kCacheFolder = QStringLiteral(".kelvo.cache");
const QString kTempCacherFolder = QStringLiteral("tempCacher");
const QString kConflictWord = QStringLiteral("冲突");
const QString kDeletedWord = QStringLiteral("删除");

QString withSlashes(QString path)
{
    return path.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

// The file system here tells names apart by letter case, so a path lies in
// a folder only when it spells the folder's own names exactly: ~/KELVO/a.txt
// is another file than ~/Kelvo/a.txt. Names below the folder still share one
// path key whatever their case.
constexpr Qt::CaseSensitivity kFolderNameCase = Qt::CaseSensitive;

QString asFolder(const QString &path)
{
    QString folder = withSlashes(path);
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder;
}

// The base name runs to the first dot and the suffix is all after it; a
// name without a dot gets no trailing dot, which this file system would keep.
QString joinSuffix(const QString &stem, const QString &suffix)
{
    return suffix.isEmpty() ? stem : stem + QLatin1Char('.') + suffix;
}

bool nameTaken(const QString &path)
{
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
}

} // namespace

SyncPaths *SyncPaths::instance()
{
    static SyncPaths *const paths = new SyncPaths;
    return paths;
}

QString SyncPaths::defaultRootPath()
{
    return QDir::homePath() + QStringLiteral("/Kelvo");
}

void SyncPaths::setRootPath(const QString &path)
{
    Folders folders;
    // Cleaned, so a trailing "/" or "//" cannot make every path below look outside the root.
    folders.root = path.isEmpty() ? QString() : QDir::cleanPath(withSlashes(path));
    folders.cachePath = folders.root + QLatin1Char('/') + kCacheFolder;
    folders.relativeCachePath = QLatin1Char('/') + kCacheFolder;
    folders.tempCacherPath = folders.cachePath + QLatin1Char('/') + kTempCacherFolder;
    QWriteLocker locker(&m_lock);
    m_folders = folders;
}

SyncPaths::Folders SyncPaths::folders() const
{
    QReadLocker locker(&m_lock);
    return m_folders;
}

QString SyncPaths::rootPath() const { return folders().root; }
QString SyncPaths::cachePath() const { return folders().cachePath; }
QString SyncPaths::tempCacherPath() const { return folders().tempCacherPath; }

QString SyncPaths::toPathKey(const QString &relativePath) const
{
    if (relativePath.startsWith(QLatin1Char('/')))
        return relativePath.toLower();
    return (QLatin1Char('/') + relativePath).toLower();
}

QString SyncPaths::toAbsolutePath(const QString &relativePath) const
{
    const QString root = rootPath();
    if (relativePath.isEmpty())
        return root;
    if (relativePath.startsWith(QLatin1Char('/')))
        return root + relativePath;
    return root + QLatin1Char('/') + relativePath;
}

QString SyncPaths::toRelativePath(const QString &absolutePath) const
{
    const QString root = rootPath();
    const QString path = withSlashes(absolutePath);
    if (!path.startsWith(root, kFolderNameCase))
        return QString();
    const QString tail = path.mid(root.size());
    if (tail.isEmpty())
        return QStringLiteral("/");
    // A tail without a leading "/" continues the root's last name: a sibling, not a child.
    if (!tail.startsWith(QLatin1Char('/')))
        return QString();
    return tail;
}

QString SyncPaths::toRelativeKey(const QString &absolutePath) const
{
    return toRelativePath(absolutePath).toLower();
}

bool SyncPaths::isIgnored(const QString &relativePath) const
{
    const QString cache = folders().relativeCachePath;
    if (!cache.isEmpty() && relativePath.startsWith(cache, Qt::CaseInsensitive)
        && (relativePath.size() == cache.size() || relativePath.at(cache.size()) == QLatin1Char('/')))
        return true;
    if (relativePath.size() == 1)
        return false;
    const QString name = relativePath.mid(relativePath.lastIndexOf(QLatin1Char('/')) + 1);
    static const QStringList ignoredNames = {
        QStringLiteral("Thumbs.db"),
        QStringLiteral("desktop.ini"),
        QStringLiteral(".DS_Store"),
        QStringLiteral("Icon\r"),
    };
    return name.startsWith(QLatin1String("~$")) || ignoredNames.contains(name, Qt::CaseInsensitive);
}

bool SyncPaths::isUnder(const QString &folder, const QString &path) const
{
    return asFolder(path).startsWith(asFolder(folder), kFolderNameCase);
}

bool SyncPaths::isInRoot(const QString &absolutePath) const
{
    return isUnder(rootPath(), absolutePath);
}

SyncPaths::Way SyncPaths::wayTo(const QString &absolutePath) const
{
    QString root = rootPath();
    while (root.size() > 1 && root.endsWith(QLatin1Char('/')))
        root.chop(1);
    const QString path = withSlashes(absolutePath);
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    if (root.isEmpty() || !path.startsWith(prefix) || path.size() == prefix.size())
        return Way::Link;
    const QStringList names = path.mid(prefix.size()).split(QLatin1Char('/'));
    for (const QString &name : names) {
        if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
            return Way::Link;
    }
    QString folder = root;
    for (qsizetype i = 0; i + 1 < names.size(); ++i) {
        folder += QLatin1Char('/') + names.at(i);
        struct stat info;
        if (::lstat(QFile::encodeName(folder).constData(), &info) != 0)
            // Nothing below a missing folder exists yet; a folder that cannot
            // be looked into hides whatever is below it.
            return errno == ENOENT ? Way::Clear : Way::Closed;
        if (S_ISLNK(info.st_mode))
            return Way::Link;
        // A file on the way holds nothing below it: whatever was synchronised
        // there is gone here, and no link leads anywhere else.
        if (!S_ISDIR(info.st_mode))
            return Way::Clear;
    }
    return Way::Clear;
}

QString SyncPaths::cacheFilePath(const QString &fileName) const
{
    return rootPath() + QLatin1Char('/') + kCacheFolder + QLatin1Char('/') + fileName;
}

QString SyncPaths::makeTempPath() const
{
    QString path;
    do {
        path = cacheFilePath(QUuid::createUuid().toString());
    } while (nameTaken(path));
    return path;
}

QString SyncPaths::makeStampedName(const QString &folder, const QString &absolutePath, const QString &word) const
{
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTime();
    const QFileInfo info(withSlashes(absolutePath));
    const QDate date = now.date();
    const QTime time = now.time();
    // One pass of arg() over all fields, so a "%" in a name is never taken for a placeholder.
    const QString stem = QStringLiteral("%1/%2(%3 %4-%5-%6 %7-%8-%9)")
                             .arg(folder, info.baseName(), word, QString::number(date.year()), QString::number(date.month()),
                                  QString::number(date.day()), QString::number(time.hour()), QString::number(time.minute()),
                                  QString::number(time.second()));
    QString candidate = joinSuffix(stem, info.completeSuffix());
    for (int n = 1; nameTaken(candidate); ++n)
        candidate = joinSuffix(stem + QStringLiteral("(%1)").arg(n), info.completeSuffix());
    return candidate;
}

QString SyncPaths::makeConflictName(const QString &absolutePath) const
{
    return makeStampedName(QFileInfo(withSlashes(absolutePath)).path(), absolutePath, kConflictWord);
}

QString SyncPaths::makeDeletedName(const QString &absolutePath) const
{
    return makeStampedName(tempCacherPath(), absolutePath, kDeletedWord);
}

QString SyncPaths::makeFreeName(const QString &absolutePath) const
{
    const QFileInfo info(withSlashes(absolutePath));
    const QString stem = rootPath() + QLatin1Char('/') + info.baseName();
    QString candidate = joinSuffix(stem, info.completeSuffix());
    for (int n = 1; nameTaken(candidate); ++n)
        candidate = joinSuffix(stem + QStringLiteral("(%1)").arg(n), info.completeSuffix());
    return candidate;
}

QStringList SyncPaths::listEntries(const QString &folder, bool ascending) const
{
    const QFileInfo info(folder);
    if (!info.isDir() || info.isSymLink())
        return {};
    QStringList entries;
    QDirIterator it(folder, QDir::Dirs | QDir::Files | QDir::Drives | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << it.next();
    QList<QPair<QString, QString>> keyed;
    keyed.reserve(entries.size());
    for (const QString &entry : std::as_const(entries))
        keyed.append({entry.toLower(), entry});
    std::sort(keyed.begin(), keyed.end(), [ascending](const auto &a, const auto &b) {
        return ascending ? a.first < b.first : b.first < a.first;
    });
    QStringList sorted;
    sorted.reserve(keyed.size());
    for (const auto &entry : std::as_const(keyed))
        sorted << entry.second;
    return sorted;
}

bool SyncPaths::copyFolder(const QString &source, const QString &target, bool overwrite) const
{
    if (!QDir(target).exists() && !QDir().mkdir(target))
        return false;
    // Compared by real path, so a spelling through a link cannot hide the target inside the source.
    return copyFolderInto(source, target, overwrite, QFileInfo(target).canonicalFilePath());
}

bool SyncPaths::copyFolderInto(const QString &source, const QString &target, bool overwrite,
                               const QString &outermostTarget) const
{
    QDir targetDir(target);
    if (!targetDir.exists() && !QDir().mkdir(target))
        return false;
    // Dot names are hidden here yet synchronised, so a copy without them would let the next scan of a moved
    // folder take them for removed; only the root's own cache, the one entry hidden on purpose, stays behind.
    const QFileInfoList entries = QDir(source).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    const QString cache = cachePath();
    for (const QFileInfo &entry : entries) {
        if (!cache.isEmpty() && isUnder(cache, entry.absoluteFilePath()))
            continue;
        // A link is never gone through, so the copy takes nothing from outside the source and cannot loop;
        // nor is the copy itself copied again when it lies inside the source.
        if (entry.isSymLink() || (entry.isDir() && entry.canonicalFilePath() == outermostTarget))
            continue;
        const QString destination = target + QLatin1Char('/') + entry.fileName();
        if (entry.isDir()) {
            if (!copyFolderInto(entry.filePath(), destination, overwrite, outermostTarget))
                return false;
            continue;
        }
        // A FIFO or a device has no content to copy, and opening one could block for good.
        if (RegularFile::kindOf(entry.filePath()) == RegularFile::Kind::Other)
            continue;
        if (overwrite && QFileInfo::exists(destination))
            QFile::remove(destination);
        if (!QFile::copy(entry.filePath(), destination))
            return false;
    }
    return true;
}

void SyncPaths::removePath(const QString &path) const
{
    const QFileInfo info(path);
    if (!info.isDir() || info.isSymLink()) {
        QFile::remove(path);
        return;
    }
    const QStringList entries = listEntries(path, false);
    for (const QString &entry : entries) {
        const QFileInfo entryInfo(entry);
        if (entryInfo.isDir() && !entryInfo.isSymLink())
            QDir().rmdir(entry);
        else
            QFile::remove(entry);
    }
    QDir().rmdir(path);
}

void SyncPaths::setClockForTesting(const Clock &clock)
{
    m_clock = clock;
}
