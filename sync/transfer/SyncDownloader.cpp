#include "SyncDownloader.h"

#include "ClientSettings.h"
#include "LanSyncer.h"
#include "Sync.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QScopeGuard>
#include <QTcpSocket>

#include <utility>

namespace {
std::atomic<int> answerWaitMs{SyncDownloader::kAnswerWaitMs};
} // namespace

SyncDownloader::SyncDownloader(QObject *parent)
    : QObject(parent)
{
}

void SyncDownloader::setAnswerWaitMsForTesting(int milliseconds)
{
    answerWaitMs.store(milliseconds > 0 ? milliseconds : kAnswerWaitMs);
}

void SyncDownloader::setLimit(qint64 bytesPerSecond)
{
    m_limit.store(bytesPerSecond == 0 ? 1 : bytesPerSecond);
}

int SyncDownloader::stopped(QTcpSocket &socket)
{
    socket.abort();
    // The chunk still being appended came before the stop, so its failure is the result.
    if (!finishAppend())
        return kDownloadFailed;
    m_stopRequested.store(false);
    return kDownloadStopped;
}

SyncDownloader::Wait SyncDownloader::waitForBytes(QTcpSocket &socket, qint64 wanted)
{
    for (int waits = 1; socket.bytesAvailable() < wanted; ++waits) {
        socket.waitForReadyRead(answerWaitMs.load());
        if (waits >= kAnswerWaits) {
            qDebug().noquote() << "SyncDownloader::download" << socket.errorString();
            return Wait::TimedOut;
        }
        if (m_stopRequested.load())
            return Wait::Stopped;
        // A refused or closed connection brings no more bytes; waiting on would only delay the failure.
        if (socket.bytesAvailable() < wanted && socket.state() == QAbstractSocket::UnconnectedState) {
            qDebug().noquote() << "SyncDownloader::download" << socket.errorString();
            return Wait::TimedOut;
        }
    }
    return Wait::Ready;
}

void SyncDownloader::takeFileState(DownloadTask &task, const PartialFile &file) const
{
    // Told by the descriptor written, not by whatever the name shows now.
    const qint64 size = file.size();
    task.item.setMtime(file.modifiedSeconds());
    task.item.setSize(size);
    // A file that is not what was hashed gets no SHA-1, so the worker's check fails it.
    const bool covered = m_hashedPath == task.tempPath && m_hashedBytes == size && size >= 0;
    task.receivedSha1 = covered ? m_fileHash.hex() : QString();
}

bool SyncDownloader::hashPartial(const PartialFile &file, const QString &path, qint64 offset)
{
    if (m_hashedPath == path && m_hashedBytes == offset)
        return true;
    m_fileHash.reset();
    m_hashedPath = path;
    m_hashedBytes = -1;
    QByteArray buffer(int(qMin(offset, kResumeReadBytes)), Qt::Uninitialized);
    qint64 hashed = 0;
    while (hashed < offset) {
        const qint64 want = qMin<qint64>(buffer.size(), offset - hashed);
        if (!file.readAt(hashed, buffer.data(), want))
            return false;
        m_fileHash.addData(buffer.constData(), want);
        hashed += want;
    }
    m_hashedBytes = offset;
    return true;
}

bool SyncDownloader::appendChunk(PartialFile &file, const QString &path, const QByteArray &chunk)
{
    if (!finishAppend())
        return false;
    m_append = PendingAppend{&file, path, chunk.size(), false, false};
    PendingAppend &append = *m_append;
    // The write and the hash only read the chunk, so the bytes hashed are the bytes written.
    if (chunk.size() < kBackgroundHashBytes) {
        append.written = file.append(chunk, &append.noSpace);
        m_fileHash.addData(chunk);
        return finishAppend();
    }
    m_writer.start([&append, &chunk] { append.written = append.file->append(chunk, &append.noSpace); });
    m_hasher.start([this, &chunk] { m_fileHash.addData(chunk); });
    return true;
}

