#pragma once

#include "ContentHash.h"
#include "DownloadTask.h"
#include "PartialFile.h"
#include "SideThread.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <optional>

class QTcpSocket;

// Fetches one server item's content into its temporary file: from a LAN
// peer that answered the hash question when there is one, else (or when
// that breaks off) from the data server, both resuming from what the
// temporary file already holds. Blocking; lives in the sync worker's thread.
class SyncDownloader : public QObject
{
    Q_OBJECT

public:
    enum Result { kDownloadDone = 0, kDownloadFailed = 1, kDownloadStopped = 2, kDownloadRefused = 3 };
    enum LanResult { kLanDone = 0, kLanNotDone = 1, kLanStopped = 2 };
    enum PeerLookup { kPeerKnown = 0, kPeerAbsent = 1, kPeerPending = 2 };

    static constexpr quint8 kCommandDownload = 0x02;
    static constexpr quint8 kLanCommandSend = 0x01;
    static constexpr int kAnswerBytes = 9;
    static constexpr int kAnswerWaitMs = 1000;
    static constexpr int kAnswerWaits = 61;
    static constexpr qint64 kChunkBytes = 5000000;
    static constexpr qint64 kSliceBytes = 5000;
    static constexpr int kLimitSleepMs = 50;
    static constexpr qint64 kLanChunkBytes = 5 * 1048576;
    static constexpr qint64 kLanReadBytes = 1048576;
    static constexpr int kLanWaitMs = 5000;
    static constexpr int kStopCheckMs = 1000;
    static constexpr int kPeerQuestionSeconds = 3;
    static constexpr int kPendingEventsMs = 100;
    // Between two looks at a pending question, so the wait does not spin a core.
    static constexpr int kPendingPauseMs = 20;
    // Below this a chunk is written and hashed in line: handing it to the side threads would cost more than that.
    static constexpr qint64 kBackgroundHashBytes = 1048576;
    static constexpr qint64 kResumeReadBytes = 1048576;

    explicit SyncDownloader(QObject *parent = nullptr);

    // 0 done, 1 failed, 2 stopped, 3 refused by the data server. On 0 the
    // task's item carries the temporary file's size and mtime, and
    // receivedSha1 the SHA-1 of what the file holds.
    int download(DownloadTask &task);
    int downloadViaLan(DownloadTask &task);
    int lookupPeer(const QString &sha1, QString &peer);
    int downloadFromLan(const QString &peer, DownloadTask &task);

    // Bytes per second on the data-server route, -1 for unlimited; 0 is taken as 1.
    void setLimit(qint64 bytesPerSecond);
    qint64 limit() const { return m_limit.load(); }
    void setStopRequested(bool stop) { m_stopRequested.store(stop); }
    bool stopRequested() const { return m_stopRequested.load(); }
    qint64 bytesReceived() const { return m_bytesReceived.load(); }

    // Lets tests shorten the one-second answer wait; 0 restores it.
    static void setAnswerWaitMsForTesting(int milliseconds);

private:
    enum class Wait { Ready, Stopped, TimedOut };
    Wait waitForBytes(QTcpSocket &socket, qint64 wanted);
    int stopped(QTcpSocket &socket);
    int stoppedLan(QTcpSocket &socket);
    Wait waitLan(QTcpSocket &socket, bool forConnection);
    void takeFileState(DownloadTask &task, const PartialFile &file) const;
    // Brings the running hash up to the partial's first `offset` bytes, reading them only when it is not there yet.
    bool hashPartial(const PartialFile &file, const QString &path, qint64 offset);
    // Appends and hashes a chunk once the one before it is done: a large one beside this thread, so the next
    // one is received meanwhile into the other buffer; false when a chunk could not be appended.
    bool appendChunk(PartialFile &file, const QString &path, const QByteArray &chunk);
    // Waits for the chunk in flight; false when it could not be appended (a full disk throws the partial away).
    bool finishAppend();
    void discardPartial(const QString &path);
    static void forgetPeer(const QString &sha1, const QString &peer);

    std::atomic<qint64> m_limit{-1};
    std::atomic<bool> m_stopRequested{false};
    std::atomic<qint64> m_bytesReceived{0};
    // The SHA-1 of the first m_hashedBytes bytes of m_hashedPath; -1 when it covers nothing known.
    ContentHash m_fileHash;
    QString m_hashedPath;
    qint64 m_hashedBytes = -1;
    // The chunk being appended: until finishAppend, only the writer touches the partial and only the hasher the hash.
    struct PendingAppend
    {
        PartialFile *file;
        QString path;
        qint64 bytes;
        bool written;
        bool noSpace;
    };
    std::optional<PendingAppend> m_append;
    SideThread m_writer;
    SideThread m_hasher;
};
