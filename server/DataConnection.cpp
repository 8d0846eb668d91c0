#include "DataConnection.h"

#include "ContentStore.h"
#include "DataRequest.h"
#include "ServerDatabase.h"
#include "TransferAuthority.h"

#include <QDebug>
#include <QDeadlineTimer>
#include <QFile>
#include <QtEndian>

#include <cerrno>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace {

// Large enough that a transfer costs few system calls, small enough to
// bound what one call can stall on.
constexpr qint64 kSendfileChunk = qint64(16) << 20;

} // namespace

DataConnection::DataConnection(int socket, ContentStore &store, TransferAuthority &authority,
                               const DataServerSettings &settings, std::function<void()> spoke)
    : m_socket(socket), m_store(store), m_authority(authority), m_settings(settings), m_spoke(std::move(spoke))
{
}

void DataConnection::run()
{
    // Writes block at most the idle time; reads wait through poll().
    struct timeval sendTimeout {};
    sendTimeout.tv_sec = m_settings.idleTimeoutMs / 1000;
    sendTimeout.tv_usec = (m_settings.idleTimeoutMs % 1000) * 1000;
    ::setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);

    DataRequest request;
    if (!readRequest(&request))
        return;
    if (request.command == DataRequest::kUpload)
        serveUpload(request);
    else
        serveDownload(request);
}

bool DataConnection::readRequest(DataRequest *request)
{
    const QDeadlineTimer deadline(m_settings.requestTimeoutMs);
    char lengthField[DataRequest::kLengthFieldSize];
    if (!readExact(lengthField, sizeof lengthField, deadline)) {
        qInfo() << "DataConnection::readRequest" << "no request frame";
        return false;
    }
    const qint64 length = DataRequest::bodyLength(lengthField);
    if (length < 0) {
        qInfo() << "DataConnection::readRequest" << "request length fits no command";
        return false;
    }
    QByteArray body(int(length), Qt::Uninitialized);
    if (!readExact(body.data(), length, deadline)) {
        qInfo() << "DataConnection::readRequest" << "truncated request";
        return false;
    }
    if (!DataRequest::parseBody(body, request)) {
        qInfo() << "DataConnection::readRequest" << "malformed request";
        return false;
    }
    return true;
}

void DataConnection::serveUpload(const DataRequest &request)
{
    const qint64 account = request.sha1.isEmpty() ? -1 : m_authority.accountFor(request.token, request.secret);
    if (account < 0 || request.size < 0 || request.size > m_settings.maxContentSize || request.taskId < 0) {
        qInfo() << "DataConnection::serveUpload" << "refused" << request.sha1 << request.size;
        sendUploadAnswer(kUploadRefused, 0, 0);
        return;
    }
    const qint64 storedSize = m_store.contentSize(account, request.sha1);
    if (storedSize == request.size) {
        m_authority.contentStored(account, request.sha1, request.size);
        sendUploadAnswer(kUploadAlreadyStored, 0, 0);
        return;
    }
    if (storedSize >= 0) {
        // The same digits for another size cannot be this content.
        qInfo() << "DataConnection::serveUpload" << "size differs from stored content" << request.sha1;
        sendUploadAnswer(kUploadRefused, 0, 0);
        return;
    }
    // Partials count at their full size, so the quota refuses at the first
    // answer instead of after the disk has filled.
    if (!m_authority.hasRoomFor(account, request.size + m_store.reservedBytes(account, request.sha1))) {
        sendUploadAnswer(kUploadOutOfQuota, 0, 0);
        return;
    }
    qint64 offset = 0;
    const qint64 taskId = m_store.beginUpload(account, request.sha1, request.size, request.taskId, &offset);
    if (taskId == 0) {
        sendUploadAnswer(kUploadRefused, 0, 0);
        return;
    }
    // A retry may have waited for its task while the attempt before it was
    // storing this very content; it must not be sent a second time.
    if (m_store.contentSize(account, request.sha1) == request.size) {
        m_store.discardUpload(taskId);
        m_authority.contentStored(account, request.sha1, request.size);
        sendUploadAnswer(kUploadAlreadyStored, 0, 0);
        return;
    }
    if (!sendUploadAnswer(kUploadContinue, offset, taskId) || !receiveContent(taskId, request.size - offset)) {
        m_store.abortUpload(taskId);
        qInfo() << "DataConnection::serveUpload" << "interrupted" << account << request.sha1;
        return;
    }
    const bool stored = m_store.finishUpload(taskId);
    qInfo() << "DataConnection::serveUpload" << (stored ? "stored" : "not stored") << account << request.sha1
             << request.size;
    sendUploadAnswer(stored ? kUploadStored : kUploadNotStored, 0, 0);
    // After the answer, which does not need it: the client's file operation
    // that names the content records it as well.
    if (stored)
        m_authority.contentStored(account, request.sha1, request.size);
}

