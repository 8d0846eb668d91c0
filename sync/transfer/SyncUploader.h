#pragma once

#include "UploadTask.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>

class QTcpSocket;
class TaskCacher;

// Sends one file's content to the data server, resuming by the task id
// the server handed out for the same content earlier. Blocking; lives in
// the sync worker's thread.
class SyncUploader : public QObject
{
    Q_OBJECT

public:
    enum Result { kUploadDone = 0, kUploadFailed = 1, kUploadStopped = 2, kUploadOutOfQuota = 3 };

    static constexpr quint8 kCommandUpload = 0x01;
    static constexpr int kAnswerBytes = 25;
    static constexpr int kAnswerWaitMs = 1000;
    static constexpr int kAnswerWaits = 61;
    static constexpr qint64 kChunkBytes = 5000000;
    static constexpr qint64 kSliceBytes = 5000;
    static constexpr int kFlushWaitMs = 30000;
    static constexpr int kLimitSleepMs = 50;
    static constexpr int kStopCheckMs = 1000;

    explicit SyncUploader(QObject *parent = nullptr);
    ~SyncUploader() override;

    // 0 done, 1 failed, 2 stopped, 3 quota exhausted.
    int upload(const UploadTask &task);

    // Bytes per second, -1 for unlimited; 0 is taken as 1.
    void setLimit(qint64 bytesPerSecond);
    qint64 limit() const { return m_limit.load(); }
    void setStopRequested(bool stop) { m_stopRequested.store(stop); }
    bool stopRequested() const { return m_stopRequested.load(); }
    qint64 bytesSent() const { return m_bytesSent.load(); }

    // At most kChunkBytes of the file from the offset; false when the file's
    // mtime is no longer the expected one, or it cannot be opened, sought or read.
    static bool readChunk(const QString &absolutePath, qint64 offset, QByteArray &buffer, qint64 expectedMtime);

    // Lets tests shorten the one-second answer wait and the 30-second send wait; 0 restores them.
    static void setAnswerWaitMsForTesting(int milliseconds);
    static void setFlushWaitMsForTesting(int milliseconds);

private:
    enum class Wait { Ready, Stopped, TimedOut };
    static constexpr qint64 kWriteStopped = -2;
    Wait waitForAnswer(QTcpSocket &socket);
    // `more` tells the system that the chunk goes on after this slice.
    bool sendSlice(QTcpSocket &socket, const char *data, qint64 length, bool more, int &result);
    // Bytes the system accepted (waiting up to kFlushWaitMs for room), -1, or kWriteStopped.
    qint64 writeToSystem(QTcpSocket &socket, const char *data, qint64 length, bool more) const;
    int stopped(QTcpSocket &socket);

    std::atomic<qint64> m_limit{-1};
    std::atomic<bool> m_stopRequested{false};
    std::atomic<qint64> m_bytesSent{0};
    TaskCacher *m_taskCache;
};
