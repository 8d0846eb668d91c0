#pragma once

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

class FilesAccess;
class LanSyncer;
class LanTcpServer;
class QThread;
class QTimer;
class QUdpSocket;
class SyncPaths;

// Contents that need not come from the data server: files the worker removed
// (kept in the temporary cache), identical files already in the folder, and
// the LAN exchange, whose two threads and switch it owns. It broadcasts the
// question who holds a content at a bounded rate.
class FileCacher : public QObject
{
    Q_OBJECT

public:
    static constexpr int kBroadcastsPerTick = 50;
    static constexpr int kTickMs = 2000;

    static FileCacher *instance();
    ~FileCacher() override;

    void enqueueHash(const QStringList &hashes);
    bool copyFromLocalByHash(const QString &destination, const QString &sha1);
    bool moveToCache(const QString &path, const QString &sha1);
    void clearCache();
    // Removes the partial downloads, named after their SHA-1 in the cache
    // folder, whose content is none of these, so no task will ever place them.
    void removeStalePartials(const QSet<QString> &wanted);
    void setLanSyncEnabled(bool on);
    void stopLanTransfers();

    LanTcpServer *transferServer() const { return m_transferServer; }
    int broadcastCount() const { return m_broadcastCount; }
    int queuedHashes() const { return m_hashQueue.size(); }
    bool isTimerActive() const;

    // Lets tests shorten the time between two ticks; 0 restores it.
    static void setTickMsForTesting(int milliseconds);

private slots:
    void onCacheHashTimeout();

private:
    FileCacher();
    void broadcastHash(const QString &sha1);

    QHash<QString, QString> m_cachedFiles;
    QMutex m_cacheLock;
    SyncPaths *m_paths;
    FilesAccess *m_files;
    LanTcpServer *m_transferServer;
    LanSyncer *m_datagram;
    QThread *m_datagramThread;
    QThread *m_transferThread;
    QUdpSocket *m_broadcastSocket;
    int m_broadcastCount = 0;
    bool m_lanEnabled = false;
    QStringList m_hashQueue;
    QTimer *m_hashTimer;
};