bool DataConnection::receiveContent(qint64 taskId, qint64 remaining)
{
    if (remaining <= 0)
        return true;
    std::vector<char> buffer(size_t(qMin(remaining, kReceiveChunk)));
    while (remaining > 0) {
        if (!waitReadable(m_settings.idleTimeoutMs))
            return false;
        const ssize_t got = ::recv(m_socket, buffer.data(), size_t(qMin<qint64>(qint64(buffer.size()), remaining)), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        if (!m_store.appendUpload(taskId, QByteArray::fromRawData(buffer.data(), int(got))))
            return false;
        remaining -= got;
    }
    return true;
}

void DataConnection::serveDownload(const DataRequest &request)
{
    const qint64 account = request.sha1.isEmpty() ? -1 : m_authority.accountFor(request.token, request.secret);
    // The empty content is never uploaded, since a file operation takes it
    // without one, and its zero bytes tell nobody anything.
    if (account >= 0 && request.offset >= 0 && ServerDatabase::isEmptyContent(request.sha1, 0)) {
        sendDownloadHeader(1, kDownloadContent);
        return;
    }
    std::unique_ptr<QIODevice> content;
    if (account >= 0 && request.offset >= 0 && m_authority.mayRead(account, request.sha1))
        content = m_store.openContent(account, request.sha1);
    if (!content) {
        qInfo() << "DataConnection::serveDownload" << "refused" << request.sha1 << request.offset;
        sendDownloadHeader(1, kDownloadRefused);
        return;
    }
    // A client holding more than the content has a bad partial: a refusal
    // would make it give up on the file for good, while an empty success
    // makes its digest check discard the partial and fetch the content anew.
    const qint64 length = qMax<qint64>(0, content->size() - request.offset);
    if (!sendDownloadHeader(1 + length, kDownloadContent) || !sendContent(*content, request.offset, length)) {
        qInfo() << "DataConnection::serveDownload" << "interrupted" << account << request.sha1;
        return;
    }
    qInfo() << "DataConnection::serveDownload" << "sent" << account << request.sha1 << request.offset << length;
}

bool DataConnection::sendContent(QIODevice &content, qint64 offset, qint64 length)
{
    auto *file = qobject_cast<QFile *>(&content);
    if (!file) {
        // A small content, held in memory.
        const QByteArray bytes = content.seek(offset) ? content.read(length) : QByteArray();
        return bytes.size() == length && writeAll(bytes.constData(), bytes.size());
    }
    off_t position = off_t(offset);
    while (length > 0) {
        const ssize_t sent = ::sendfile(m_socket, file->handle(), &position, size_t(qMin(length, kSendfileChunk)));
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        length -= sent;
    }
    return true;
}

bool DataConnection::sendUploadAnswer(quint8 status, qint64 offset, qint64 taskId)
{
    char answer[kUploadAnswerSize];
    qToBigEndian<qint64>(kUploadAnswerSize - DataRequest::kLengthFieldSize, answer);
    answer[8] = char(status);
    qToBigEndian<qint64>(offset, answer + 9);
    qToBigEndian<qint64>(taskId, answer + 17);
    return writeAll(answer, sizeof answer);
}

bool DataConnection::sendDownloadHeader(qint64 length, quint8 status)
{
    char header[DataRequest::kLengthFieldSize + 1];
    qToBigEndian<qint64>(length, header);
    header[8] = char(status);
    // The content follows at once; let the header share its first segment.
    return writeAll(header, sizeof header, length > 1 ? MSG_MORE : 0);
}

bool DataConnection::waitReadable(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        struct pollfd entry {};
        entry.fd = m_socket;
        entry.events = POLLIN;
        const int ready = ::poll(&entry, 1, int(deadline.remainingTime()));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

bool DataConnection::readExact(char *data, qint64 length, const QDeadlineTimer &deadline)
{
    while (length > 0) {
        if (deadline.hasExpired()
            || !waitReadable(int(qMin<qint64>(deadline.remainingTime(), m_settings.idleTimeoutMs))))
            return false;
        const ssize_t got = ::recv(m_socket, data, size_t(length), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        if (m_spoke)
            std::exchange(m_spoke, nullptr)();
        data += got;
        length -= got;
    }
    return true;
}

bool DataConnection::writeAll(const char *data, qint64 length, int flags)
{
    while (length > 0) {
        const ssize_t sent = ::send(m_socket, data, size_t(length), flags | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        length -= sent;
    }
    return true;
}
