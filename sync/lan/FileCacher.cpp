/*
 * Supplies file contents without the data server: it moves a removed file into a cache keyed by
 * SHA-1 and hands it back, copies an identical file already in the folder, and broadcasts LAN
 * questions about contents. The hash queue is drained by a timer, at most kBroadcastsPerTick
 * questions per tick. Each question is recorded in the shared LanSyncer::hashPeers table, which
 * LanSyncer fills with answers. The datagram receiver and the transfer server run in two threads
 * started here, and setLanSyncEnabled switches both of them and the broadcast side. m_cachedFiles
 * is guarded by m_cacheLock, and hashPeers by LanSyncer::hashPeersLock.
 */
#include "FileCacher.h"

#include "ClientSettings.h"
#include "FileModificationTime.h"
#include "RegularFile.h"
#include "FilesAccess.h"
#include "LanSyncer.h"
#include "PartialRecords.h"
#include "LanTcpServer.h"
#include "SyncPaths.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <atomic>

namespace {
// Atomic so that the test setter and the timer can read and write it from different threads.
std::atomic<int> tickMs{FileCacher::kTickMs};
} // namespace

FileCacher *FileCacher::instance()
{
    // Built on the first call and never deleted, so its two threads live as long as the process.
    static FileCacher *const cacher = new FileCacher();
    return cacher;
}

void FileCacher::setTickMsForTesting(int milliseconds)
{
    // Zero or a negative value restores kTickMs; the new interval takes effect the next time the
    // timer is started.
    tickMs.store(milliseconds > 0 ? milliseconds : kTickMs);
}

FileCacher::FileCacher()
    : m_paths(SyncPaths::instance())
    , m_files(new FilesAccess(this))
    , m_transferServer(new LanTcpServer())
    , m_datagram(LanSyncer::instance())
    , m_datagramThread(new QThread())
    , m_transferThread(new QThread())
    , m_broadcastSocket(nullptr)
    , m_hashTimer(new QTimer(this))
{
    const QString tempCacher = m_paths->tempCacherPath();
    if (!tempCacher.isEmpty() && !QFileInfo(tempCacher).isDir())
        QDir().mkdir(tempCacher);
    // Must exist before setLanSyncEnabled below, which calls abort on it.
    m_broadcastSocket = new QUdpSocket(this);

    m_datagram->moveToThread(m_datagramThread);
    m_transferServer->moveToThread(m_transferThread);
    // Runs before the threads start: the followSwitch calls it sends to the two moved objects are
    // queued and run once each thread's event loop begins, so both start out disabled.
    setLanSyncEnabled(false);
    m_datagramThread->start(QThread::InheritPriority);
    m_transferThread->start(QThread::InheritPriority);

    connect(m_hashTimer, &QTimer::timeout, this, &FileCacher::onCacheHashTimeout);
    m_broadcastCount = 0;
}

FileCacher::~FileCacher() = default;

bool FileCacher::isTimerActive() const
{
    return m_hashTimer->isActive();
}

void FileCacher::enqueueHash(const QStringList &hashes)
{
    // With LAN exchange off the network hears nothing of what this client holds or wants.
    if (!m_lanEnabled)
        return;
    // A hash that is already queued is queued again; broadcastHash skips it while a fresh answer
    // is kept.
    m_hashQueue += hashes;
    m_hashTimer->start(tickMs.load());
    // The first batch leaves at once. With 120 hashes and the default tick, 50 questions go now,
    // 50 after two seconds and the last 20 after four seconds, when the timer stops.
    onCacheHashTimeout();
}

void FileCacher::onCacheHashTimeout()
{
    for (int i = 0; i < kBroadcastsPerTick; ++i) {
        if (m_hashQueue.isEmpty()) {
            // The timer is stopped as soon as the queue runs dry, even partway through a batch, so
            // an empty queue never leaves a timer running.
            m_hashTimer->stop();
            return;
        }
        broadcastHash(m_hashQueue.takeFirst());
    }
    if (!m_hashQueue.isEmpty())
        m_hashTimer->start(tickMs.load());
}

void FileCacher::broadcastHash(const QString &sha1)
{
    const QDateTime now = QDateTime::currentDateTime();
    // The lock is held across the lookup, removal and insert, so an answer recorded by LanSyncer
    // cannot slip in between them.
    QMutexLocker locker(&LanSyncer::hashPeersLock);
    const auto entry = LanSyncer::hashPeers.constFind(sha1);
    if (entry != LanSyncer::hashPeers.constEnd()) {
        // An answer younger than kAnswerKeepSeconds is still used, so no question goes out. An
        // unanswered question, or an answer that old, is asked again.
        if (!entry->address.isEmpty() && entry->time.secsTo(now) < LanSyncer::kAnswerKeepSeconds)
            return;
        LanSyncer::hashPeers.remove(sha1);
    }
    // The empty address marks a question that awaits an answer; recordHashPeer fills only entries
    // that already exist.
    LanSyncer::hashPeers.insert(sha1, HashPeer{QString(), now});
    const ClientSettings settings = ClientSettings::current();
    m_broadcastSocket->writeDatagram(LanSyncer::packet(false, sha1), QHostAddress(settings.lanBroadcast()),
                                     settings.lanPort());
    ++m_broadcastCount;
    qDebug().noquote() << "BroadCast File: " << QStringLiteral("\"%1\"").arg(sha1)
                       << " Current count:" << m_broadcastCount;
}