bool SyncDownloader::finishAppend()
{
    if (!m_append)
        return true;
    m_writer.wait();
    m_hasher.wait();
    const PendingAppend append = *std::exchange(m_append, std::nullopt);
    if (append.written) {
        m_hashedBytes += append.bytes;
        return true;
    }
    m_hashedBytes = -1;
    // A partial left on a full disk keeps it full and is fetched again from its start anyway.
    if (append.noSpace) {
        qDebug().noquote() << "SyncDownloader::download no space left for" << append.path;
        discardPartial(append.path);
    }
    return false;
}

void SyncDownloader::discardPartial(const QString &path)
{
    PartialFile::remove(path);
    m_hashedBytes = -1;
}

void SyncDownloader::forgetPeer(const QString &sha1, const QString &peer)
{
    QMutexLocker locker(&LanSyncer::hashPeersLock);
    auto entry = LanSyncer::hashPeers.find(sha1);
    // The entry's time stays, so the next lookup turns to the data server at once instead of waiting again.
    if (entry != LanSyncer::hashPeers.end() && entry->address == peer)
        entry->address.clear();
}

int SyncDownloader::download(DownloadTask &task)
{
    // What an earlier call left on disk is hashed again once, whatever this object remembers of it.
    m_hashedBytes = -1;
    task.receivedSha1.clear();
    const int lan = downloadViaLan(task);
    if (lan != kLanNotDone)
        return lan;

    PartialFile partial;
    if (!partial.open(task.tempPath))
        return kDownloadFailed;
    const qint64 offset = partial.size();
    if (offset < 0 || !hashPartial(partial, task.tempPath, offset))
        return kDownloadFailed;

    const ClientSettings settings = ClientSettings::current();
    QTcpSocket socket;
    socket.connectToHost(serverHost, settings.dataPort(), QIODevice::ReadWrite);

    QByteArray body;
    body.append(char(kCommandDownload));
    Sync::append(body, task.token);
    Sync::append(body, task.secret);
    Sync::appendInt64(body, offset);
    Sync::append(body, task.item.sha1());
    QByteArray request;
    Sync::appendInt64(request, body.size());
    request.append(body);
    if (socket.write(request) != request.size()) {
        socket.abort();
        return kDownloadFailed;
    }

    switch (waitForBytes(socket, kAnswerBytes)) {
    case Wait::Stopped:
        return stopped(socket);
    case Wait::TimedOut:
        socket.abort();
        return kDownloadFailed;
    case Wait::Ready:
        break;
    }
    const QByteArray answer = socket.read(kAnswerBytes);
    if (answer.size() < kAnswerBytes)
        return kDownloadFailed;
    const quint8 status = quint8(answer.at(8));
    if (status == 2)
        return kDownloadRefused;
    if (status != 0)
        return kDownloadFailed;
    const qint64 length = Sync::readInt64(answer.constData());
    // The status byte itself is counted, so a shorter length is no answer this client can read.
    if (length < 1)
        return kDownloadFailed;

    const qint64 remaining = length - 1;
    // The server item names the content's size: an answer beyond it is not this content, and the partial
    // it would grow without bound goes with it.
    if (remaining > task.item.size() - offset) {
        qDebug().noquote() << "SyncDownloader::download answer longer than the item:" << remaining << "bytes for"
                           << task.item.path();
        socket.abort();
        discardPartial(task.tempPath);
        return kDownloadFailed;
    }
    qint64 received = 0;
    // Two buffers take turns: the next chunk is received into one while the other is appended.
    QByteArray buffers[2];
    int filling = 0;
    // Declared after the buffers, so the chunk in flight is on disk before they go, whichever way the call ends.
    const auto appendWait = qScopeGuard([this] { finishAppend(); });
    while (received < remaining) {
        const qint64 chunkLength = qMin(remaining - received, kChunkBytes);
        QByteArray &buffer = buffers[filling];
        buffer.resize(chunkLength);
        qint64 position = 0;
        while (position < chunkLength) {
            QElapsedTimer clock;
            clock.start();
            if (m_stopRequested.load())
                return stopped(socket);
            const qint64 want = qMin(kSliceBytes, chunkLength - position);
            qint64 got = socket.read(buffer.data() + position, want);
            if (got < 0)
                return kDownloadFailed;
            if (got == 0 && socket.bytesAvailable() == 0) {
                switch (waitForBytes(socket, 1)) {
                case Wait::Stopped:
                    return stopped(socket);
                case Wait::TimedOut:
                    socket.abort();
                    return kDownloadFailed;
                case Wait::Ready:
                    break;
                }
                continue;
            }
            position += got;
            m_bytesReceived.fetch_add(got);
            const qint64 limit = m_limit.load();
            if (limit != -1)
                Sync::paceSlice(clock, got, limit, kLimitSleepMs, m_stopRequested);
        }
        if (!appendChunk(partial, task.tempPath, buffer))
            return kDownloadFailed;
        filling ^= 1;
        received += chunkLength;
    }
    if (!finishAppend())
        return kDownloadFailed;
    takeFileState(task, partial);
    return kDownloadDone;
}

