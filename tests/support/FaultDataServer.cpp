/*
 * Runs a loopback server on a thread of its own that serves one connection at a time and answers
 * framed requests: an 8-byte big-endian length, then a body whose first byte is the command.
 * Upload, download and LAN requests are parsed into a Request, answered as the current Hooks
 * direct, and then recorded. Contents, upload partials, hooks and the request log all live under
 * m_lock, which each handler releases before socket I/O so the test thread can read or change them
 * meanwhile. An upload grows a partial per task id and becomes held content only once its SHA-1
 * matches.
 */
#include "FaultDataServer.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QTcpSocket>
#include <QThread>
#include <QtEndian>

#include <unistd.h>

namespace {

constexpr int kWaitMs = 10000;
constexpr int kPollMs = 50;
// An upload body has a command byte, 40 hex digits of SHA-1, then size and task id as 8 bytes
// each; whatever lies between the command byte and the SHA-1 is the credentials.
constexpr qint64 kUploadFixed = 1 + 40 + 16;
// A download body has a command byte, credentials, an 8-byte offset, then 40 hex digits of SHA-1.
constexpr qint64 kDownloadFixed = 1 + 8 + 40;

QByteArray int64Bytes(qint64 value)
{
    QByteArray bytes(8, Qt::Uninitialized);
    qToBigEndian<qint64>(value, bytes.data());
    return bytes;
}

qint64 int64At(const QByteArray &bytes, qsizetype at)
{
    return qFromBigEndian<qint64>(bytes.constData() + at);
}

QByteArray answer(quint8 status, qint64 offset, qint64 taskId)
{
    // The length field 17 counts the status byte and the two 8-byte fields after it.
    return int64Bytes(17) + QByteArray(1, char(status)) + int64Bytes(offset) + int64Bytes(taskId);
}

// Also waits for Qt's send buffer to drain, up to ten seconds per wait.
bool writeAll(QTcpSocket &socket, const QByteArray &bytes)
{
    if (socket.write(bytes) != bytes.size())
        return false;
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(kWaitMs))
            return false;
    }
    return true;
}

// Returns false when ten seconds pass without a new byte; out then holds what came before.
bool readExactly(QTcpSocket &socket, qint64 count, QByteArray &out)
{
    out.clear();
    while (out.size() < count) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(kWaitMs))
            return false;
        out += socket.read(count - out.size());
    }
    return true;
}

// Waits until the peer closes, for hooks that leave it without an answer.
void waitForPeerToGo(QTcpSocket &socket, const std::atomic<bool> &stop)
{
    QElapsedTimer clock;
    clock.start();
    // Incoming bytes are thrown away; the wait ends after two minutes at most or when the server
    // stops.
    while (!stop.load() && socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 120000) {
        socket.waitForReadyRead(kPollMs);
        socket.readAll();
    }
}

} // namespace

FaultDataServer::FaultDataServer(Protocol protocol)
    : m_protocol(protocol)
{
}

FaultDataServer::~FaultDataServer()
{
    // The run loop checks this flag between accepts, so the join also waits for the connection
    // being served.
    m_stop.store(true);
    if (m_thread.joinable())
        m_thread.join();
}

bool FaultDataServer::start()
{
    if (!m_listener.listen())
        return false;
    m_thread = std::thread([this] { run(); });
    return true;
}

void FaultDataServer::setCredentials(const QByteArray &token, const QByteArray &secret)
{
    QMutexLocker locker(&m_lock);
    m_token = token;
    m_secret = secret;
}

void FaultDataServer::setHooks(const Hooks &hooks)
{
    QMutexLocker locker(&m_lock);
    m_hooks = hooks;
}

QByteArray FaultDataServer::addContent(const QByteArray &content)
{
    const QByteArray sha1 = QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
    QMutexLocker locker(&m_lock);
    m_contents.insert(sha1, content);
    return sha1;
}

void FaultDataServer::addContentAs(const QByteArray &sha1, const QByteArray &bytes)
{
    QMutexLocker locker(&m_lock);
    m_contents.insert(sha1, bytes);
}

bool FaultDataServer::holds(const QByteArray &sha1) const
{
    QMutexLocker locker(&m_lock);
    return m_contents.contains(sha1);
}

QByteArray FaultDataServer::content(const QByteArray &sha1) const
{
    QMutexLocker locker(&m_lock);
    return m_contents.value(sha1);
}

qint64 FaultDataServer::partialSize(qint64 taskId) const
{
    QMutexLocker locker(&m_lock);
    const auto it = m_partials.constFind(taskId);
    return it == m_partials.constEnd() ? -1 : it->bytes.size();
}

QList<FaultDataServer::Request> FaultDataServer::requests() const
{
    QMutexLocker locker(&m_lock);
    return m_requests;
}

