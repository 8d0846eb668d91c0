#pragma once

#include "FileIdentity.h"
#include "FilesAccess.h"
#include "HashAhead.h"
#include "Kel.pb.h"
#include "RealSyncAction.h"
#include "SyncDownloader.h"
#include "SyncProcessState.h"
#include "SyncUploader.h"
#include "TreeItem.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>

#include <atomic>

class FileCacher;
class KelvoClient;
class ServerFileMonitor;
class SyncPaths;

// The sync engine's worker: for one root-relative path at a time it
// compares the files table, the folder and the server tree, decides what
// to do and does it with blocking transfers in its own thread.
class Syncer : public QObject
{
    Q_OBJECT

public:
    static constexpr int kOperationWaitMs = 5000;
    static constexpr int kLoginPollMs = 50;
    // How long a refused change waits for the service's newer tree.
    static constexpr int kRefreshWaitMs = 5000;
    // Files placed by the worker whose content it need not read again.
    static constexpr int kPlacedRemembered = 16384;
    // From this size on, a download's bytes go to the disk while it runs.
    static constexpr qint64 kWriteBehindBytes = qint64(8) << 20;

    // What the folder holds at a path when the decision looks at it; Special
    // is a FIFO, a socket or a device, which is never opened.
    enum class LocalState { Absent, Present, Unreadable, Special, Hidden };

    explicit Syncer(ServerFileMonitor *monitor, QObject *parent = nullptr);

    void process(const QString &path);
    void cancel();
    bool isBusy() const { return m_busy.load(); }
    void setBandwidth(qint64 upload, qint64 download);
    // A local file reported changed, to be hashed while it waits for its decision (any thread).
    void hashAhead(const QString &path);
    qint64 bytesSent() const { return m_uploader.bytesSent(); }
    qint64 bytesReceived() const { return m_downloader.bytesReceived(); }
    // Bytes per second, -1 when unlimited.
    qint64 uploadLimit() const { return m_uploader.limit(); }
    qint64 downloadLimit() const { return m_downloader.limit(); }
    RealSyncAction currentAction() const { return m_currentAction.load(); }

    RealSyncAction decide(const QString &path, TreeItem &item);
    // The identity, when given, is the file's as it was before it was read.
    LocalState localItem(const QString &path, TreeItem &item, FileIdentity *identity = nullptr);
    // The path as the folder spells it, each name matched without letter
    // case where the exact one is missing; empty when nothing matches.
    QString spellingOnDisk(const QString &path) const;
    QString fileSha1(const QString &absolutePath);

    // The folder's identity when syncing started; a root with another one
    // was replaced behind the client's back.
    void setRootIdentity(quint64 device, quint64 inode);
    // Paths whose local removal must not reach the service this time.
    void holdRemovals(const QStringList &keys);
    // Some held-back path's item is not back in the folder yet.
    bool hasHeldRemovals();
    // True when the root is missing or another folder than the one synchronised.
    bool rootUnavailable();

    // Test-only: the time a file operation waits for its answer.
    void setOperationWaitForTest(int milliseconds) { m_operationWaitMs = milliseconds; }
    int operationWait() const { return m_operationWaitMs; }

signals:
    void fileSyncing(QString filePath, bool isFolder, RealSyncAction action);
    void processCompleted(QString filePath, RealSyncAction action, SyncProcessState state);
    void operationFinished();
    // A path left alone for good until it changes again, with the reason.
    void pathRefused(QString filePath, QString reason);
    // The task about to be reported done (or failed, to be tried again) left
    // the path unlike the service's (refused, or not acted on); told before
    // each such processCompleted.
    void pathLeftAlone(QString filePath, QString reason);
    // Local items found that no monitor reported, to be queued.
    void pathsFound(QList<QString> paths);
    // The path's local removal is held back and its item fetched again.
    void removalHeld(QString filePath);

public slots:
    void onProcess(const QString &relFilePath);
    void onFileOperationReceived(qlonglong seq, const TreeItem &item, FileOperationResult_Error error);

private:
    SyncProcessState perform(RealSyncAction action, TreeItem &item);
    SyncProcessState uploadItem(TreeItem &item);
    SyncProcessState deleteOnServer(TreeItem &item);
    SyncProcessState downloadItem(TreeItem &item, bool conflict);
    SyncProcessState deleteLocal(TreeItem &item);
    SyncProcessState updateDatabase(TreeItem &item);
    bool waitFileOperation(const TreeItem &item, int timeoutMs);
    // After a refused change: the next decision must see the service's newer item.
    void awaitServerTree();

    // A held-back path's item is in the folder again, or the service dropped it.
    bool heldItemIsBack(const QString &path);
    // No link lies on the way to the path now; else it is refused once.
    bool stillReachable(const QString &path);
    // Why a path must never be acted on, or empty.
    QString refusalOf(const QString &path) const;
    // The local file still is what the decision saw.
    bool localUnchanged(const QString &absolutePath) const;
    // A file below a folder is synchronised and unchanged since: its row's content.
    bool fileInStep(const QString &absolutePath, const QString &path, TreeItem &row);
    // Makes room for a file where a synchronised folder is: removed when every
    // entry is in step, else moved whole to a conflict name; its rows go.
    bool clearFolderFor(const QString &path);
    // The file holds that content now, read and unchanged while read.
    bool holdsContent(const QString &absolutePath, const QString &sha1);
    // The content of a file the worker placed, while the file is still as placed.
    QString placedContent(const QString &path, const FileIdentity &identity);
    void rememberPlaced(const QString &path, const FileIdentity &identity, const QString &sha1);
    // Moves the finished temporary file to its place, never over a file.
    static bool placeWithoutReplacing(const QString &tempPath, const QString &absolutePath);
    void refuse(const QString &path, const QString &reason);
    // After a download that placed nothing: a partial that holds nothing, or
    // whose content no live item has, would only be left behind.
    void dropUnwantedPartial(const QString &tempPath, const QString &sha1);
    FileCacher *cacher();

    std::atomic<bool> m_busy{false};
    std::atomic<bool> m_stopRequested{false};
    std::atomic<RealSyncAction> m_currentAction{kRealDoNothing};
    SyncPaths *m_syncPaths;
    KelvoClient *m_client;
    FilesAccess m_filesAccess;
    qint64 m_pendingSeq = -1;
    qint64 m_responseRevision = 0;
    FileOperationResult_Error m_responseResult = FileOperationResult::FAILED;
    SyncUploader m_uploader;
    SyncDownloader m_downloader;
    HashAhead m_hashAhead;
    ServerFileMonitor *m_monitor;
    int m_operationWaitMs = kOperationWaitMs;

    // What the current decision saw; worker thread only.
    LocalState m_decidedLocalState = LocalState::Absent;
    TreeItem m_decidedLocal;
    FileIdentity m_decidedIdentity;
    struct Placed
    {
        FileIdentity identity;
        QString sha1;
    };
    QHash<QString, Placed> m_placed;
    bool m_unreadable = false;
    // The key of the path being processed, and why it is left as it is, if it is.
    QString m_taskKey;
    QString m_leftAlone;

    QMutex m_guardLock;
    bool m_haveRootIdentity = false;
    quint64 m_rootDevice = 0;
    quint64 m_rootInode = 0;
    QSet<QString> m_heldRemovals;
    QSet<QString> m_reported;
};
