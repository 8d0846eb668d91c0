#include "SyncUploader.h"

#include "ClientSettings.h"
#include "FileModificationTime.h"
#include "RegularFile.h"
#include "Sync.h"
#include "TaskCacher.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>

#include <atomic>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace {
std::atomic<int> answerWaitMs{SyncUploader::kAnswerWaitMs};
std::atomic<int> flushWaitMs{SyncUploader::kFlushWaitMs};
} // namespace

SyncUploader::SyncUploader(QObject *parent)
    : QObject(parent)
    , m_taskCache(new TaskCacher(this))
{
}

SyncUploader::~SyncUploader() = default;

void SyncUploader::setAnswerWaitMsForTesting(int milliseconds)
{
    answerWaitMs.store(milliseconds > 0 ? milliseconds : kAnswerWaitMs);
}

void SyncUploader::setFlushWaitMsForTesting(int milliseconds)
{
    flushWaitMs.store(milliseconds > 0 ? milliseconds : kFlushWaitMs);
}

void SyncUploader::setLimit(qint64 bytesPerSecond)
{
    m_limit.store(bytesPerSecond == 0 ? 1 : bytesPerSecond);
}

int SyncUploader::stopped(QTcpSocket &socket)
{
    socket.abort();
    m_stopRequested.store(false);
    return kUploadStopped;
}

SyncUploader::Wait SyncUploader::waitForAnswer(QTcpSocket &socket)
{
    for (int waits = 1; socket.bytesAvailable() < kAnswerBytes; ++waits) {
        socket.waitForReadyRead(answerWaitMs.load());
        if (waits >= kAnswerWaits) {
            qDebug().noquote() << "SyncUploader::upload" << socket.errorString();
            return Wait::TimedOut;
        }
        if (m_stopRequested.load())
            return Wait::Stopped;
        // A refused or closed connection brings no more bytes; waiting on would only delay the failure.
        if (socket.bytesAvailable() < kAnswerBytes && socket.state() == QAbstractSocket::UnconnectedState) {
            qDebug().noquote() << "SyncUploader::upload" << socket.errorString();
            return Wait::TimedOut;
        }
    }
    return Wait::Ready;
}

qint64 SyncUploader::writeToSystem(QTcpSocket &socket, const char *data, qint64 length, bool more) const
{
    // The slice goes straight to the system's send buffer: through the socket's own buffer every slice
    // cost two more system calls, which at 5000 bytes a slice made the uploader three times slower.
    if (socket.bytesToWrite() > 0 && !socket.waitForBytesWritten(flushWaitMs.load()))
        return -1;
    const int descriptor = int(socket.socketDescriptor());
    // Still one call per slice, but the system may join a chunk's slices into full segments instead of
    // pushing each slice out as a segment of its own; the chunk's last slice pushes everything.
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    for (;;) {
        const ssize_t sent = ::send(descriptor, data, size_t(length), flags);
        if (sent >= 0)
            return sent;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        // The wait for room is looked at every second for a stop, so a cancel does not wait out a stalled peer.
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            const int step = int(qMin<qint64>(kStopCheckMs, flushWaitMs.load() - clock.elapsed()));
            if (step <= 0)
                return -1;
            pollfd writable{descriptor, POLLOUT, 0};
            const int ready = ::poll(&writable, 1, step);
            if (ready < 0 && errno != EINTR)
                return -1;
            if (ready > 0) {
                if ((writable.revents & (POLLERR | POLLHUP)) != 0)
                    return -1;
                break;
            }
            if (m_stopRequested.load())
                return kWriteStopped;
        }
    }
}

bool SyncUploader::sendSlice(QTcpSocket &socket, const char *data, qint64 length, bool more, int &result)
{
    QElapsedTimer clock;
    clock.start();
    if (m_stopRequested.load()) {
        result = stopped(socket);
        return false;
    }
    const qint64 accepted = writeToSystem(socket, data, length, more);
    if (accepted == kWriteStopped) {
        result = stopped(socket);
        return false;
    }
    if (accepted <= 0) {
        qDebug().noquote() << "SyncUploader::upload" << socket.errorString();
        result = kUploadFailed;
        return false;
    }
    m_bytesSent.fetch_add(accepted);
    const qint64 limit = m_limit.load();
    if (limit != -1)
        Sync::paceSlice(clock, accepted, limit, kLimitSleepMs, m_stopRequested);
    result = int(accepted);
    return true;
}

