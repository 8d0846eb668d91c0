/*
 * Keeps the client's copy of the service's tree as a map from path key to ServerTreeEntry, guarded
 * by m_lock because the worker reads it from its own thread. start loads the map from the files
 * table and asks for the changes since the stored revision. Tree answers and successful file
 * operations all merge through applyItem, which drops items older than the entry they would
 * replace. Each merged tree answer reports the changed paths, queues their hashes with the file
 * cacher and advances the revision that saveRevision stores.
 */
#include "ServerFileMonitor.h"

#include "FileCacher.h"
#include "KelvoClient.h"
#include "SyncPaths.h"

#include <QDebug>
#include <QMutexLocker>

#include <algorithm>

namespace {

bool caseInsensitiveLessThan(const QString &a, const QString &b)
{
    return a.toLower() < b.toLower();
}

} // namespace

ServerFileMonitor::ServerFileMonitor(QObject *parent)
    : QObject(parent)
    , m_syncPaths(SyncPaths::instance())
    , m_client(KelvoClient::instance())
{
    m_delayTimer.setSingleShot(true);
    m_delayTimer.setInterval(kDelayMs);
    connect(&m_delayTimer, &QTimer::timeout, this, &ServerFileMonitor::onDelayTimeOut);
    connect(m_client, &KelvoClient::fileTreeReceived, this, &ServerFileMonitor::onRemoteTreeReceived);
    connect(m_client, &KelvoClient::eventReceived, this, &ServerFileMonitor::onEventReceived);
    connect(m_client, &KelvoClient::fileOperationReceived, this, &ServerFileMonitor::onFileOperationReceived);
}

void ServerFileMonitor::start()
{
    m_revision = m_preferences.getLastUpdateRevision();
    {
        QMutexLocker locker(&m_lock);
        m_serverTree.clear();
        // Row by row: a list of every row as items would cost more than the tree made of them.
        m_filesAccess.visitFolderTreeItems(QStringLiteral("/"), [this](const TreeItem &row) {
            m_serverTree.insert(m_syncPaths->toPathKey(row.path()), ServerTreeEntry(row));
        });
    }
    m_running = true;
    // Sent without the lock: sending handles this thread's events, and an
    // earlier tree answer merged then takes the lock itself.
    m_client->requestFileTree(QStringLiteral("/"), m_revision);
}

void ServerFileMonitor::stop()
{
    m_running = false;
}

bool ServerFileMonitor::getItem(const QString &path, TreeItem &item)
{
    QMutexLocker locker(&m_lock);
    const auto it = m_serverTree.constFind(path.toLower());
    // Deleted entries stay in the map but are reported as absent.
    if (it == m_serverTree.constEnd() || it->isDeleted())
        return false;
    item = it->item();
    return true;
}

QSet<QString> ServerFileMonitor::liveContents()
{
    QMutexLocker locker(&m_lock);
    QSet<QString> contents;
    for (const ServerTreeEntry &entry : std::as_const(m_serverTree)) {
        if (!entry.isDeleted() && !entry.isFolder())
            contents.insert(entry.lowerSha1());
    }
    return contents;
}

void ServerFileMonitor::saveRevision()
{
    m_preferences.setLastUpdateRevision(m_revision);
}

bool ServerFileMonitor::applyItem(const TreeItem &item)
{
    // An item whose path the connection refused carries none; it must not
    // land on the root's key.
    if (item.path().isEmpty())
        return false;
    const QString key = m_syncPaths->toPathKey(item.path());
    QMutexLocker locker(&m_lock);
    const auto it = m_serverTree.find(key);
    // Deleting a path the map never held adds nothing. Any other new item counts as a change.
    if (it == m_serverTree.end()) {
        if (item.isDeleted())
            return false;
        m_serverTree.insert(key, ServerTreeEntry(item));
        return true;
    }
    // An older revision is dropped. An equal one still overwrites the entry but is not a change.
    // For example, with stored 12, item 12 replaces the entry and returns false, while item 13
    // returns true.
    if (item.revision() < it->revision())
        return false;
    const bool changed = item.revision() != it->revision();
    *it = ServerTreeEntry(item);
    // Removing a folder marks every key below it deleted. Keys are sorted, so those starting with
    // key plus '/' form one run from lowerBound(prefix), and the first key outside it ends the
    // scan. Their revisions are left as they were.
    if (item.isFolder() && item.isDeleted()) {
        const QString prefix = key + QLatin1Char('/');
        for (auto below = m_serverTree.lowerBound(prefix); below != m_serverTree.end(); ++below) {
            if (!below.key().startsWith(prefix))
                break;
            below->setIsDeleted(true);
        }
    }
    return changed;
}

void ServerFileMonitor::requestRefresh()
{
    // Queued, so the request runs in this object's thread whichever thread calls.
    QMetaObject::invokeMethod(this, "onDelayTimeOut", Qt::QueuedConnection);
}

void ServerFileMonitor::onRemoteTreeReceived(qlonglong lastRevision, const QString &pathName,
                                             const QList<TreeItem> &items)
{
    Q_UNUSED(pathName);
    // Answers that arrive after stop are neither merged nor allowed to move the revision.
    if (!m_running)
        return;
    QList<QString> changed;
    QStringList hashes;
    for (const TreeItem &item : items) {
        if (!applyItem(item))
            continue;
        changed.append(item.path());
        if (!item.isDeleted() && !item.isFolder())
            hashes.append(item.sha1());
    }
    std::sort(changed.begin(), changed.end(), caseInsensitiveLessThan);
    // The revision moves to the answer's last revision even when no item changed. It reaches the
    // preferences only through saveRevision.
    m_revision = lastRevision;
    FileCacher::instance()->enqueueHash(hashes);
    ++m_fetchCount;
    emit serverFileAction(changed);
    emit serverFilesFetched();
}

void ServerFileMonitor::onEventReceived(qlonglong revision)
{
    Q_UNUSED(revision);
    // Each event restarts the single-shot timer, so a burst of events leads to one tree request
    // kDelayMs after the last one.
    m_delayTimer.start();
}

void ServerFileMonitor::onFileOperationReceived(qlonglong seq, const TreeItem &item, FileOperationResult_Error error)
{
    Q_UNUSED(seq);
    // Only successful operations are merged, and no change is reported for them here.
    if (error == FileOperationResult::SUCCESS)
        applyItem(item);
}

void ServerFileMonitor::onDelayTimeOut()
{
    m_client->requestFileTree(QStringLiteral("/"), m_revision);
}
