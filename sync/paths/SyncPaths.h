#pragma once

#include <QDateTime>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>

#include <functional>

// Where the KELVO folder lies and how names inside it are written: the
// root-relative form, the path key, the never-synchronised names and the
// names of copies.
class SyncPaths
{
public:
    using Clock = std::function<QDateTime()>;

    static SyncPaths *instance();
    // The folder synchronised while none is stored: the home folder plus "/Kelvo".
    static QString defaultRootPath();

    void setRootPath(const QString &path);
    QString rootPath() const;
    QString cachePath() const;
    QString tempCacherPath() const;

    QString toPathKey(const QString &relativePath) const;
    QString toAbsolutePath(const QString &relativePath) const;
    QString toRelativePath(const QString &absolutePath) const;
    QString toRelativeKey(const QString &absolutePath) const;

    bool isIgnored(const QString &relativePath) const;
    bool isUnder(const QString &folder, const QString &path) const;
    bool isInRoot(const QString &absolutePath) const;
    // The path lies below the root and no name between the root and it is a
    // link: acting on the path itself stays inside the folder. The path's
    // own entry is not examined.
    bool reachableWithoutLinks(const QString &absolutePath) const { return wayTo(absolutePath) == Way::Clear; }
    // What stands between the root and the path: nothing that leads
    // elsewhere; a link (or a path that is no path below the root); or a
    // folder that cannot be looked into, which hides whether the path exists.
    enum class Way { Clear, Link, Closed };
    Way wayTo(const QString &absolutePath) const;

    QString cacheFilePath(const QString &fileName) const;
    QString makeTempPath() const;
    QString makeConflictName(const QString &absolutePath) const;
    QString makeDeletedName(const QString &absolutePath) const;
    QString makeFreeName(const QString &absolutePath) const;

    QStringList listEntries(const QString &folder, bool ascending) const;
    bool copyFolder(const QString &source, const QString &target, bool overwrite) const;
    void removePath(const QString &path) const;

    // Lets tests fix the time that copy names carry; an empty clock restores the real one.
    void setClockForTesting(const Clock &clock);

private:
    struct Folders {
        QString root;
        QString cachePath;
        QString relativeCachePath;
        QString tempCacherPath;
    };

    SyncPaths() = default;
    Folders folders() const;
    QString makeStampedName(const QString &folder, const QString &absolutePath, const QString &word) const;
    bool copyFolderInto(const QString &source, const QString &target, bool overwrite,
                        const QString &outermostTarget) const;

    // The LAN threads read the folders while the GUI thread may move the root.
    mutable QReadWriteLock m_lock;
    Folders m_folders;
    Clock m_clock;
};