void FaultDataServer::clearRequests()
{
    QMutexLocker locker(&m_lock);
    m_requests.clear();
    // The connection count is reset too, so connections() counts from the same point as
    // requests().
    m_connections.store(0);
}

void FaultDataServer::record(const Request &request)
{
    QMutexLocker locker(&m_lock);
    m_requests.append(request);
}

void FaultDataServer::run()
{
    while (!m_stop.load()) {
        const int descriptor = m_listener.accept(kPollMs);
        if (descriptor < 0)
            continue;
        // serve blocks, so a second connection waits in the listener until the first one is done.
        m_connections.fetch_add(1);
        serve(descriptor);
    }
}

void FaultDataServer::serve(qintptr descriptor)
{
    QTcpSocket socket;
    if (!socket.setSocketDescriptor(descriptor)) {
        ::close(int(descriptor));
        return;
    }
    // A LAN connection may carry several requests; a data-port one carries one.
    do {
        QByteArray head;
        if (!readExactly(socket, 8, head))
            break;
        const qint64 length = int64At(head, 0);
        if (length <= 0 || length > 4096)
            break;
        QByteArray body;
        if (!readExactly(socket, length, body))
            break;
        Request request;
        request.command = quint8(body.at(0));
        // On the data port, a command other than 0x01 or 0x02 gets no answer and is recorded with
        // only its command byte.
        if (m_protocol == Protocol::Lan)
            serveLan(socket, body, request);
        else if (request.command == 0x01)
            serveUpload(socket, body, request);
        else if (request.command == 0x02)
            serveDownload(socket, body, request);
        record(request);
    } while (m_protocol == Protocol::Lan && socket.state() == QAbstractSocket::ConnectedState && !m_stop.load());
    socket.close();
}

void FaultDataServer::serveUpload(QTcpSocket &socket, const QByteArray &body, Request &request)
{
    if (body.size() < kUploadFixed)
        return;
    // For example, a 67-byte body has 10 credential bytes at 1, the SHA-1 at 11, the size at 51
    // and the task id at 59.
    const qsizetype credentialBytes = body.size() - kUploadFixed;
    request.credentials = body.mid(1, credentialBytes);
    request.sha1 = body.mid(1 + credentialBytes, 40);
    request.size = int64At(body, 1 + credentialBytes + 40);
    request.taskId = int64At(body, 1 + credentialBytes + 48);

    QMutexLocker locker(&m_lock);
    const Hooks hooks = m_hooks;
    const bool known = request.credentials == m_token + m_secret;
    const bool held = m_contents.contains(request.sha1);
    qint64 taskId = request.taskId;
    auto partial = m_partials.find(taskId);
    // A sent task id is resumed only when its partial exists for the same SHA-1. Otherwise a new
    // id, counting up from 1000, gets an empty partial, so the offset is 0.
    if (partial == m_partials.end() || partial->sha1 != request.sha1) {
        taskId = m_nextTaskId++;
        partial = m_partials.insert(taskId, Partial{request.sha1, QByteArray()});
    }
    const qint64 offset = partial->bytes.size();
    // Released before socket I/O so the test thread's accessors do not block behind a slow client.
    locker.unlock();

    if (hooks.neverAnswer) {
        waitForPeerToGo(socket, m_stop);
        return;
    }
    // Without a hook, the status is 3 for wrong credentials, 1 when the content is already held,
    // and 0 otherwise. Statuses 1, 2 and 3 end the exchange after the first answer.
    quint8 status = hooks.firstStatus >= 0 ? quint8(hooks.firstStatus) : (!known ? 3 : held ? 1 : 0);
    if (!writeAll(socket, answer(status, offset, taskId)) || status == 1 || status == 2 || status == 3)
        return;

    if (hooks.stallMs > 0) {
        // A server that stops reading: the client's sends fill the buffers and then block.
        QElapsedTimer clock;
        clock.start();
        while (!m_stop.load() && clock.elapsed() < hooks.stallMs)
            QThread::msleep(kPollMs);
        return;
    }
    // For example, size 100 with 40 bytes already held gives wanted 60; with cutAfter 25, only 25
    // bytes are read, the partial grows to 65 and no final answer is sent.
    const qint64 wanted = request.size - offset;
    QByteArray received;
    while (received.size() < wanted) {
        if (hooks.cutAfter >= 0 && received.size() >= hooks.cutAfter)
            break;
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(kWaitMs))
            break;
        qint64 take = wanted - received.size();
        if (hooks.cutAfter >= 0)
            take = qMin(take, hooks.cutAfter - received.size());
        received += socket.read(take);
    }
    request.contentReceived = received.size();
    locker.relock();
    partial = m_partials.find(taskId);
    partial->bytes += received;
    const QByteArray stored = partial->bytes;
    locker.unlock();
    if (received.size() < wanted)
        return; // cut: the partial is kept for a resume

    // On a match the content becomes held and the partial is dropped; on a mismatch the partial is
    // kept and the final status is 4.
    const bool complete = QCryptographicHash::hash(stored, QCryptographicHash::Sha1).toHex() == request.sha1;
    if (complete) {
        locker.relock();
        m_contents.insert(request.sha1, stored);
        m_partials.remove(taskId);
        locker.unlock();
    }
    if (hooks.dropFinalAnswer)
        return;
    status = hooks.finalStatus >= 0 ? quint8(hooks.finalStatus) : (complete ? 1 : 4);
    writeAll(socket, answer(status, 0, 0));
}

