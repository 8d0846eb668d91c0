/*
 * Carries out one synchronisation task per path. process() marks the engine busy and queues
 * onProcess(), which runs on this object's thread. onProcess() screens the path's names, then
 * decide() compares three views: the local disk, the service's tree from the monitor, and the
 * stored row. perform() then sends the change, fetches it, removes it on either side or only
 * records the row, and processCompleted reports the outcome. decide() keeps what it saw of the
 * local item in m_decided* so the actions can confirm nothing changed before they touch the disk.
 * cancel() sets stop flags that the transfers, hashing and waits all poll.
 */
#include "Syncer.h"

#include "DownloadTask.h"
#include "Durable.h"
#include "FileCacher.h"
#include "FileModificationTime.h"
#include "KelvoClient.h"
#include "PartialFile.h"
#include "QxtSignalWaiter.h"
#include "RegularFile.h"
#include "ServerFileMonitor.h"
#include "Sync.h"
#include "SyncPaths.h"
#include "UploadTask.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The service keeps names of at most this many bytes of UTF-8.
constexpr int kMaxNameBytes = 255;

// These two strings are also compared by value: onProcess() treats a refusal equal to
// kClosedOnTheWay as a task to retry later.
const QString kLinkOnTheWay = QStringLiteral("a folder on the way is a link");
const QString kClosedOnTheWay = QStringLiteral("a folder on the way cannot be opened");

// Turns the result of the way check into a reason. Any way other than Link or Closed gives an
// empty string, which callers read as reachable.
QString wayRefusal(SyncPaths::Way way)
{
    return way == SyncPaths::Way::Link ? kLinkOnTheWay : way == SyncPaths::Way::Closed ? kClosedOnTheWay : QString();
}

// C0 controls (below 0x20) and DEL together with the C1 range (0x7f to 0x9f) count as controls.
// For example, a tab (0x09) or 0x85 is rejected, while a space (0x20) passes.
bool isControl(ushort u)
{
    return u < 0x20 || (u >= 0x7f && u <= 0x9f);
}

// Well-formed text: every surrogate in a pair.
bool isValidText(const QString &text)
{
    // Walks UTF-16 units. A high surrogate at the end, one followed by anything but a low
    // surrogate, or a lone low surrogate fails. For example, U+D83D U+DE00 passes, with i stepping
    // over the low half.
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate())
                return false;
            ++i;
        } else if (c.isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

} // namespace

// The path helper and the client are process-wide instances. The monitor supplies the service's
// tree items, its live contents and refreshes.
Syncer::Syncer(ServerFileMonitor *monitor, QObject *parent)
    : QObject(parent)
    , m_syncPaths(SyncPaths::instance())
    , m_client(KelvoClient::instance())
    , m_monitor(monitor)
{
    // Both enums travel in queued signals such as fileSyncing and processCompleted. Queued
    // delivery needs them registered by name at run time.
    qRegisterMetaType<RealSyncAction>("RealSyncAction");
    qRegisterMetaType<SyncProcessState>("SyncProcessState");
    // As QObject children of this object, the uploader and downloader move with it if it is moved
    // to another thread.
    m_uploader.setParent(this);
    m_downloader.setParent(this);
    // Queued, so the answer is handled in this object's thread as an event, not inside the
    // client's emitting call.
    connect(m_client, &KelvoClient::fileOperationReceived, this, &Syncer::onFileOperationReceived,
            Qt::QueuedConnection);
}

FileCacher *Syncer::cacher()
{
    return FileCacher::instance();
}

// Returns at once while a task runs, so a path offered meanwhile is not queued and must be offered
// again after processCompleted. The stop flags are cleared here so an earlier cancel() does not
// abort the new task.
void Syncer::process(const QString &path)
{
    if (m_busy.load())
        return;
    // Set before queuing, so later calls return early until onProcess() clears the flag.
    m_busy.store(true);
    m_stopRequested.store(false);
    m_uploader.setStopRequested(false);
    m_downloader.setStopRequested(false);
    QMetaObject::invokeMethod(this, "onProcess", Qt::QueuedConnection, Q_ARG(QString, path));
}

// Only raises flags and does not wait. The running task notices them in its transfers, in hashing
// (fileSha1 passes &m_stopRequested), in the login wait and in the answer waits, and then ends as
// kProcessAborted.
void Syncer::cancel()
{
    cacher()->stopLanTransfers();
    m_downloader.setStopRequested(true);
    m_uploader.setStopRequested(true);
    m_stopRequested.store(true);
}

void Syncer::setBandwidth(qint64 upload, qint64 download)
{
    m_uploader.setLimit(upload);
    m_downloader.setLimit(download);
}

void Syncer::hashAhead(const QString &path)
{
    // Hashing starts early under the path key. localItem() can then take the result instead of
    // reading the file a second time.
    m_hashAhead.request(m_syncPaths->toPathKey(path), m_syncPaths->toAbsolutePath(path));
}

// Once recorded, a root with another device or inode counts as unavailable, for example a folder
// removed and made again under the same path.
void Syncer::setRootIdentity(quint64 device, quint64 inode)
{
    QMutexLocker locker(&m_guardLock);
    m_haveRootIdentity = true;
    m_rootDevice = device;
    m_rootInode = inode;
}

// Keys are path keys, as decide() builds them. While a key is held, a removal decided for it on
// the service becomes a fetch instead.
void Syncer::holdRemovals(const QStringList &keys)
{
    QMutexLocker locker(&m_guardLock);
    for (const QString &key : keys)
        m_heldRemovals.insert(key);
}