int SyncDownloader::downloadViaLan(DownloadTask &task)
{
    const QString sha1 = task.item.sha1();
    QString peer;
    int found = lookupPeer(sha1, peer);
    while (found == kPeerPending) {
        // A stop ends the question's wait too, so a cancel never waits out the three seconds.
        if (m_stopRequested.load()) {
            m_stopRequested.store(false);
            return kLanStopped;
        }
        // The worker's own queued events (file-operation answers) are handled while the question is open.
        QCoreApplication::processEvents(QEventLoop::AllEvents, kPendingEventsMs);
        Sync::sleep(kPendingPauseMs);
        found = lookupPeer(sha1, peer);
    }
    if (found == kPeerAbsent || peer.isEmpty()) {
        qDebug().noquote() << "Lan not exists file :" << task.item.path();
        return kLanNotDone;
    }
    return downloadFromLan(peer, task);
}

int SyncDownloader::lookupPeer(const QString &sha1, QString &peer)
{
    QMutexLocker locker(&LanSyncer::hashPeersLock);
    const QDateTime now = QDateTime::currentDateTime();
    auto entry = LanSyncer::hashPeers.find(sha1);
    if (entry == LanSyncer::hashPeers.end()) {
        LanSyncer::hashPeers.insert(sha1, HashPeer{QString(), now});
        return kPeerPending;
    }
    if (!entry->address.isEmpty()) {
        peer = entry->address;
        return kPeerKnown;
    }
    if (entry->time.secsTo(now) >= kPeerQuestionSeconds)
        return kPeerAbsent;
    return kPeerPending;
}

int SyncDownloader::stoppedLan(QTcpSocket &socket)
{
    socket.abort();
    if (!finishAppend())
        return kLanNotDone;
    m_stopRequested.store(false);
    return kLanStopped;
}

SyncDownloader::Wait SyncDownloader::waitLan(QTcpSocket &socket, bool forConnection)
{
    // One LAN wait of up to 5000 ms, looked at every second for a stop.
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const int step = int(qMin<qint64>(kStopCheckMs, kLanWaitMs - clock.elapsed()));
        if (step <= 0)
            return Wait::TimedOut;
        if (forConnection ? socket.waitForConnected(step) : socket.waitForReadyRead(step))
            return Wait::Ready;
        if (m_stopRequested.load())
            return Wait::Stopped;
        if (socket.state() == QAbstractSocket::UnconnectedState)
            return Wait::TimedOut;
    }
}

