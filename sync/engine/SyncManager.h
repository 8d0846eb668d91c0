#pragma once

#include "FileStateCacher.h"
#include "FileSystemMonitor.h"
#include "Preferences.h"
#include "RealSyncAction.h"
#include "ServerFileMonitor.h"
#include "SyncManagerState.h"
#include "SyncProcessState.h"
#include "Syncer.h"
#include "TaskQueue.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>

class FileCacher;
class SyncPaths;

// The sync engine's front in the GUI thread: it queues every path a
// monitor reports or the controller asks for, hands one at a time to the
// worker in its own thread, and queues failed paths again.
class SyncManager : public QObject
{
    Q_OBJECT

public:
    static constexpr int kDispatchDelayMs = 2000;
    static constexpr int kSpeedIntervalMs = 1000;
    static constexpr int kStopSliceMs = 50;
    // Consecutive failures of one path retried at once; later ones wait.
    static constexpr int kImmediateRetries = 3;
    static constexpr int kFirstRetryDelayMs = 1000;
    static constexpr int kMaxRetryDelayMs = 60000;
    // The preference that remembers which folder was synchronised.
    static constexpr const char *kRootIdentityKey = "root_identity";

    explicit SyncManager(QObject *parent = nullptr);
    ~SyncManager() override;

    void startSync();
    void stopSync();
    bool isStarted() const { return m_started; }
    // Nothing queued and no task running.
    bool isIdle() const { return m_taskQueue.isEmpty() && !m_worker.isBusy() && m_tasksInFlight == 0; }
    void setBandwidth(qint32 upload, qint32 download);
    void setLanSyncEnabled(bool enabled);
    void requestFileSync(const QString &relPath);
    // The root set now is the user's own choice (a folder moved or chosen):
    // the next start remembers its identity instead of guarding against it.
    void acceptRootChange() { m_rootChangeAccepted = true; }

    // Test-only: shorter timers for the monitors and the dispatch.
    void setDelaysForTest(int dispatchMs, int localMs, int serverMs);
    Syncer *worker() { return &m_worker; }
    // What the timers really run with.
    int dispatchInterval() const { return m_dispatchTimer.interval(); }
    int speedInterval() const { return m_speedTimer.interval(); }
    int localDelayInterval() const { return m_localMonitor.delayInterval(); }
    int serverDelayInterval() const { return m_serverMonitor.delayInterval(); }

signals:
    void fileStateChanaged(QString filePath);
    void fileSyncing(QString filePath, bool isFolder, RealSyncAction action);
    void syncState(SyncManagerState statue);
    void taskCompleted(QString filePath, RealSyncAction action, SyncProcessState state);
    void outOfQuota(QString filePath);
    void transferFileSpeed(RealSyncAction action, qint32 uploadSpeed, qint32 downloadSpeed);
    // The folder is gone (or is no folder) while the files table holds rows; nothing was started or done.
    void folderMissing(QString rootPath);
    // A path left alone until it changes again, with the reason; once per path.
    void syncFailed(QString filePath, QString reason);
    // A local removal kept from the service (the folder looks unmounted or
    // replaced): the item is fetched again, and its task's done means that.
    void removalHeld(QString filePath);
    // The task reported next for the path ends done, yet the path is not as the service has it.
    void taskLeftAlone(QString filePath, QString reason);

public slots:
    void onFileAction(QList<QString> fileActions);
    void onTaskCompleted(QString filePath, RealSyncAction action, SyncProcessState state);
    void onFileRemoved(QString filepath);

private slots:
    void dispatchTask();
    void onServerFilesFetched();
    void onCalculateSpeed();
    void onLocalFileAction(QList<QString> fileActions);
    void onMonitorFileAction(QList<QString> fileActions);
    void onRetryTimeOut();

private:
    void queuePaths(const QList<QString> &paths);
    void scheduleRetry(const QString &path);
    bool rootIsGone();
    // The folder's device and inode, checked against the one synchronised last.
    void takeRootIdentity();
    void adoptRootIdentity();
    // Nothing but the cache folder: an unmounted disk's empty mount point.
    bool rootIsEmpty();

    SyncPaths *m_syncPaths;
    bool m_started = false;
    bool m_rootChangeAccepted = false;
    bool m_working = false;
    FileSystemMonitor m_localMonitor;
    ServerFileMonitor m_serverMonitor;
    Syncer m_worker;
    QString m_currentKey;
    // Handed to the worker and not yet reported back.
    int m_tasksInFlight = 0;
    bool m_currentFromPriority = false;
    QThread m_workerThread;
    TaskQueue m_taskQueue;
    FileStateCacher m_fileStates;
    FileCacher *m_fileCacher;
    QTimer m_dispatchTimer;
    int m_speedInterval = kSpeedIntervalMs;
    QTimer m_speedTimer;
    qint64 m_lastUploadTotal = -1;
    qint64 m_lastDownloadTotal = -1;
    QMap<QString, QString> m_requestedPaths;
    // Partial downloads of a previous run wait to be looked at against the first tree.
    bool m_sweepPartials = false;

    // Consecutive failures per path key, and the paths waiting out their delay.
    QHash<QString, int> m_failures;
    QMap<QString, QString> m_delayedPaths;
    QHash<QString, qint64> m_retryAt;
    QTimer m_retryTimer;
    Preferences m_preferences;
};