bool FileCacher::copyFromLocalByHash(const QString &destination, const QString &sha1)
{
    const QString target = m_paths->toAbsolutePath(destination);
    // The cache is keyed by the lowercase hash, so a hash in any letter case finds its file.
    const QString key = sha1.toLower();
    {
        QMutexLocker locker(&m_cacheLock);
        const auto cached = m_cachedFiles.constFind(key);
        if (cached != m_cachedFiles.constEnd()) {
            // The cached file is moved, not copied. QFile::rename does not overwrite an existing
            // target, and on failure the entry stays in the cache.
            if (!QFile::rename(cached.value(), target))
                return false;
            m_cachedFiles.remove(key);
            return true;
        }
    }
    const QList<TreeItem> items = m_files->getTreeItemByHash(sha1);
    for (const TreeItem &item : items) {
        const QString source = m_paths->toAbsolutePath(item.path());
        const QFileInfo info(source);
        // A source is skipped if it is reached through a link, is not a regular file, or no longer
        // has its row's modification time, because its content may then differ from the recorded
        // hash.
        if (!m_paths->reachableWithoutLinks(source) || RegularFile::kindOf(source) != RegularFile::Kind::Regular
            || FileModificationTime::seconds(source) != item.mtime())
            continue;
        // QFile::copy fails when the target already exists; the next candidate is tried.
        if (!QFile::copy(source, target))
            continue;
        // The copy must carry the source's time, as the worker records the item with it.
        QFile copied(target);
        if (copied.open(QIODevice::ReadWrite))
            copied.setFileTime(info.lastModified(), QFileDevice::FileModificationTime);
        return true;
    }
    return false;
}

bool FileCacher::moveToCache(const QString &path, const QString &sha1)
{
    const QString source = m_paths->toAbsolutePath(path);
    if (QFileInfo(source).isDir())
        return false;
    const QString key = sha1.toLower();
    QMutexLocker locker(&m_cacheLock);
    // Holds one file per content: a second file whose hash is already cached stays where it is,
    // and false is returned.
    if (m_cachedFiles.contains(key))
        return false;
    const QString name = m_paths->makeDeletedName(source);
    // A failed rename leaves the file in place and adds no entry.
    if (!QFile::rename(source, name))
        return false;
    m_cachedFiles.insert(key, name);
    return true;
}

void FileCacher::clearCache()
{
    const QString folder = m_paths->tempCacherPath();
    // Made here because the root is known only once syncing starts, long after this object was built.
    if (!folder.isEmpty() && QFileInfo(m_paths->cachePath()).isDir() && !QFileInfo(folder).isDir())
        QDir().mkdir(folder);
    if (!folder.isEmpty() && QFileInfo(folder).isDir()) {
        QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            // Only "." and ".." are left out (the iterator skips them): a name ending in a dot is a file here.
            const QString entry = it.next();
            // Real folders are kept and only their contents are removed; a link to a folder is
            // removed like a file, without being followed.
            if (QFileInfo(entry).isDir() && !QFileInfo(entry).isSymLink())
                continue;
            QFile::remove(entry);
        }
    }
    QMutexLocker locker(&m_cacheLock);
    // Emptied as well, so later lookups fall through to the folder scan.
    m_cachedFiles.clear();
}

void FileCacher::removeStalePartials(const QSet<QString> &wanted)
{
    // Only names of exactly 40 lowercase hex digits count as partials; nothing else in the folder
    // is touched.
    static const QRegularExpression sha1Name(QStringLiteral("^[0-9a-f]{40}$"));
    const QString folder = m_paths->cachePath();
    if (folder.isEmpty() || RegularFile::kindOf(folder) != RegularFile::Kind::Folder)
        return;
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        const QString entry = folder + QLatin1Char('/') + name;
        if (!sha1Name.match(name).hasMatch() || wanted.contains(name)
            || RegularFile::kindOf(entry) != RegularFile::Kind::Regular)
            continue;
        qDebug().noquote() << "FileCacher::removeStalePartials" << name;
        QFile::remove(entry);
        // The partial's record is dropped together with its file.
        PartialRecords::forget(entry);
    }
}

void FileCacher::setLanSyncEnabled(bool on)
{
    m_lanEnabled = on;
    if (!on) {
        m_hashQueue.clear();
        m_hashTimer->stop();
        // Its first datagram bound it to a port of its own, which must not stay open either.
        m_broadcastSocket->abort();
    }
    // The port is read from the settings at every switch, so a changed port is used the next time
    // listening starts.
    m_transferServer->setPort(ClientSettings::current().lanPort());
    m_transferServer->setEnabled(on);
    m_datagram->setEnabled(on);
    QMutexLocker locker(&LanSyncer::hashPeersLock);
    // Questions and answers from before the switch are forgotten, so a content is asked about
    // again once LAN exchange is back on.
    LanSyncer::hashPeers.clear();
}

void FileCacher::stopLanTransfers()
{
    m_transferServer->stopAllTransfers();
}