bool Syncer::hasHeldRemovals()
{
    QMutexLocker locker(&m_guardLock);
    return !m_heldRemovals.isEmpty();
}

// Uses stat, not lstat, so a root that is a link to a folder still counts as a folder. The result
// is true when the root is missing, is not a folder, or differs from the recorded identity.
bool Syncer::rootUnavailable()
{
    const QString root = m_syncPaths->rootPath();
    struct stat info;
    if (::stat(QFile::encodeName(root).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return true;
    {
        QMutexLocker locker(&m_guardLock);
        if (m_haveRootIdentity && (quint64(info.st_dev) != m_rootDevice || quint64(info.st_ino) != m_rootInode))
            return true;
    }
    return false;
}

// Returns an empty string for an acceptable path, otherwise the reason. The path must start with
// '/' and have at least one character after it, so "/" alone is refused. Splitting "/a//b" gives
// "a", "", "b", and the empty name is refused as one that leaves the folder.
QString Syncer::refusalOf(const QString &path) const
{
    if (!path.startsWith(QLatin1Char('/')) || path.size() < 2)
        return QStringLiteral("not a path below the folder");
    const QStringList names = path.mid(1).split(QLatin1Char('/'));
    for (const QString &name : names) {
        if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
            return QStringLiteral("a name that leaves the folder");
        if (name.contains(QLatin1Char('\\')))
            return QStringLiteral("a name with a backslash");
        for (const QChar c : name) {
            if (isControl(c.unicode()))
                return QStringLiteral("a name the service cannot store");
        }
        // The byte limit counts UTF-8, not characters. For example, 128 copies of "é" take 2 bytes
        // each, making 256 bytes, and are refused.
        if (!isValidText(name) || name.toUtf8().size() > kMaxNameBytes)
            return QStringLiteral("a name the service cannot store");
    }
    // The checks below work on the cleaned absolute path. It must lie strictly below root + "/",
    // and an empty root refuses every path.
    const QString root = m_syncPaths->rootPath();
    const QString absolute = QDir::cleanPath(m_syncPaths->toAbsolutePath(path));
    if (root.isEmpty() || !absolute.startsWith(root + QLatin1Char('/')))
        return QStringLiteral("a path outside the folder");
    return wayRefusal(m_syncPaths->wayTo(m_syncPaths->toAbsolutePath(path)));
}

// Checks the way again just before acting, because a folder on the way may have been swapped since
// the decision. On refusal, callers return kProcessDone, so the path is reported rather than
// retried as a failure.
bool Syncer::stillReachable(const QString &path)
{
    const QString refusal = wayRefusal(m_syncPaths->wayTo(m_syncPaths->toAbsolutePath(path)));
    if (refusal.isEmpty())
        return true;
    refuse(path, refusal);
    return false;
}

void Syncer::refuse(const QString &path, const QString &reason)
{
    // Only a refusal of the task's own path becomes m_leftAlone, which onProcess() later emits as
    // pathLeftAlone.
    if (m_syncPaths->toPathKey(path) == m_taskKey)
        m_leftAlone = reason;
    const QString mark = path + QLatin1Char('\n') + reason;
    // The mark joins path and reason, so each pair is logged and signalled only once, while a new
    // reason for the same path is still reported.
    if (m_reported.contains(mark))
        return;
    m_reported.insert(mark);
    qDebug().noquote() << "Syncer::refuse" << path << reason;
    emit pathRefused(path, reason);
}

QString Syncer::fileSha1(const QString &absolutePath)
{
    // An empty result means the read failed or a stop cut it short; callers treat both as unread.
    return Sync::fileSha1(absolutePath, &m_stopRequested);
}

// Uses lstat, so a link is judged as itself. ENOENT and ENOTDIR mean Absent; any other error, such
// as EACCES on a folder on the way, means Hidden. A folder gets an empty sha1 and size 0. For a
// file, the sha1 comes first from a recent placement, then from hashing ahead, and last from
// reading the file. An empty result makes it Unreadable, and identity is written only for a file
// that is Present.
Syncer::LocalState Syncer::localItem(const QString &path, TreeItem &item, FileIdentity *identity)
{
    const QString absolute = m_syncPaths->toAbsolutePath(path);
    struct stat entry;
    if (::lstat(QFile::encodeName(absolute).constData(), &entry) != 0) {
        // Only a name that is not there is absent; one whose folder cannot
        // be looked into may well be there.
        return errno == ENOENT || errno == ENOTDIR ? LocalState::Absent : LocalState::Hidden;
    }
    const QFileInfo info(absolute);
    if (RegularFile::kindOf(absolute) == RegularFile::Kind::Other)
        return LocalState::Special;
    // A link to a folder counts as a file here, so it is hashed, not descended into.
    const bool folder = info.isDir() && !info.isSymLink();
    item.setPath(path);
    item.setIsFolder(folder);
    item.setMtime(FileModificationTime::seconds(absolute));
    if (folder) {
        item.setSha1(QString());
        item.setSize(0);
        return LocalState::Present;
    }
    // The identity is taken before the content, so the size stored and the identity later compared
    // belong to the state that was hashed.
    const FileIdentity before = FileIdentity::of(absolute);
    QString sha1 = placedContent(path, before);
    if (sha1.isEmpty()) {
        sha1 = m_hashAhead.take(m_syncPaths->toPathKey(path), before, m_stopRequested);
        if (!sha1.isEmpty())
            qDebug().noquote() << "Syncer::localItem hashed while it waited, not read again:" << path;
    }
    if (sha1.isEmpty())
        sha1 = fileSha1(absolute);
    if (sha1.isEmpty())
        return LocalState::Unreadable;
    if (identity)
        *identity = before;
    item.setSha1(sha1);
    item.setSize(before.size);
    return LocalState::Present;
}

QString Syncer::placedContent(const QString &path, const FileIdentity &identity)
{
    // The entry is consumed whether or not it matches, so a placement spares at most one read.
    const auto placed = m_placed.constFind(m_syncPaths->toPathKey(path));
    if (placed == m_placed.constEnd())
        return QString();
    const Placed known = placed.value();
    m_placed.erase(placed);
    // A file touched since it was placed has another identity and is read normally.
    if (!identity.isValid() || !(identity == known.identity))
        return QString();
    qDebug().noquote() << "Syncer::localItem as placed, not read again:" << path;
    return known.sha1;
}

void Syncer::rememberPlaced(const QString &path, const FileIdentity &identity, const QString &sha1)
{
    // At the limit the whole map is dropped, not only the oldest entry. This keeps it bounded, at
    // the cost of a few extra reads.
    if (m_placed.size() >= kPlacedRemembered)
        m_placed.clear();
    m_placed.insert(m_syncPaths->toPathKey(path), Placed{identity, sha1});
    // Tells the hash-ahead helper the file's identity as placed.
    m_hashAhead.known(m_syncPaths->toPathKey(path), identity);
}

// True only if the bytes hash to sha1 and the file's identity is the same after the read as before
// it, so a file changed during hashing does not count. The hex digests are compared regardless of
// letter case.
bool Syncer::holdsContent(const QString &absolutePath, const QString &sha1)
{
    const FileIdentity before = FileIdentity::of(absolutePath);
    const QString read = fileSha1(absolutePath);
    return !read.isEmpty() && read.compare(sha1, Qt::CaseInsensitive) == 0 && before.isValid()
        && FileIdentity::of(absolutePath) == before;
}

// Walks the names from the root. A name that exists as given, or is a dangling link, is kept;
// otherwise the first entry equal to it regardless of case is taken. For example, "/Docs/a.txt"
// with "docs/A.TXT" on disk gives "/docs/A.TXT". If any level has no match, the result is empty.
QString Syncer::spellingOnDisk(const QString &path) const
{
    const QDir root(m_syncPaths->rootPath());
    QString spelled;
    // mid(1) drops the leading '/', which refusalOf() has already required.
    const QStringList names = path.mid(1).split(QLatin1Char('/'));
    for (const QString &name : names) {
        const QString folder = root.path() + spelled;
        const QFileInfo exact(folder + QLatin1Char('/') + name);
        if (exact.exists() || exact.isSymLink()) {
            spelled += QLatin1Char('/') + name;
            continue;
        }
        // Sorted by name, so among several case variants the first one in that order is chosen.
        const QStringList entries = QDir(folder).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        const auto match = std::find_if(entries.cbegin(), entries.cend(), [&name](const QString &entry) {
            return entry.compare(name, Qt::CaseInsensitive) == 0;
        });
        if (match == entries.cend())
            return QString();
        spelled += QLatin1Char('/') + *match;
    }
    return spelled;
}

// Compares the local item, the service item and the stored row. Without a row: local only means
// send it, service only means fetch it, both equal means record the row, and both differing is a
// conflict. With a row, the side that still matches the row is the unchanged one. For example, row
// X, local X and service Y gives kRealServerModify and a fetch, while row X, local Y and service X
// gives kRealLocalModify. Neither side present means the local file was removed
// (kRealLocalDelete), and only local matching the row means the service removed it
// (kRealServerDelete).
RealSyncAction Syncer::decide(const QString &path, TreeItem &item)
{
    // Set again only in the Hidden and Unreadable branches below.
    m_unreadable = false;
    TreeItem server;
    const bool hasServer = m_monitor->getItem(path, server);
    // Rows are found without regard to letter case, as the table compares them.
    TreeItem row;
    const bool hasRow = m_filesAccess.getTreeItem(path, row);

    TreeItem local;
    FileIdentity identity;
    LocalState localState = localItem(path, local, &identity);
    // For example, "/Report.txt" may be absent while "/report.txt" exists. The local item is then
    // read under that spelling, and m_decidedLocal.path() keeps it for the actions.
    if (localState == LocalState::Absent) {
        // The same names in another letter case are this path's local item,
        // its folders' spelling included.
        const QString spelled = spellingOnDisk(path);
        if (!spelled.isEmpty() && spelled != path)
            localState = localItem(spelled, local, &identity);
    } else {
        // The row or the service spells the path differently and that spelling exists on disk as
        // well, so two names that differ only in case would compete for one item.
        const QString known = hasRow ? row.path() : hasServer ? server.path() : QString();
        if (!known.isEmpty() && known != path && QFileInfo::exists(m_syncPaths->toAbsolutePath(known))) {
            refuse(path, QStringLiteral("another name in the folder differs from it only in letter case"));
            m_decidedLocalState = LocalState::Absent;
            return kRealDoNothing;
        }
    }
    // Kept for perform(): localUnchanged() and the renames in downloadItem() and updateDatabase()
    // work from this snapshot.
    m_decidedLocalState = localState;
    m_decidedLocal = local;
    m_decidedIdentity = identity;
    if (localState == LocalState::Special) {
        // A FIFO, socket or device has no content to send, and its row's item stays on the service.
        refuse(path, QStringLiteral("neither a regular file nor a folder"));
        return kRealDoNothing;
    }
    if (localState == LocalState::Hidden) {
        // Neither removed from the service nor fetched into a folder that
        // cannot be looked into; tried again, paced, until it opens.
        refuse(path, kClosedOnTheWay);
        // Counted as a failure, and so retried, only when the row or the service knows the path;
        // an unknown path behind a closed folder simply ends as done.
        m_unreadable = hasRow || hasServer;
        return kRealDoNothing;
    }
    if (localState == LocalState::Unreadable) {
        // Unread, a synchronised file would look removed; a new one can wait for its next change.
        m_unreadable = hasRow;
        return kRealDoNothing;
    }
    // From here on the local item is either Present or Absent.
    const bool hasLocal = localState == LocalState::Present;

    RealSyncAction action = kRealDoNothing;
    if (!hasRow) {
        if (!hasLocal && !hasServer) {
            action = kRealDoNothing;
        } else if (hasLocal && !hasServer) {
            action = kRealLocalAdd;
            item = local;
        } else if (!hasLocal && hasServer) {
            action = kRealServerAdd;
            item = server;
        } else if (local == server) {
            action = kRealUpdateDB;
            item = server;
        } else {
            action = kRealConflict;
            item = server;
        }
    } else if (!hasLocal && !hasServer) {
        action = kRealLocalDelete;
        item = row;
        item.setIsDeleted(true);
    } else if (hasLocal && !hasServer) {
        if (row == local) {
            action = kRealServerDelete;
            item = row;
        } else {
            action = kRealLocalAdd;
            item = local;
        }
    } else if (!hasLocal && hasServer) {
        if (row == server) {
            action = kRealLocalDelete;
            item = server;
            item.setIsDeleted(true);
        } else {
            action = kRealServerModify;
            item = server;
        }
    } else if (server == local) {
        action = kRealUpdateDB;
        item = server;
    } else if (row == local) {
        action = kRealServerModify;
        item = server;
    } else if (row == server) {
        action = kRealLocalModify;
        item = local;
    } else {
        action = kRealConflict;
        item = server;
    }

    // A change names the revision it was decided from, so the service can
    // refuse it when another computer changed the item meanwhile.
    if (action == kRealLocalAdd)
        item.setRevision(0);
    else if (action == kRealLocalModify)
        item.setRevision(row.revision());

    // Renamed in letter case only: the newer side's spelling wins.
    if (action == kRealUpdateDB && local.path() != server.path()) {
        // Local and service agree except in spelling. A service revision no newer than the row
        // means the local rename is the newer one, so it is sent with the row's revision;
        // otherwise updateDatabase() follows the service's spelling.
        if (hasRow && server.revision() <= row.revision()) {
            action = kRealLocalModify;
            item = local;
            item.setRevision(row.revision());
        }
    }

    // A removal on the service is about to be sent. When the key is held, or the root is gone or
    // replaced so that every item looks removed, the service's item is fetched back instead.
    if (action == kRealLocalDelete && hasServer) {
        const QString key = m_syncPaths->toPathKey(path);
        bool held;
        {
            QMutexLocker locker(&m_guardLock);
            held = m_heldRemovals.contains(key);
        }
        if (held || rootUnavailable()) {
            // Held until the item is back, so a retry after the root's new
            // identity was taken cannot turn into the removal.
            if (!held) {
                QMutexLocker locker(&m_guardLock);
                m_heldRemovals.insert(key);
            }
            qDebug().noquote() << "Syncer::decide removal held back, fetched again:" << path;
            action = kRealServerModify;
            item = server;
            emit removalHeld(path);
        }
    }
    return action;
}

// Runs one task from start to end on this object's thread. It resets the per-task state, screens
// the path, decides, waits for login, performs the action and reports. A refusal produces
// kRealDoNothing, and a path behind a closed folder is marked for retry.
void Syncer::onProcess(const QString &relFilePath)
{
    qDebug().noquote() << "Syncer::onProcess" << relFilePath;
    TreeItem item;
    RealSyncAction action = kRealDoNothing;
    const QString refusal = refusalOf(relFilePath);
    m_unreadable = false;
    m_decidedLocalState = LocalState::Absent;
    m_taskKey = m_syncPaths->toPathKey(relFilePath);
    m_leftAlone.clear();
    if (refusal.isEmpty())
        action = decide(relFilePath, item);
    else
        refuse(relFilePath, refusal);
    // What a closed folder hides is looked at again once it may have opened.
    if (refusal == kClosedOnTheWay)
        m_unreadable = true;
    m_currentAction.store(action);
    qDebug().noquote() << realSyncActionName(action);

    // Blocks this thread, polling every kLoginPollMs, until login or a stop.
    while (!m_client->isLoggedIn() && !m_stopRequested.load())
        QThread::msleep(kLoginPollMs);

    SyncProcessState state = kProcessDone;
    if (m_stopRequested.load()) {
        state = kProcessAborted;
    } else if (m_unreadable) {
        qDebug().noquote() << "Syncer::onProcess unreadable:" << relFilePath;
        state = kProcessFailed;
    } else {
        // Only a real action is announced; a do-nothing task still ends with processCompleted.
        if (action != kRealDoNothing)
            emit fileSyncing(relFilePath, item.isFolder(), action);
        state = perform(action, item);
        // A wait cut short by the stop is an interrupted task, not a failing path.
        if (state == kProcessFailed && m_stopRequested.load())
            state = kProcessAborted;
    }
    // A hold is released only after a done task, and only when the item is back locally or the
    // service no longer has it.
    if (state == kProcessDone && hasHeldRemovals() && heldItemIsBack(relFilePath)) {
        QMutexLocker locker(&m_guardLock);
        m_heldRemovals.remove(m_syncPaths->toPathKey(relFilePath));
    }
    // Aborted and out-of-quota tasks do not report the path as left alone.
    if ((state == kProcessDone || state == kProcessFailed) && !m_leftAlone.isEmpty())
        emit pathLeftAlone(relFilePath, m_leftAlone);
    m_taskKey.clear();
    m_currentAction.store(kRealDoNothing);
    // Cleared before processCompleted, so a handler of that signal can call process() for the next
    // path.
    m_busy.store(false);
    emit processCompleted(relFilePath, action, state);
}

bool Syncer::heldItemIsBack(const QString &path)
{
    // A done that placed nothing (a refused download) leaves the hold; one
    // the service no longer has can never come back.
    TreeItem server;
    // The service has no item, so the hold has nothing left to wait for.
    if (!m_monitor->getItem(path, server))
        return true;
    const QFileInfo local(m_syncPaths->toAbsolutePath(path));
    // A dangling link at the path still counts as back.
    return local.exists() || local.isSymLink();
}

// Actions named Local describe a change found on disk, which is sent to the service; actions named
// Server describe a service change, which is applied to the disk. A conflict is fetched like a
// service change, with the local copy renamed aside.
SyncProcessState Syncer::perform(RealSyncAction action, TreeItem &item)
{
    switch (action) {
    case kRealLocalAdd:
    case kRealLocalModify:
        return uploadItem(item);
    case kRealLocalDelete:
        return deleteOnServer(item);
    case kRealServerAdd:
    case kRealServerModify:
        return downloadItem(item, false);
    case kRealConflict:
        return downloadItem(item, true);
    case kRealServerDelete:
        return deleteLocal(item);
    case kRealUpdateDB:
        return updateDatabase(item);
    case kRealDoNothing:
        break;
    }
    return kProcessDone;
}

// A file's content is sent first, and then the file operation for the item; a folder only needs
// the operation. On success the row is stored with the revision from the answer.
SyncProcessState Syncer::uploadItem(TreeItem &item)
{
    const QString absolute = m_syncPaths->toAbsolutePath(item.path());
    // What lies behind a link on the way is not the folder's to send.
    if (!stillReachable(item.path()))
        return kProcessDone;
    const QFileInfo info(absolute);
    if (!(info.isDir() && !info.isSymLink())) {
        // A file without a hash has nothing that can be named to the service.
        if (item.sha1().isEmpty())
            return kProcessFailed;
        UploadTask task{m_client->token(), m_client->secret(), absolute, item};
        const int result = m_uploader.upload(task);
        if (result == SyncUploader::kUploadStopped)
            return kProcessAborted;
        if (result == SyncUploader::kUploadOutOfQuota)
            return kProcessOutOfQuota;
        if (result != SyncUploader::kUploadDone)
            return kProcessFailed;
    }
    // No answer within m_operationWaitMs, or a stop, counts as failed.
    if (!waitFileOperation(item, m_operationWaitMs))
        return kProcessFailed;
    if (m_responseResult == FileOperationResult::SUCCESS) {
        item.setRevision(m_responseRevision);
        m_filesAccess.insertTreeItem(item);
        return kProcessDone;
    }
    if (m_responseResult == FileOperationResult::OUT_OF_QUOTA)
        return kProcessOutOfQuota;
    // Refused, new or not: another computer's item may hold the path now.
    awaitServerTree();
    return kProcessFailed;
}

// The row goes only once the service confirms. After a refusal, an item with a nonzero revision
// waits for a fresh tree, so the next decision sees what the service holds now.
SyncProcessState Syncer::deleteOnServer(TreeItem &item)
{
    if (!waitFileOperation(item, m_operationWaitMs))
        return kProcessFailed;
    if (m_responseResult == FileOperationResult::SUCCESS) {
        m_filesAccess.RemoveTreeItem(item.path(), item.isFolder());
        return kProcessDone;
    }
    if (item.revision() != 0)
        awaitServerTree();
    return kProcessFailed;
}

// Compares the disk with what decide() saw. Absent must still be absent, a folder must still be a
// real folder, and a file must keep a valid, equal identity. For example, a file saved by the user
// during a download has a new identity, so the task fails and is decided again.
bool Syncer::localUnchanged(const QString &absolutePath) const
{
    const QFileInfo info(absolutePath);
    const bool exists = info.exists() || info.isSymLink();
    if (m_decidedLocalState == LocalState::Absent)
        return !exists;
    if (!exists)
        return false;
    if (m_decidedLocal.isFolder())
        return info.isDir() && !info.isSymLink();
    const FileIdentity now = FileIdentity::of(absolutePath);
    return now.isValid() && now == m_decidedIdentity;
}

// link() makes the new name atomically and fails with EEXIST if a file is already there; the
// temporary name is removed afterwards. For other link errors, the code falls back to rename()
// only when the target is absent at the time of the check.
bool Syncer::placeWithoutReplacing(const QString &tempPath, const QString &absolutePath)
{
    const QByteArray from = QFile::encodeName(tempPath);
    const QByteArray to = QFile::encodeName(absolutePath);
    // A second name made atomically fails on any file already there.
    if (::link(from.constData(), to.constData()) == 0) {
        ::unlink(from.constData());
        return true;
    }
    if (errno == EEXIST)
        return false;
    const QFileInfo target(absolutePath);
    if (target.exists() || target.isSymLink())
        return false;
    return ::rename(from.constData(), to.constData()) == 0;
}

// A folder item replaces a local non-folder and is then created with its parents. For a file, the
// local snapshot is confirmed first. When nothing is local, a cached copy with the same hash is
// tried. Otherwise the content is downloaded, checked against its sha1 and synced to disk; the
// snapshot is confirmed again, the local item is removed or moved aside, and the content is placed
// without replacing anything. Last, the row is stored.
SyncProcessState Syncer::downloadItem(TreeItem &item, bool conflict)
{
    // A missing root is the manager's to report; made here it would hide that.
    if (!QFileInfo(m_syncPaths->rootPath()).isDir())
        return kProcessFailed;
    const QString absolute = m_syncPaths->toAbsolutePath(item.path());
    if (!stillReachable(item.path()))
        return kProcessDone;
    if (item.isFolder()) {
        // A local file where the service has a folder steps aside: a changed
        // one as the conflict copy, a synchronised one into the cache, as a
        // removal on the service would take it.
        const QFileInfo local(absolute);
        // A link counts as a non-folder here, even one that points to a folder.
        if ((local.exists() || local.isSymLink()) && !(local.isDir() && !local.isSymLink())) {
            if (!localUnchanged(absolute))
                return kProcessFailed;
            if (conflict) {
                if (!QFile::rename(absolute, m_syncPaths->makeConflictName(absolute)))
                    return kProcessFailed;
            } else if (!cacher()->moveToCache(item.path(), m_decidedLocal.sha1())) {
                // Removed only when the cache does not take it.
                m_syncPaths->removePath(absolute);
            }
        }
        if (!Durable::makePath(absolute))
            return kProcessFailed;
        item.setMtime(FileModificationTime::seconds(absolute));
        m_filesAccess.insertTreeItem(item);
        return kProcessDone;
    }
    // The result is ignored here; a parent that could not be made shows up later when placing
    // fails.
    Durable::makePath(QFileInfo(absolute).absolutePath());
    const bool hadLocal = m_decidedLocalState == LocalState::Present;
    // A local file found under another letter case is checked and removed under its own spelling.
    const QString localAbsolute = hadLocal ? m_syncPaths->toAbsolutePath(m_decidedLocal.path()) : absolute;
    if (!localUnchanged(localAbsolute)) {
        qDebug().noquote() << "Syncer::downloadItem local file changed since the decision:" << item.path();
        return kProcessFailed;
    }
    // A cached copy is used only when nothing is local, so no existing file is overwritten by the
    // copy.
    if (!hadLocal && cacher()->copyFromLocalByHash(item.path(), item.sha1())) {
        // The source was taken by its time in whole seconds: only a copy that
        // holds the content counts as placed.
        if (holdsContent(absolute, item.sha1())) {
            if (!Durable::syncData(absolute) || !Durable::syncFolderOf(absolute))
                return kProcessFailed;
            item.setMtime(FileModificationTime::seconds(absolute));
            m_filesAccess.insertTreeItem(item);
            return kProcessDone;
        }
        qDebug().noquote() << "Syncer::downloadItem a copy by content holds other bytes, fetched instead:" << item.path();
        QFile::remove(absolute);
    }

    // The content arrives at the cache path for its sha1, given as the task's temporary path.
    DownloadTask task{m_client->token(), m_client->secret(), m_syncPaths->cacheFilePath(item.sha1()), item, QString()};
    int result = SyncDownloader::kDownloadFailed;
    {
        // A large content starts for the disk while it arrives, so its sync before placement is short.
        const std::unique_ptr<Durable::WriteBehind> writeBehind(
            item.size() >= kWriteBehindBytes ? std::make_unique<Durable::WriteBehind>(task.tempPath) : nullptr);
        result = m_downloader.download(task);
    }
    if (result == SyncDownloader::kDownloadStopped)
        return kProcessAborted;
    // A partial is kept only when it is non-empty and its content is still live on the service.
    if (result != SyncDownloader::kDownloadDone)
        dropUnwantedPartial(task.tempPath, item.sha1());
    // Done as far as retrying goes, yet nothing was placed.
    if (result == SyncDownloader::kDownloadRefused) {
        refuse(item.path(), QStringLiteral("the service refused to send content %1").arg(item.sha1()));
        return kProcessDone;
    }
    if (result != SyncDownloader::kDownloadDone)
        return kProcessFailed;
    // Taken before placement, so the placed name can be compared with it and need not be hashed
    // again.
    const FileIdentity fetched = FileIdentity::of(task.tempPath);
    // The hex digests are compared regardless of letter case; a mismatch drops the received bytes.
    if (task.receivedSha1.compare(item.sha1(), Qt::CaseInsensitive) != 0) {
        PartialFile::remove(task.tempPath);
        return kProcessFailed;
    }
    // The bytes are on the disk before a name shows them, and the name before the row vouches for it.
    if (!Durable::syncData(task.tempPath))
        return kProcessFailed;
    // A folder on the way swapped for a link while the content arrived.
    if (!stillReachable(item.path()) || (hadLocal && !stillReachable(m_decidedLocal.path())))
        return kProcessDone;
    // An edit made while the content arrived must survive: the content
    // stays in the cache and the path is decided again.
    if (!localUnchanged(localAbsolute)) {
        qDebug().noquote() << "Syncer::downloadItem local file changed during the download:" << item.path();
        return kProcessFailed;
    }
    // A conflict renames the local file aside, with the rename's result not checked. A folder in
    // the way is cleared or kept as a conflict copy, and a synchronised file, checked as unchanged
    // just above, is removed.
    if (hadLocal) {
        if (conflict) {
            QFile::rename(localAbsolute, m_syncPaths->makeConflictName(localAbsolute));
        } else if (m_decidedLocal.isFolder()) {
            if (!clearFolderFor(m_decidedLocal.path()))
                return kProcessFailed;
        } else {
            QFile::remove(localAbsolute);
        }
    }
    // A file that appeared at the path meanwhile is never overwritten; the task fails and the path
    // is decided again.
    if (!placeWithoutReplacing(task.tempPath, absolute)) {
        qDebug().noquote() << "Syncer::downloadItem could not place the content without replacing a file:"
                           << item.path();
        return kProcessFailed;
    }
    PartialFile::forget(task.tempPath);
    if (!Durable::syncFolderOf(absolute))
        return kProcessFailed;
    // The row takes the size and whole-second time of the file as placed.
    TreeItem placed = task.item;
    placed.setMtime(FileModificationTime::seconds(absolute));
    placed.setSize(QFileInfo(absolute).size());
    m_filesAccess.insertTreeItem(placed);
    // Still the bytes just checked: the watcher's report of it needs no second read.
    const FileIdentity inPlace = FileIdentity::of(absolute);
    // Remembered only if the placed name still shows the fetched content, so the watcher's report
    // of it reuses the sha1.
    if (inPlace.sameContentAs(fetched))
        rememberPlaced(item.path(), inPlace, task.receivedSha1);
    item = placed;
    return kProcessDone;
}

// Nothing is done for a missing or non-regular temporary path. A non-empty partial stays while the
// monitor's live contents, keyed by lower-case sha1, still hold it; anything else is removed.
void Syncer::dropUnwantedPartial(const QString &tempPath, const QString &sha1)
{
    struct stat info;
    if (::lstat(QFile::encodeName(tempPath).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return;
    if (info.st_size > 0 && m_monitor->liveContents().contains(sha1.toLower()))
        return;
    qDebug().noquote() << "Syncer::downloadItem partial not wanted, removed:" << QFileInfo(tempPath).fileName();
    PartialFile::remove(tempPath);
}

// Removes locally what the service removed, after confirming the snapshot from decide(). A file
// goes into the cache, or is deleted if the cache does not take it, and its row is dropped.
SyncProcessState Syncer::deleteLocal(TreeItem &item)
{
    const QString absolute = m_syncPaths->toAbsolutePath(item.path());
    if (!stillReachable(item.path()))
        return kProcessDone;
    if (!localUnchanged(absolute)) {
        qDebug().noquote() << "Syncer::deleteLocal local item changed since the decision:" << item.path();
        return kProcessFailed;
    }
    if (item.isFolder()) {
        // Only what was synchronised and is unchanged goes; anything else
        // below stays and is announced again, so no local file is lost.
        QStringList kept;
        // Entries come before the folders holding them, so each rmdir() meets an already emptied
        // folder. A folder that still holds a kept file stays, because rmdir() fails on it.
        const QStringList entries = m_syncPaths->listEntries(absolute, false);
        for (const QString &entry : entries) {
            const QString relative = m_syncPaths->toRelativePath(entry);
            if (!stillReachable(relative))
                continue;
            const QFileInfo info(entry);
            if (info.isDir() && !info.isSymLink()) {
                QDir().rmdir(entry);
                continue;
            }
            TreeItem row;
            // A file that matches its row is moved into the cache under the row's hash; any other
            // file is kept and announced.
            if (fileInStep(entry, relative, row)) {
                if (!cacher()->moveToCache(relative, row.sha1()))
                    QFile::remove(entry);
            } else {
                kept.append(relative);
            }
        }
        // Fails and leaves the folder in place if anything below it was kept.
        QDir().rmdir(absolute);
        m_filesAccess.RemoveTreeItem(item.path(), true);
        if (!kept.isEmpty()) {
            qDebug().noquote() << "Syncer::deleteLocal kept unsynchronised items below" << item.path();
            emit pathsFound(kept);
        }
        return kProcessDone;
    }
    // Cached under its hash, so copyFromLocalByHash() can use it for a later download of the same
    // content.
    if (!cacher()->moveToCache(item.path(), item.sha1()))
        m_syncPaths->removePath(absolute);
    m_filesAccess.RemoveTreeItem(item.path(), item.isFolder());
    return kProcessDone;
}

// The size and whole-second time are checked before the content, and && stops at the first
// mismatch, so the file is hashed only when both agree with the row.
bool Syncer::fileInStep(const QString &absolutePath, const QString &path, TreeItem &row)
{
    // Its time has whole seconds only, so the bytes themselves must match
    // before the file is taken, or kept in the cache, as the row's content.
    const QFileInfo info(absolutePath);
    return m_filesAccess.getTreeItem(path, row) && !row.isFolder() && info.size() == row.size()
        && FileModificationTime::seconds(absolutePath) == row.mtime() && holdsContent(absolutePath, row.sha1());
}

// A first pass checks that every entry below is reachable and synchronised, stopping at the first
// that is not. Only then does a second pass remove the entries, sending files with rows into the
// cache. Whatever still stands is renamed to the folder's conflict name. The row is dropped either
// way, and the result is false only when that rename fails.
bool Syncer::clearFolderFor(const QString &path)
{
    const QString absolute = m_syncPaths->toAbsolutePath(path);
    const QStringList entries = m_syncPaths->listEntries(absolute, false);
    bool inStep = true;
    for (const QString &entry : entries) {
        const QString relative = m_syncPaths->toRelativePath(entry);
        const QFileInfo info(entry);
        TreeItem row;
        // A subfolder counts as synchronised when its row is a folder; a file must pass
        // fileInStep().
        const bool synchronised = info.isDir() && !info.isSymLink()
                                      ? m_filesAccess.getTreeItem(relative, row) && row.isFolder()
                                      : fileInStep(entry, relative, row);
        if (!stillReachable(relative) || !synchronised) {
            inStep = false;
            break;
        }
    }
    if (inStep) {
        // Every entry comes before the folder that holds it.
        for (const QString &entry : entries) {
            const QFileInfo info(entry);
            const QString relative = m_syncPaths->toRelativePath(entry);
            TreeItem row;
            if (info.isDir() && !info.isSymLink())
                QDir().rmdir(entry);
            else if (!m_filesAccess.getTreeItem(relative, row) || !cacher()->moveToCache(relative, row.sha1()))
                QFile::remove(entry);
        }
        QDir().rmdir(absolute);
    }
    // Still present when the first pass found something out of step, or when a removal failed.
    const QFileInfo left(absolute);
    if (left.exists() || left.isSymLink()) {
        // What is not in step stays together, under the folder's conflict name.
        qDebug().noquote() << "Syncer::clearFolderFor keeps unsynchronised items as a conflict copy of" << path;
        if (!QDir().rename(absolute, m_syncPaths->makeConflictName(absolute)))
            return false;
    }
    m_filesAccess.RemoveTreeItem(path, true);
    return true;
}

// Records the row with the time on disk. When the service spells the item differently, the local
// item is renamed first. For example, "/a.txt" is renamed to "/A.txt", but only if nothing already
// stands at "/A.txt" and both ways are still reachable.
SyncProcessState Syncer::updateDatabase(TreeItem &item)
{
    QString absolute = m_syncPaths->toAbsolutePath(item.path());
    if (m_decidedLocalState == LocalState::Present && m_decidedLocal.path() != item.path()) {
        // The service renamed it in letter case only; follow, never over a
        // file. Under a folder still spelled the old way the rename waits for
        // the folder's own.
        const QString localAbsolute = m_syncPaths->toAbsolutePath(m_decidedLocal.path());
        if (!stillReachable(item.path()) || !stillReachable(m_decidedLocal.path()))
            return kProcessDone;
        const QFileInfo target(absolute);
        if (target.exists() || target.isSymLink() || !QDir().rename(localAbsolute, absolute))
            return kProcessFailed;
    }
    item.setMtime(FileModificationTime::seconds(absolute));
    m_filesAccess.insertTreeItem(item);
    return kProcessDone;
}

// Sends the item's operation and waits for its answer. The wait runs in slices of at most
// kLoginPollMs, so a stop is noticed within one slice. qMax keeps each slice at least 1 ms, also
// when remainingTime() reports -1 for a deadline that never expires. Resetting m_pendingSeq
// afterwards makes a late answer be ignored.
bool Syncer::waitFileOperation(const TreeItem &item, int timeoutMs)
{
    // Made before the request, so an answer that comes at once is not missed.
    QxtSignalWaiter waiter(this, SIGNAL(operationFinished()));
    m_pendingSeq = m_client->requestFileOperation(item);
    // A stop ends the wait as a lost answer would, so a stopping engine never waits out the time.
    QDeadlineTimer deadline(timeoutMs);
    bool answered = false;
    while (!answered && !deadline.hasExpired() && !m_stopRequested.load())
        answered = waiter.wait(int(qMin<qint64>(kLoginPollMs, qMax<qint64>(1, deadline.remainingTime()))));
    m_pendingSeq = -1;
    return answered;
}

// Only the answer to the pending request counts; a negative m_pendingSeq means nothing is awaited.
void Syncer::onFileOperationReceived(qlonglong seq, const TreeItem &item, FileOperationResult_Error error)
{
    if (seq != m_pendingSeq || m_pendingSeq < 0)
        return;
    m_responseResult = error;
    m_responseRevision = item.revision();
    emit operationFinished();
}

// Asks the monitor for a fresh tree and polls every kLoginPollMs until its fetch count changes,
// kRefreshWaitMs pass or a stop is raised. The outcome is not returned; the next decision uses
// whichever tree is there.
void Syncer::awaitServerTree()
{
    const quint64 before = m_monitor->fetchCount();
    m_monitor->requestRefresh();
    QElapsedTimer timer;
    timer.start();
    while (m_monitor->fetchCount() == before && timer.elapsed() < kRefreshWaitMs && !m_stopRequested.load())
        QThread::msleep(kLoginPollMs);
}