int SyncDownloader::downloadFromLan(const QString &peer, DownloadTask &task)
{
    const QString sha1 = task.item.sha1();
    if (sha1.isEmpty() || task.tempPath.isEmpty())
        return kLanNotDone;

    PartialFile partial;
    if (!partial.open(task.tempPath)) {
        qDebug().noquote() << "Create cache file :" << task.tempPath << " failed.";
        return kLanNotDone;
    }
    const qint64 offset = partial.size();
    if (offset < 0 || !hashPartial(partial, task.tempPath, offset))
        return kLanNotDone;
    // Where the data server takes over should this peer's bytes prove wrong.
    const ContentHash hashBefore = m_fileHash;
    qDebug().noquote() << "begin download from " << peer << ",filename:" << task.item.path();

    QTcpSocket socket;
    socket.connectToHost(peer, ClientSettings::current().lanPort(), QIODevice::ReadWrite);
    switch (waitLan(socket, true)) {
    case Wait::Stopped:
        return stoppedLan(socket);
    case Wait::TimedOut:
        qDebug().noquote() << "SyncDownloader::downloadFromLan socket error:" << socket.errorString();
        return kLanNotDone;
    case Wait::Ready:
        break;
    }

    QByteArray body;
    body.append(char(kLanCommandSend));
    Sync::appendInt64(body, offset);
    body.append(sha1.toLatin1());
    QByteArray request;
    Sync::appendInt64(request, body.size());
    request.append(body);
    if (socket.write(request) != request.size()) {
        socket.abort();
        return kLanNotDone;
    }

    // A count may come in pieces; each wait is one of the same bounded waits.
    while (socket.bytesAvailable() < 8) {
        const Wait wait = waitLan(socket, false);
        if (wait == Wait::Stopped)
            return stoppedLan(socket);
        if (wait == Wait::TimedOut)
            break;
    }
    const QByteArray head = socket.read(8);
    if (head.size() < 8) {
        forgetPeer(sha1, peer);
        return kLanNotDone;
    }
    const qint64 count = Sync::readInt64(head.constData());
    // The server item names the content's size: a peer that offers another length lost or changed its file,
    // and asking it again would only fail again.
    if (count != task.item.size() - offset) {
        qDebug().noquote() << "SyncDownloader::downloadFromLan peer" << peer << "offers" << count << "bytes for"
                           << task.item.path();
        forgetPeer(sha1, peer);
        return kLanNotDone;
    }

    qint64 received = 0;
    QByteArray buffers[2];
    int filling = 0;
    const auto appendWait = qScopeGuard([this] { finishAppend(); });
    while (received < count) {
        const qint64 chunkLength = qMin(count - received, kLanChunkBytes);
        QByteArray &buffer = buffers[filling];
        buffer.resize(chunkLength);
        qint64 position = 0;
        while (position < chunkLength) {
            if (m_stopRequested.load())
                return stoppedLan(socket);
            const qint64 got = socket.read(buffer.data() + position, qMin(kLanReadBytes, chunkLength - position));
            if (got < 0) {
                forgetPeer(sha1, peer);
                return kLanNotDone;
            }
            if (got == 0 && socket.bytesAvailable() == 0) {
                const Wait wait = waitLan(socket, false);
                if (wait == Wait::Stopped)
                    return stoppedLan(socket);
                if (wait == Wait::TimedOut) {
                    forgetPeer(sha1, peer);
                    return kLanNotDone;
                }
                continue;
            }
            position += got;
            m_bytesReceived.fetch_add(got);
        }
        if (!appendChunk(partial, task.tempPath, buffer))
            return kLanNotDone;
        filling ^= 1;
        received += chunkLength;
    }
    if (!finishAppend())
        return kLanNotDone;
    if (m_fileHash.hex().compare(sha1, Qt::CaseInsensitive) != 0) {
        qDebug().noquote() << "SyncDownloader::downloadFromLan peer" << peer << "sent other bytes for"
                           << task.item.path();
        forgetPeer(sha1, peer);
        // Only this peer's bytes are in doubt: what the file held before them stays for the data server to go on from.
        if (partial.truncate(offset)) {
            m_fileHash = hashBefore;
            m_hashedBytes = offset;
        } else {
            discardPartial(task.tempPath);
        }
        return kLanNotDone;
    }
    takeFileState(task, partial);
    socket.close();
    qDebug().noquote() << "download from lan " << peer << " success,filename:" << task.item.path();
    return kLanDone;
}