int SyncUploader::upload(const UploadTask &task)
{
    const ClientSettings settings = ClientSettings::current();
    QTcpSocket socket;
    socket.connectToHost(serverHost, settings.dataPort(), QIODevice::ReadWrite);

    const QString sha1 = task.item.sha1();
    const qint64 storedTaskId = m_taskCache->getCacheTaskId(sha1);
    const qint64 fileSize = QFileInfo(task.absolutePath).size();

    QByteArray body;
    body.append(char(kCommandUpload));
    Sync::append(body, task.token);
    Sync::append(body, task.secret);
    Sync::append(body, sha1);
    Sync::appendInt64(body, fileSize);
    Sync::appendInt64(body, storedTaskId);
    QByteArray request;
    Sync::appendInt64(request, body.size());
    request.append(body);
    if (socket.write(request) != request.size())
        return kUploadFailed;

    switch (waitForAnswer(socket)) {
    case Wait::Stopped:
        return stopped(socket);
    case Wait::TimedOut:
        socket.abort();
        return kUploadFailed;
    case Wait::Ready:
        break;
    }
    const QByteArray first = socket.read(kAnswerBytes);
    if (first.size() < kAnswerBytes)
        return kUploadFailed;
    const quint8 firstStatus = quint8(first.at(8));
    if (firstStatus == 1)
        return kUploadDone;
    if (firstStatus == 2)
        return kUploadOutOfQuota;
    if (firstStatus == 3)
        return kUploadFailed;

    const qint64 offset = Sync::readInt64(first.constData() + 9);
    const qint64 taskId = Sync::readInt64(first.constData() + 17);
    // A stored id the server did not take up is dead, and as the smaller id it would shadow this one for good.
    if (storedTaskId != 0 && storedTaskId != taskId)
        m_taskCache->removeCache(sha1);
    // Stored before any content leaves, because it is the only way a later attempt finds this partial.
    m_taskCache->setCacheTaskId(sha1, taskId);

    const qint64 remaining = fileSize - offset;
    qint64 sent = 0;
    QByteArray chunk;
    while (sent < remaining) {
        if (m_stopRequested.load())
            return stopped(socket);
        if (!readChunk(task.absolutePath, offset + sent, chunk, task.item.mtime()))
            return kUploadFailed;
        if (chunk.isEmpty())
            return kUploadFailed; // the file shrank below the size announced
        qint64 position = 0;
        while (position < chunk.size()) {
            int result = kUploadFailed;
            const qint64 length = qMin<qint64>(kSliceBytes, chunk.size() - position);
            // Under a limit the slices leave paced anyway; held back, the peer would only see them in bursts.
            const bool more = m_limit.load() == -1 && position + length < chunk.size();
            if (!sendSlice(socket, chunk.constData() + position, length, more, result))
                return result;
            position += result;
        }
        sent += chunk.size();
    }

    switch (waitForAnswer(socket)) {
    case Wait::Stopped:
        return stopped(socket);
    case Wait::TimedOut:
        socket.abort();
        return kUploadFailed;
    case Wait::Ready:
        break;
    }
    const QByteArray final = socket.read(kAnswerBytes);
    if (final.size() == kAnswerBytes && quint8(final.at(8)) == 1) {
        m_taskCache->removeCache(sha1);
        return kUploadDone;
    }
    return kUploadFailed;
}

bool SyncUploader::readChunk(const QString &absolutePath, qint64 offset, QByteArray &buffer, qint64 expectedMtime)
{
    if (FileModificationTime::seconds(absolutePath) != expectedMtime)
        return false;
    QFile file;
    if (!RegularFile::openForReading(file, absolutePath))
        return false;
    if (offset < 0 || !file.seek(offset))
        return false;
    const qint64 length = qMin(file.size() - offset, kChunkBytes);
    buffer.resize(qMax<qint64>(0, length));
    qint64 filled = 0;
    while (filled < buffer.size()) {
        const qint64 got = file.read(buffer.data() + filled, buffer.size() - filled);
        if (got <= 0)
            return false;
        filled += got;
    }
    return true;
}
