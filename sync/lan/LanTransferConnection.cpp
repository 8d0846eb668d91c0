/*
 * Serves one LAN peer's requests for file contents by SHA-1 digest over a socket adopted from an
 * accepted descriptor. Each arrival of data runs onReadyRead, which calls serveRequest once for
 * each request whose 8-byte header is in. serveRequest parses the request, resolves the digest to
 * a file through servedPath and streams the reply through writeAll. A single-shot timer closes a
 * peer that stays silent too long. Any close leads to onDisconnected, which marks this connection
 * finished in the server's shared list and ends the thread's event loop.
 */
#include "LanTransferConnection.h"

#include "FilesAccess.h"
#include "LanTcpServer.h"
#include "RegularFile.h"
#include "SyncPaths.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

#include <atomic>
#include <exception>

namespace {
// Shared by every connection. Zero keeps both constants, and any positive value replaces both
// waits.
std::atomic<int> waitMs{0};

int requestTimeoutMs()
{
    const int shortened = waitMs.load();
    return shortened > 0 ? shortened : LanTransferConnection::kRequestTimeoutMs;
}

int writeWaitMs()
{
    const int shortened = waitMs.load();
    return shortened > 0 ? shortened : LanTransferConnection::kWriteWaitMs;
}
} // namespace

LanTransferConnection::LanTransferConnection(qintptr socketDescriptor, QObject *parent)
    : QThread(parent)
    , m_socket(new QTcpSocket(this))
    , m_requestTimer(new QTimer(this))
    , m_files(new FilesAccess(this))
    , m_paths(SyncPaths::instance())
    , m_descriptor(socketDescriptor)
{
    m_socket->setSocketDescriptor(socketDescriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite);
    connect(m_socket, &QTcpSocket::readyRead, this, &LanTransferConnection::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &LanTransferConnection::onDisconnected);
    m_requestTimer->setSingleShot(true);
    connect(m_requestTimer, &QTimer::timeout, this, &LanTransferConnection::onRequestTimeOut);
    // Started at once, so a peer that connects and never sends is closed after 5000 ms unless the
    // wait is shortened.
    m_requestTimer->start(requestTimeoutMs());
}

void LanTransferConnection::onRequestTimeOut()
{
    // A socket already closed needs nothing more. Closing a connected one emits disconnected,
    // which leads to onDisconnected.
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    socketDiagnostic(__LINE__);
    m_socket->close();
}

LanTransferConnection::~LanTransferConnection() = default;

void LanTransferConnection::setWaitMsForTesting(int milliseconds)
{
    waitMs.store(qMax(0, milliseconds));
}

void LanTransferConnection::run()
{
    exec();
}

void LanTransferConnection::socketDiagnostic(int line)
{
    qDebug().noquote() << line << " socket error:" << QStringLiteral("\"%1\"").arg(m_socket->errorString())
                       << __FILE__;
}

void LanTransferConnection::onReadyRead()
{
    try {
        // Requests that arrived together are each served, so a second one never waits for a signal already spent.
        // A length not yet complete waits for the next arrival, never in a
        // blocking wait that would hold up every other connection.
        while (m_socket->state() == QAbstractSocket::ConnectedState && m_socket->bytesAvailable() >= 8) {
            serveRequest();
            if (m_socket->state() == QAbstractSocket::ConnectedState)
                m_requestTimer->start(requestTimeoutMs());
        }
    } catch (const std::exception &) {
        // A standard exception while serving drops this connection instead of leaving the slot.
        qDebug().noquote() << "Lan sync file failed.";
        m_socket->close();
    }
}

// Writes pieces of at most kWriteBytes and waits until each has left the socket's buffer before
// queuing the next. A refused write or a wait past writeWaitMs() closes the socket and returns
// false, and callers then return without closing again.
bool LanTransferConnection::writeAll(const char *data, qint64 length, int line)
{
    qint64 done = 0;
    while (done < length) {
        const qint64 accepted = m_socket->write(data + done, qMin(kWriteBytes, length - done));
        if (accepted <= 0) {
            socketDiagnostic(line);
            m_socket->close();
            return false;
        }
        while (m_socket->bytesToWrite() > 0) {
            if (!m_socket->waitForBytesWritten(writeWaitMs())) {
                socketDiagnostic(line);
                m_socket->close();
                return false;
            }
        }
        done += accepted;
    }
    return true;
}

