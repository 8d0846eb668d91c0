/*
 * Forwards data-port connections between test clients and the service on loopback, recording per
 * connection the bytes each way and the upload requested, and injecting faults into chosen
 * uploads. The acceptor thread from start polls the listener and gives each new client a State
 * slot and a pump thread. The pump connects to the service, polls both sockets and hands bytes to
 * fromClient or fromService. Those two parse the request and the first answer under m_lock and
 * decide whether the connection goes on. A fault is given to an upload only when the service's
 * first answer has status 0, using up one of the count set by setFault.
 */
#include "DataPortProxy.h"

#include <QMutexLocker>
#include <QtEndian>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kPollMs = 50;
constexpr int kLengthField = 8;
constexpr qint64 kAnswerBytes = 25;
constexpr qint64 kLongestRequest = 4096;
// The upload body ends with the SHA-1 (40 digits), the size and the task id (8 bytes each).
constexpr qint64 kUploadTail = 40 + 8 + 8;
// A connection on which nothing moves this long is given up, so no pump outlives a stuck peer by much.
constexpr int kSilenceMs = 120000;
constexpr int kSendTimeoutMs = 10000;

// MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE; a send
// interrupted by a signal is retried, and a zero or failed send returns false.
bool sendAll(int socket, const char *data, qint64 length)
{
    while (length > 0) {
        const ssize_t sent = ::send(socket, data, size_t(length), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        length -= sent;
    }
    return true;
}

// With SO_SNDTIMEO set to 10 seconds, a send to a peer that stopped reading fails after that time
// instead of blocking the pump for good.
void limitSends(int socket)
{
    struct timeval timeout {};
    timeout.tv_sec = kSendTimeoutMs / 1000;
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

int connectToService(quint16 port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

} // namespace

DataPortProxy::DataPortProxy(quint16 servicePort)
    : m_servicePort(servicePort)
{
}

DataPortProxy::~DataPortProxy()
{
    // Pumps check m_stop too, so each ends after its current poll or send once this is set.
    m_stop.store(true);
    if (m_acceptor.joinable())
        m_acceptor.join();
    // Only the acceptor adds pumps, and it has ended.
    for (std::thread &pump : m_pumps)
        pump.join();
}

bool DataPortProxy::start()
{
    if (!m_listener.listen())
        return false;
    m_acceptor = std::thread([this] { run(); });
    return true;
}

void DataPortProxy::setFault(Fault fault, int uploads)
{
    QMutexLocker locker(&m_lock);
    m_fault = fault;
    // Setting Fault::None clears the count whatever uploads says; the count is only read when a
    // first answer arrives, so connections already given a fault keep it.
    m_faultsLeft = fault == Fault::None ? 0 : uploads;
}

QList<DataPortProxy::Connection> DataPortProxy::connections() const
{
    QMutexLocker locker(&m_lock);
    QList<Connection> records;
    for (const State &state : m_states)
        records << state.record;
    return records;
}

// Compares the announced SHA-1 text case-insensitively, so upper- and lower-case hex digits match;
// the order is that of m_states, which is accept order.
QList<DataPortProxy::Connection> DataPortProxy::uploadsOf(const QByteArray &sha1) const
{
    QList<Connection> uploads;
    for (const Connection &c : connections()) {
        if (c.command == kUpload && c.sha1.compare(sha1, Qt::CaseInsensitive) == 0)
            uploads << c;
    }
    return uploads;
}

void DataPortProxy::run()
{
    while (!m_stop.load()) {
        // accept with a timeout lets the loop notice m_stop within kPollMs; a negative result
        // means no client yet.
        const int client = m_listener.accept(kPollMs);
        if (client < 0)
            continue;
        int index;
        {
            QMutexLocker locker(&m_lock);
            // The index is the slot's position in m_states; slots are only appended, never
            // removed, so the index stays valid for the pump's whole life.
            index = int(m_states.size());
            m_states.append(State());
        }
        // m_pumps is touched only by this thread and, after it is joined, by the destructor.
        m_pumps.emplace_back([this, index, client] { pump(index, client); });
    }
}

void DataPortProxy::pump(int index, int client)
{
    const int service = connectToService(m_servicePort);
    if (service >= 0) {
        limitSends(client);
        limitSends(service);
        char buffer[65536];
        // silentMs grows by kPollMs for each poll that saw nothing, an estimate rather than
        // measured time; any traffic resets it.
        int silentMs = 0;
        bool going = true;
        bool serviceOpen = true;
        while (going && !m_stop.load() && silentMs < kSilenceMs) {
            // A negative descriptor is left out of the poll.
            pollfd ends[2] = {{client, POLLIN, 0}, {serviceOpen ? service : -1, POLLIN, 0}};
            const int ready = ::poll(ends, 2, kPollMs);
            if (ready < 0 && errno != EINTR)
                break;
            if (ready <= 0) {
                silentMs += kPollMs;
                continue;
            }
            silentMs = 0;
            for (int end = 0; end < 2 && going; ++end) {
                // Any event, a hangup or error included, is handled by a recv; a closed or failed
                // end shows up as got <= 0.
                if (ends[end].revents == 0)
                    continue;
                const ssize_t got = ::recv(ends[end].fd, buffer, sizeof buffer, 0);
                if (got < 0 && errno == EINTR)
                    continue;
                // Either side ending ends the transfer, as one connection carries one request, unless
                // the client is to be kept waiting for an answer that will not come.
                if (got <= 0 && end == 1 && holdsClient(index))
                    serviceOpen = false;
                else if (got <= 0)
                    going = false;
                else if (end == 0)
                    going = fromClient(index, service, buffer, got);
                else
                    going = fromService(index, client, buffer, got);
            }
        }
        // The service side first, so that after a cut it sees the end of the content before anything else.
        ::close(service);
    }
    ::close(client);
    // The record is marked ended only after both sockets are closed, so a test that sees ended
    // knows the proxy holds nothing open for it.
    QMutexLocker locker(&m_lock);
    m_states[index].record.ended = true;
}

bool DataPortProxy::holdsClient(int index) const
{
    QMutexLocker locker(&m_lock);
    // Taken under the lock because the acceptor may append to m_states at any time.
    return m_states.at(index).fault == Fault::HoldFinalAnswer;
}

bool DataPortProxy::fromClient(int index, int service, const char *data, qint64 length)
{
    // Bytes go to the service before anything is recorded, so toService counts only what was
    // forwarded.
    if (!sendAll(service, data, length))
        return false;
    QMutexLocker locker(&m_lock);
    State &state = m_states[index];
    state.record.toService += length;
    // The request is buffered only until the command is known and at most up to a header plus
    // kLongestRequest bytes; content after it is only counted.
    if (state.record.command == 0 && state.request.size() < kLengthField + kLongestRequest) {
        state.request.append(data, qsizetype(qMin<qint64>(length, kLengthField + kLongestRequest)));
        if (state.request.size() >= kLengthField) {
            // Example: a 300-byte body needs 308 buffered bytes; then requestBytes is 308 and the
            // command is the first body byte.
            const qint64 body = qFromBigEndian<qint64>(state.request.constData());
            if (body > 0 && body <= kLongestRequest && state.request.size() >= kLengthField + body) {
                state.record.requestBytes = kLengthField + body;
                state.record.command = quint8(state.request.at(kLengthField));
                // SHA-1 and size are read back from the end of the body, so the token and secret
                // before them may be any length; a 200-byte body puts the tail at 8 + 200 - 56 =
                // 152, the SHA-1 at 152 and the size at 192.
                if (state.record.command == kUpload && body >= 1 + kUploadTail) {
                    const qsizetype tail = kLengthField + body - kUploadTail;
                    state.record.sha1 = state.request.mid(tail, 40);
                    state.record.size = qFromBigEndian<qint64>(state.request.constData() + tail + 40);
                }
            }
        }
    }
    // With CutAfterContent, once the request plus the remaining content went through, the
    // connection is ended before the service can answer.
    if (state.expectedToService >= 0 && state.record.toService >= state.expectedToService) {
        state.record.faulted = true;
        return false;
    }
    return true;
}

bool DataPortProxy::fromService(int index, int client, const char *data, qint64 length)
{
    QMutexLocker locker(&m_lock);
    State &state = m_states[index];
    qint64 forward = length;
    bool going = true;
    // Only upload answers are inspected; downloads are forwarded as they come.
    if (state.record.command == kUpload) {
        const qint64 answered = state.answer.size();
        if (answered < kAnswerBytes) {
            // The first answer may arrive split over several reads, so it is collected until all
            // 25 bytes are in.
            const qint64 take = qMin(kAnswerBytes - answered, length);
            state.answer.append(data, qsizetype(take));
            if (state.answer.size() == kAnswerBytes) {
                state.record.firstStatus = quint8(state.answer.at(kLengthField));
                const qint64 offset = qFromBigEndian<qint64>(state.answer.constData() + kLengthField + 1);
                // Only an upload that goes on to send content has a final answer to lose.
                if (state.record.firstStatus == 0 && m_faultsLeft > 0) {
                    --m_faultsLeft;
                    state.fault = m_fault;
                    // Example: a 308-byte request frame announcing 1000 bytes and resumed at
                    // offset 400 expects 308 + 1000 - 400 = 908 bytes toward the service.
                    if (state.fault == Fault::CutAfterContent)
                        state.expectedToService = state.record.requestBytes + state.record.size - offset;
                }
            }
        }
        const bool swallow = state.fault == Fault::LoseFinalAnswer || state.fault == Fault::HoldFinalAnswer;
        // Bytes past the first 25 belong to the final answer, so only the part of this read that
        // finishes the first answer is forwarded: with 20 already in and a 30-byte read, 5 go
        // through.
        if (swallow && answered + length > kAnswerBytes) {
            forward = qMax<qint64>(0, kAnswerBytes - answered);
            state.record.faulted = true;
            // LoseFinalAnswer ends the connection; HoldFinalAnswer keeps it, and the pump then
            // keeps the client open after the service hangs up.
            going = state.fault == Fault::HoldFinalAnswer;
        }
        if (state.expectedToService >= 0 && state.record.toService >= state.expectedToService) {
            state.record.faulted = true;
            going = false;
        }
    }
    // The lock is released across the send, which may block up to the send timeout, so
    // connections() and other pumps are not held up meanwhile.
    locker.unlock();
    if (forward > 0 && !sendAll(client, data, forward))
        return false;
    locker.relock();
    // Indexes m_states again rather than reusing state, since the list may have been appended to
    // and reallocated while unlocked.
    m_states[index].record.toClient += forward;
    return going;
}
