/*
 * Drives synchronisation from the GUI thread. Monitor reports and controller requests go into
 * m_taskQueue, and the single-shot dispatch timer runs dispatchTask, which hands one path to the
 * worker in m_workerThread. onTaskCompleted records the outcome and dispatches the next path.
 * Failed paths are queued again at once for their first kImmediateRetries failures, then after a
 * doubling delay. The root folder's device and inode are kept in preferences, so the removals of a
 * replaced or unmounted folder are held back. Dispatching does nothing before startSync, and
 * stopSync waits for the worker to finish.
 */
#include "SyncManager.h"

#include "FileCacher.h"
#include "FilesAccess.h"
#include "SyncPaths.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

// Reads the folder's device and inode with stat. If the path cannot be read or is not a directory,
// it returns false and leaves the outputs untouched.
bool rootIdentity(const QString &root, quint64 &device, quint64 &inode)
{
    struct stat info;
    if (::stat(QFile::encodeName(root).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    device = quint64(info.st_dev);
    inode = quint64(info.st_ino);
    return true;
}

} // namespace

SyncManager::SyncManager(QObject *parent)
    : QObject(parent)
    , m_syncPaths(SyncPaths::instance())
    , m_worker(&m_serverMonitor)
    , m_fileCacher(FileCacher::instance())
{
    qRegisterMetaType<SyncManagerState>("SyncManagerState");
    // The worker lives in its own thread from construction on, so its signals reach this object
    // queued.
    m_worker.moveToThread(&m_workerThread);
    m_workerThread.start(QThread::InheritPriority);

    connect(&m_localMonitor, &FileSystemMonitor::fileSystemAction, this, &SyncManager::onLocalFileAction);
    connect(&m_serverMonitor, &ServerFileMonitor::serverFileAction, this, &SyncManager::onMonitorFileAction);
    connect(&m_serverMonitor, &ServerFileMonitor::serverFilesFetched, this, &SyncManager::onServerFilesFetched);
    connect(&m_worker, &Syncer::processCompleted, this, &SyncManager::onTaskCompleted);
    connect(&m_worker, &Syncer::fileSyncing, this, &SyncManager::fileSyncing);
    connect(&m_worker, &Syncer::pathRefused, this, &SyncManager::syncFailed);
    connect(&m_worker, &Syncer::removalHeld, this, &SyncManager::removalHeld);
    connect(&m_worker, &Syncer::pathLeftAlone, this, &SyncManager::taskLeftAlone);
    connect(&m_worker, &Syncer::pathsFound, this, &SyncManager::onFileAction);

    m_dispatchTimer.setSingleShot(true);
    m_dispatchTimer.setInterval(kDispatchDelayMs);
    connect(&m_dispatchTimer, &QTimer::timeout, this, &SyncManager::dispatchTask);
    m_speedTimer.setInterval(m_speedInterval);
    connect(&m_speedTimer, &QTimer::timeout, this, &SyncManager::onCalculateSpeed);
    // The retry timer only polls every 250 ms. Each path's due time is kept in m_retryAt.
    m_retryTimer.setInterval(250);
    connect(&m_retryTimer, &QTimer::timeout, this, &SyncManager::onRetryTimeOut);
}

SyncManager::~SyncManager()
{
    stopSync();
    // stopSync runs first, so the worker is idle before its thread is told to quit and joined.
    m_workerThread.quit();
    m_workerThread.wait();
}

void SyncManager::setDelaysForTest(int dispatchMs, int localMs, int serverMs)
{
    m_dispatchTimer.setInterval(dispatchMs);
    m_localMonitor.setDelayForTest(localMs);
    m_serverMonitor.setDelayForTest(serverMs);
}

void SyncManager::startSync()
{
    const QString root = m_syncPaths->rootPath();
    const QFileInfo rootInfo(root);
    if (!rootInfo.exists()) {
        // Made anew, a missing folder would look like every item removed.
        FilesAccess files;
        // If the files table has rows, a missing root is reported and nothing starts. If it has
        // none, the folder is simply created.
        if (files.countFolderTreeItems(QStringLiteral("/")) > 0) {
            qDebug().noquote() << "SyncManager::startSync" << QStringLiteral("\"%1\" is missing.").arg(root);
            emit folderMissing(root);
            return;
        }
        QDir().mkpath(root);
    } else if (!rootInfo.isDir()) {
        qDebug().noquote() << QStringLiteral("\"%1\" is not a folder.").arg(root);
        return;
    }
    const QString cache = m_syncPaths->cachePath();
    if (!QFileInfo::exists(cache))
        QDir().mkpath(cache); // a dot name is hidden already

    // The root identity is read only when starting from stopped, and an accepted change applies to
    // that start alone.
    if (!m_started) {
        if (m_rootChangeAccepted)
            adoptRootIdentity();
        else
            takeRootIdentity();
        m_rootChangeAccepted = false;
    }

    // The server monitor restarts, and reloads its tree, on every call. The local monitor, caches
    // and speed counters reset only when starting from stopped.
    m_serverMonitor.start();
    if (!m_started) {
        m_localMonitor.start();
        m_fileStates.clear();
        m_fileCacher->clearCache();
        m_sweepPartials = true;
        m_lastUploadTotal = -1;
        m_lastDownloadTotal = -1;
        m_speedTimer.start();
    }
    m_started = true;
}

void SyncManager::takeRootIdentity()
{
    quint64 device = 0;
    quint64 inode = 0;
    if (!rootIdentity(m_syncPaths->rootPath(), device, inode))
        return;
    // Stored as device and inode joined by a colon, for example 2049:131073.
    const QString current = QStringLiteral("%1:%2").arg(device).arg(inode);
    const QString stored = m_preferences.getPreference(QString::fromLatin1(kRootIdentityKey), QString()).toString();
    const QStringList parts = stored.split(QLatin1Char(':'));
    FilesAccess files;
    // Until a batch has run to its end, the folder synchronised last time is
    // the one whose removals count; another one in its place was replaced.
    if (!stored.isEmpty() && stored != current && parts.size() == 2
        && files.countFolderTreeItems(QStringLiteral("/")) > 0) {
        qDebug().noquote() << "SyncManager::takeRootIdentity the folder was replaced; removals are held back";
        // The worker keeps the stored folder's identity and the preference stays unchanged, so the
        // check repeats at each start until a batch completes and adoptRootIdentity runs.
        m_worker.setRootIdentity(parts.at(0).toULongLong(), parts.at(1).toULongLong());
        return;
    }
    m_worker.setRootIdentity(device, inode);
    m_preferences.setPreference(QString::fromLatin1(kRootIdentityKey), current);
}

void SyncManager::adoptRootIdentity()
{
    quint64 device = 0;
    quint64 inode = 0;
    if (!rootIdentity(m_syncPaths->rootPath(), device, inode))
        return;
    m_worker.setRootIdentity(device, inode);
    m_preferences.setPreference(QString::fromLatin1(kRootIdentityKey), QStringLiteral("%1:%2").arg(device).arg(inode));
}

void SyncManager::stopSync()
{
    if (!m_started)
        return;
    m_started = false;
    m_localMonitor.stop();
    m_serverMonitor.stop();
    m_taskQueue.clear();
    m_delayedPaths.clear();
    m_retryAt.clear();
    m_retryTimer.stop();
    m_worker.cancel();
    m_speedTimer.stop();
    // The worker may be inside a call that this thread serves (a packet to
    // send), so events go on being handled while it finishes.
    while (m_worker.isBusy()) {
        QEventLoop loop;
        QTimer::singleShot(kStopSliceMs, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
}

void SyncManager::setBandwidth(qint32 upload, qint32 download)
{
    m_worker.setBandwidth(upload, download);
}

void SyncManager::setLanSyncEnabled(bool enabled)
{
    m_fileCacher->setLanSyncEnabled(enabled);
}

void SyncManager::onLocalFileAction(QList<QString> fileActions)
{
    // A root holding nothing but the cache folder while items are
    // synchronised is how an unmounted disk looks; its removals do not reach
    // the service. Any other removal, however large, is the user's own.
    if (rootIsEmpty()) {
        QStringList removed;
        FilesAccess files;
        for (const QString &path : std::as_const(fileActions)) {
            TreeItem row;
            const QString absolute = m_syncPaths->toAbsolutePath(path);
            // A path counts as removed only if the files table has a row for it and nothing, not
            // even a dangling link, is at the path now.
            if (files.getTreeItem(path, row) && !QFileInfo::exists(absolute) && !QFileInfo(absolute).isSymLink())
                removed.append(m_syncPaths->toPathKey(path));
        }
        // The table is counted only when something was removed. Removals are held back only if it
        // holds more than one item.
        const qint64 total = removed.isEmpty() ? 0 : files.countFolderTreeItems(QStringLiteral("/"));
        if (total > 1) {
            qDebug().noquote() << "SyncManager::onLocalFileAction holding back" << removed.size() << "removals of"
                               << total << "items";
            m_worker.holdRemovals(removed);
        }
    }
    for (const QString &path : std::as_const(fileActions))
        m_worker.hashAhead(path);
    onMonitorFileAction(fileActions);
}

void SyncManager::onMonitorFileAction(QList<QString> fileActions)
{
    // News of a path ends its wait between failed attempts.
    for (const QString &path : std::as_const(fileActions)) {
        const QString key = m_syncPaths->toPathKey(path);
        m_failures.remove(key);
        m_delayedPaths.remove(key);
        m_retryAt.remove(key);
    }
    onFileAction(fileActions);
}

void SyncManager::onFileAction(QList<QString> fileActions)
{
    m_fileStates.insert(QStringList(fileActions));
    for (const QString &path : std::as_const(fileActions)) {
        const QString key = m_syncPaths->toPathKey(path);
        // A change to the path being processed cancels the worker's current task. The path is
        // pushed onto the queue again just below.
        if (key == m_currentKey)
            m_worker.cancel();
        m_taskQueue.push(path);
        const auto requested = m_requestedPaths.find(key);
        // A path asked for by requestFileSync before it was queued jumps to the front, and a
        // current task that did not come from the priority side is cancelled for it.
        if (requested != m_requestedPaths.end()) {
            m_taskQueue.prioritize(path);
            m_requestedPaths.erase(requested);
            if (!m_currentFromPriority)
                m_worker.cancel();
        }
        emit fileStateChanaged(m_syncPaths->toAbsolutePath(path));
    }
    // Every report restarts the single-shot timer, so dispatching begins kDispatchDelayMs after
    // the last report.
    m_dispatchTimer.start();
}

bool SyncManager::rootIsEmpty()
{
    const QString cacheName = QFileInfo(m_syncPaths->cachePath()).fileName();
    // Hidden and system entries count too. Only an entry with the cache folder's name is ignored.
    QDirIterator it(m_syncPaths->rootPath(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        if (it.fileName() != cacheName)
            return false;
    }
    return true;
}

bool SyncManager::rootIsGone()
{
    return !QFileInfo(m_syncPaths->rootPath()).isDir();
}

void SyncManager::dispatchTask()
{
    if (!m_started)
        return;
    if (!m_working) {
        m_working = true;
        emit syncState(kSyncWorking);
    }
    // While a task runs, its completion dispatches the next path.
    if (m_worker.isBusy())
        return;
    if (rootIsGone()) {
        // Nothing may be decided against a folder that is not there.
        qDebug().noquote() << "SyncManager::dispatchTask" << QStringLiteral("\"%1\" is missing.").arg(m_syncPaths->rootPath());
        m_working = false;
        emit syncState(kSyncIdle);
        const QString root = m_syncPaths->rootPath();
        stopSync();
        emit folderMissing(root);
        return;
    }
    if (m_taskQueue.isEmpty()) {
        m_working = false;
        emit syncState(kSyncIdle);
        // A path waiting for its next attempt has not handled its change:
        // stored past it, a restart would never hear of it again.
        if (!m_delayedPaths.isEmpty())
            return;
        m_serverMonitor.saveRevision();
        // Every item is in step again, in whatever folder is there now,
        // unless a held-back item has not come back yet.
        if (!m_worker.hasHeldRemovals())
            adoptRootIdentity();
        return;
    }
    bool fromPriority = false;
    const QString path = m_taskQueue.pop(fromPriority);
    m_currentFromPriority = fromPriority;
    m_currentKey = m_syncPaths->toPathKey(path);
    // Counted until onTaskCompleted, so isIdle stays false while the report is on its way.
    ++m_tasksInFlight;
    m_worker.process(path);
}

void SyncManager::onTaskCompleted(QString filePath, RealSyncAction action, SyncProcessState state)
{
    qDebug().noquote() << "SyncManager::onTaskCompleted" << "filepath = " << filePath << " state = " << int(state);
    // A path that is queued again keeps its state.
    if (!m_taskQueue.contains(filePath))
        m_fileStates.remove(filePath);
    m_currentKey.clear();
    if (m_tasksInFlight > 0)
        --m_tasksInFlight;
    emit fileStateChanaged(m_syncPaths->toAbsolutePath(filePath));
    const QString key = m_syncPaths->toPathKey(filePath);
    if (state == kProcessOutOfQuota) {
        m_failures.remove(key);
        emit outOfQuota(filePath);
    } else if (state == kProcessFailed) {
        // With kImmediateRetries at 3, failures one to three queue the path again at once, and the
        // fourth and later failures wait in scheduleRetry.
        const int failures = ++m_failures[key];
        if (failures <= kImmediateRetries)
            onFileAction({filePath});
        else
            scheduleRetry(filePath);
    } else if (state == kProcessAborted) {
        onFileAction({filePath});
    } else {
        m_failures.remove(key);
    }
    // Told from here, not relayed from the worker: a relayed report is a
    // second event that the worker posts a moment later, and the idle state
    // announced by the next dispatch could overtake it.
    emit taskCompleted(filePath, action, state);
    dispatchTask();
}

void SyncManager::scheduleRetry(const QString &path)
{
    const QString key = m_syncPaths->toPathKey(path);
    // For example, the 4th failure gives extra 0 and a 1000 ms delay, the 5th 2000 ms and the 9th
    // 32000 ms. From the 10th on, the 60000 ms cap holds. Capping extra at 16 keeps the shift
    // small.
    const int extra = qMin(m_failures.value(key) - kImmediateRetries - 1, 16);
    const qint64 delay = qMin<qint64>(qint64(kFirstRetryDelayMs) << extra, kMaxRetryDelayMs);
    qDebug().noquote() << "SyncManager::scheduleRetry" << path << "in" << delay << "ms";
    m_delayedPaths.insert(key, path);
    m_retryAt.insert(key, QDateTime::currentMSecsSinceEpoch() + delay);
    if (!m_retryTimer.isActive())
        m_retryTimer.start();
}

void SyncManager::onRetryTimeOut()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QList<QString> due;
    // Takes every delayed path whose time has come out of both maps. The rest keep waiting.
    for (auto it = m_delayedPaths.begin(); it != m_delayedPaths.end();) {
        if (m_retryAt.value(it.key()) <= now) {
            due.append(it.value());
            m_retryAt.remove(it.key());
            it = m_delayedPaths.erase(it);
        } else {
            ++it;
        }
    }
    if (m_delayedPaths.isEmpty())
        m_retryTimer.stop();
    // Nothing is queued while the sync is stopped.
    if (!due.isEmpty() && m_started)
        onFileAction(due);
}

void SyncManager::onFileRemoved(QString filepath)
{
    Q_UNUSED(filepath);
}

void SyncManager::requestFileSync(const QString &relPath)
{
    // A path already queued moves to the front at once. Otherwise the request is remembered and
    // applied when the path is next reported.
    if (m_taskQueue.contains(relPath)) {
        m_taskQueue.prioritize(relPath);
        if (!m_currentFromPriority)
            m_worker.cancel();
        return;
    }
    m_requestedPaths.insert(m_syncPaths->toPathKey(relPath), relPath);
}

void SyncManager::onServerFilesFetched()
{
    // Only once the service's tree is in can a partial be known to belong to no item.
    if (m_sweepPartials) {
        m_sweepPartials = false;
        m_fileCacher->removeStalePartials(m_serverMonitor.liveContents());
    }
    // Idle is announced only when no batch is being worked on.
    if (!m_working)
        emit syncState(kSyncIdle);
}

void SyncManager::onCalculateSpeed()
{
    const qint64 sent = m_worker.bytesSent();
    const qint64 received = m_worker.bytesReceived();
    // Bytes per second over the interval, for example 250000 more bytes over 1000 ms gives 250000.
    // The first tick after a start reports zero, since there are no earlier totals.
    const qint32 up = m_lastUploadTotal < 0 ? 0 : qint32((sent - m_lastUploadTotal) * 1000 / m_speedInterval);
    const qint32 down = m_lastDownloadTotal < 0 ? 0 : qint32((received - m_lastDownloadTotal) * 1000 / m_speedInterval);
    m_lastUploadTotal = sent;
    m_lastDownloadTotal = received;
    emit transferFileSpeed(m_worker.currentAction(), up, down);
}