bool FaultDataServer::sendContent(QTcpSocket &socket, const QByteArray &bytes, const Hooks &hooks)
{
    qint64 limit = bytes.size();
    if (hooks.cutAfter >= 0)
        limit = qMin(limit, hooks.cutAfter);
    // Content goes out in pieces of trickleBytes, or 1 MiB when that is not set.
    const qint64 piece = hooks.trickleBytes > 0 ? hooks.trickleBytes : 1 << 20;
    for (qint64 sent = 0; sent < limit && !m_stop.load();) {
        const qint64 n = qMin(piece, limit - sent);
        if (!writeAll(socket, bytes.mid(sent, n)))
            return false;
        sent += n;
        if (hooks.trickleDelayMs > 0)
            QThread::msleep(ulong(hooks.trickleDelayMs));
    }
    // Returns false when a write fails or when cutAfter is below the content size.
    return limit == bytes.size();
}

void FaultDataServer::serveDownload(QTcpSocket &socket, const QByteArray &body, Request &request)
{
    if (body.size() < kDownloadFixed)
        return;
    const qsizetype credentialBytes = body.size() - kDownloadFixed;
    request.credentials = body.mid(1, credentialBytes);
    request.offset = int64At(body, 1 + credentialBytes);
    request.sha1 = body.mid(1 + credentialBytes + 8, 40);

    QMutexLocker locker(&m_lock);
    const Hooks hooks = m_hooks;
    const bool known = request.credentials == m_token + m_secret;
    const auto held = m_contents.constFind(request.sha1);
    const QByteArray content = held == m_contents.constEnd() ? QByteArray() : held.value();
    const bool found = held != m_contents.constEnd();
    locker.unlock();

    if (hooks.neverAnswer) {
        waitForPeerToGo(socket, m_stop);
        return;
    }
    int status = hooks.downloadStatus;
    if (status < 0)
        status = (!known || !found || request.offset < 0 || request.offset > content.size()) ? 2 : 0;
    if (status != 0) {
        writeAll(socket, int64Bytes(1) + QByteArray(1, char(status)));
        return;
    }
    const QByteArray rest = content.mid(request.offset);
    // The length counts the status byte: 10 bytes of content asked for from offset 4 leave 6,
    // which are sent with length 7.
    const qint64 length = hooks.lengthOverride != kNoOverride ? hooks.lengthOverride : rest.size() + 1;
    if (!writeAll(socket, int64Bytes(length) + QByteArray(1, '\0')))
        return;
    sendContent(socket, rest, hooks);
    if (hooks.cutAfter < 0)
        waitForPeerToGo(socket, m_stop); // the client closes once it holds everything
}

void FaultDataServer::serveLan(QTcpSocket &socket, const QByteArray &body, Request &request)
{
    // The body must be at least 49 bytes: command 0x01, an 8-byte offset and 40 hex digits of
    // SHA-1. Anything shorter, any other command, or an unknown SHA-1 closes the connection with
    // no answer.
    if (body.size() < 49 || request.command != 0x01) {
        socket.close();
        return;
    }
    request.offset = int64At(body, 1);
    request.sha1 = body.mid(9, 40);
    QMutexLocker locker(&m_lock);
    const Hooks hooks = m_hooks;
    const auto held = m_contents.constFind(request.sha1);
    const bool found = held != m_contents.constEnd();
    const QByteArray content = found ? held.value() : QByteArray();
    locker.unlock();
    if (!found) {
        socket.close();
        return;
    }
    if (hooks.neverAnswer) {
        waitForPeerToGo(socket, m_stop);
        return;
    }
    // A negative offset is taken as 0; countOverride replaces only the count sent, not the bytes.
    const QByteArray rest = content.mid(qMax<qint64>(0, request.offset));
    const qint64 count = hooks.countOverride != kNoOverride ? hooks.countOverride : rest.size();
    if (!writeAll(socket, int64Bytes(count)))
        return;
    // Closing after cut content ends the loop in serve, so a cut LAN connection carries no further
    // request.
    if (!sendContent(socket, rest, hooks))
        socket.close();
}
