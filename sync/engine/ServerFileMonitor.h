#pragma once

#include "FilesAccess.h"
#include "Kel.pb.h"
#include "Preferences.h"
#include "ServerTreeEntry.h"
#include "TreeItem.h"

#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <atomic>

class KelvoClient;
class SyncPaths;

// The client's picture of the service's storage, one item per path key,
// loaded from the files table at every start and then merged with the
// service's tree answers and with the outcome of the client's own file
// operations. The worker reads it from its own thread.
class ServerFileMonitor : public QObject
{
    Q_OBJECT

public:
    // Quiet time after the last server event before the tree is asked for.
    static constexpr int kDelayMs = 2000;

    explicit ServerFileMonitor(QObject *parent = nullptr);

    void start();
    void stop();
    bool isRunning() const { return m_running; }
    // Worker thread: the live item under the path's key.
    bool getItem(const QString &path, TreeItem &item);
    // The SHA-1s, in lower case, of every live file the picture holds.
    QSet<QString> liveContents();
    void saveRevision();
    bool applyItem(const TreeItem &item);
    qint64 revision() const { return m_revision; }

    // Any thread: asks for the changes since the last revision at once.
    void requestRefresh();
    // Any thread: how many tree answers have been merged so far.
    quint64 fetchCount() const { return m_fetchCount.load(); }

    int delayInterval() const { return m_delayTimer.interval(); }
    // Test-only: a shorter quiet time.
    void setDelayForTest(int milliseconds) { m_delayTimer.setInterval(milliseconds); }

signals:
    void serverFileAction(QList<QString> paths);
    void serverFilesFetched();

public slots:
    void onRemoteTreeReceived(qlonglong lastRevision, const QString &pathName, const QList<TreeItem> &items);
    void onEventReceived(qlonglong revision);
    void onFileOperationReceived(qlonglong seq, const TreeItem &item, FileOperationResult_Error error);
    void onDelayTimeOut();

private:
    QTimer m_delayTimer;
    SyncPaths *m_syncPaths;
    FilesAccess m_filesAccess;
    KelvoClient *m_client;
    QMap<QString, ServerTreeEntry> m_serverTree;
    QMutex m_lock;
    qint64 m_revision = 0;
    Preferences m_preferences;
    bool m_running = false;
    std::atomic<quint64> m_fetchCount{0};
};