QString LanTransferConnection::servedPath(const QString &sha1)
{
    const QList<TreeItem> items = m_files->getTreeItemByHash(sha1);
    if (items.isEmpty())
        return {};
    const QString path = m_paths->toAbsolutePath(items.first().path());
    // Only a plain file inside the folder is served, never what a link inside it points to.
    if (!m_paths->reachableWithoutLinks(path))
        return {};
    const QFileInfo info(path);
    // A missing file gets size 0 in serveRequest, so its reply is a zero count with no bytes after
    // it.
    if (!info.exists() && !info.isSymLink())
        return path; // served as empty: the row is there, the file is not (yet)
    if (info.isSymLink() || !info.isFile())
        return {};
    return path;
}

void LanTransferConnection::serveRequest()
{
    // The header is 8 bytes holding a big-endian body length. onReadyRead has seen 8 bytes
    // available, and the loop only tops up a short read.
    QByteArray head = m_socket->read(8);
    while (head.size() < 8 && m_socket->bytesAvailable() > 0)
        head += m_socket->read(8 - head.size());
    if (head.size() != 8) {
        m_socket->close();
        return;
    }
    // The body holds the command (kCommandSend) in byte 0, a big-endian start offset in bytes 1 to
    // 8, and then up to 40 digest characters, ended by a NUL when shorter.
    const qint64 length = qFromBigEndian<qint64>(head.constData());
    if (length <= 0) {
        m_socket->close();
        return;
    }
    // The whole request comes in one write, so only what has arrived counts; a body larger than that is not held.
    const qint64 available = m_socket->bytesAvailable();
    if (available < length) {
        m_socket->close();
        return;
    }
    const QByteArray body = m_socket->read(length);
    // A body under 9 bytes has no room for the command and the offset.
    if (body.size() != length || body.size() < 9 || quint8(body.at(0)) != kCommandSend) {
        m_socket->close();
        return;
    }
    const qint64 offset = qFromBigEndian<qint64>(body.constData() + 1);
    // No file has bytes before its start; such a request is refused like a bad command.
    if (offset < 0) {
        m_socket->close();
        return;
    }
    // A body of exactly 9 bytes gives an empty digest, which is refused below.
    QByteArray digits = body.mid(9, 40);
    const int nul = digits.indexOf('\0');
    if (nul >= 0)
        digits.truncate(nul);
    const QString sha1 = QString::fromLatin1(digits);
    // An empty digest would match the rows of folders, which have no content to serve.
    const QString path = sha1.isEmpty() ? QString() : servedPath(sha1);
    if (path.isEmpty()) {
        m_socket->close();
        return;
    }

    const QFileInfo info(path);
    const qint64 size = info.exists() ? info.size() : 0;
    // For a 12 MiB file asked from offset 2 MiB, count is 10 MiB. An offset at or past the end
    // gives 0, so only the count is sent.
    const qint64 count = qMax<qint64>(0, size - offset);
    char countBytes[8];
    qToBigEndian<qint64>(count, countBytes);
    // The reply starts with the count as 8 big-endian bytes.
    if (!writeAll(countBytes, 8, __LINE__))
        return;

    qint64 sent = 0;
    QByteArray chunk;
    while (sent < count) {
        // Checked before each chunk, so stopAllTransfers takes effect within one chunk of at most
        // 5 MiB.
        if (m_stopRequested.load()) {
            m_socket->close();
            return;
        }
        QFile file;
        // The file is reopened for each chunk and placed at offset plus bytes sent. A file that
        // stops being a regular file, or shrinks so a read returns nothing, closes the connection
        // mid-reply.
        if (!RegularFile::openForReading(file, path) || !file.seek(offset + sent)) {
            m_socket->close();
            return;
        }
        // With count 10 MiB the loop sends two 5 MiB chunks, each handed to writeAll in 1 MiB
        // pieces.
        const qint64 want = qMin(kChunkBytes, count - sent);
        chunk.resize(want);
        qint64 filled = 0;
        while (filled < want) {
            const qint64 got = file.read(chunk.data() + filled, want - filled);
            if (got <= 0) {
                m_socket->close();
                return;
            }
            filled += got;
        }
        if (!writeAll(chunk.constData(), chunk.size(), __LINE__))
            return;
        sent += want;
    }
}

void LanTransferConnection::onDisconnected()
{
    qDebug().noquote() << "LanTransferConnection::onDisconnected";
    {
        QMutexLocker locker(&LanTcpServer::clientListLock);
        for (qsizetype i = 0; i < LanTcpServer::clientList.size(); ++i) {
            ClientEntry *entry = LanTcpServer::clientList.at(i);
            if (entry->connection != this)
                continue;
            // Under the shared lock, this connection's entry is flagged finished and moved to the
            // end of the list, and the other entries keep their order.
            LanTcpServer::clientList.removeAt(i);
            entry->finished = 1;
            LanTcpServer::clientList.append(entry);
            break;
        }
    }
    // Ends exec() in run(), so this thread finishes.
    quit();
}
