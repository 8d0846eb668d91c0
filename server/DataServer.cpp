/*
 * Serves the data port on raw sockets. listen binds the listener, makes an eventfd for waking and
 * starts acceptLoop on its own thread. acceptLoop waits on both descriptors, runs the
 * partial-upload and unreferenced-content cleanup when its timer runs out, and hands each accepted
 * socket to admit. admit applies the total and per-address limits under m_mutex, records the
 * socket in m_sockets and m_places, and queues serve on the pool; serve runs one DataConnection,
 * then unregisters and closes the socket. close wakes and joins the acceptor, shuts down every
 * open socket and waits on m_allEnded until all serve calls have unregistered theirs.
 */
#include "DataServer.h"

#include "ContentStore.h"
#include "DataConnection.h"
#include "TransferAuthority.h"

#include <QDebug>
#include <QDeadlineTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Pause after accept() fails for lack of descriptors, so the loop does not
// spin while the listener stays readable.
constexpr int kAcceptBackoffMs = 100;

} // namespace

DataServer::DataServer(ContentStore &store, TransferAuthority &authority, const DataServerSettings &settings)
    : m_store(store), m_authority(authority), m_settings(settings), m_perAddress(settings.maxConnectionsPerAddress)
{
    // Every admitted connection has a thread at once, and threads are kept
    // for the next ones instead of being started per connection.
    m_workers.setMaxThreadCount(qMax(1, settings.maxConnections));
    // A negative expiry keeps idle pool threads alive instead of letting them time out.
    m_workers.setExpiryTimeout(-1);
}

DataServer::~DataServer()
{
    close();
}

bool DataServer::listen()
{
    // Calling it again while listening starts no second acceptor.
    if (m_listener >= 0)
        return true;
    sockaddr_storage address {};
    socklen_t addressLength = 0;
    const QHostAddress &host = m_settings.address;
    bool dualStack = false;
    // An IPv4 host, such as the default LocalHost, binds AF_INET. Any binds IPv6 with IPV6_V6ONLY
    // off, so one socket also takes IPv4 peers.
    if (host.protocol() == QAbstractSocket::IPv4Protocol || host == QHostAddress(QHostAddress::AnyIPv4)) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(m_settings.port);
        v4->sin_addr.s_addr = htonl(host.toIPv4Address());
        addressLength = sizeof *v4;
    } else if (host.protocol() == QAbstractSocket::IPv6Protocol || host == QHostAddress(QHostAddress::Any)) {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(m_settings.port);
        const Q_IPV6ADDR bytes = host.toIPv6Address();
        std::memcpy(&v6->sin6_addr, &bytes, sizeof bytes);
        dualStack = host == QHostAddress(QHostAddress::Any);
        addressLength = sizeof *v6;
    } else {
        m_error = QStringLiteral("unsupported listen address");
        return false;
    }

    const int listener = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const int on = 1;
    const int off = 0;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (dualStack)
        ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), addressLength) != 0
        || ::listen(listener, SOMAXCONN) != 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(listener);
        return false;
    }
    // Reads back the port the kernel chose when settings.port is 0.
    sockaddr_storage bound {};
    socklen_t boundLength = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &boundLength);
    m_port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&bound)->sin_port
                                              : reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port);

    m_wake = ::eventfd(0, EFD_CLOEXEC);
    // On failure m_listener stays -1, so close() and the destructor do nothing.
    if (m_wake < 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(listener);
        return false;
    }
    // Set before the acceptor starts, which polls it. m_closing is cleared so that a server
    // listening again after close() admits connections.
    m_listener = listener;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = false;
    }
    m_acceptor = std::thread(&DataServer::acceptLoop, this);
    qInfo() << "DataServer::listen" << host.toString() << m_port;
    return true;
}

void DataServer::close()
{
    if (m_listener < 0)
        return;
    const quint64 one = 1;
    // Makes the eventfd readable so acceptLoop returns. The join comes before the descriptors are
    // closed, so the acceptor never polls a closed or reused number.
    if (::write(m_wake, &one, sizeof one) != sizeof one)
        qWarning() << "DataServer::close" << "cannot wake the acceptor";
    m_acceptor.join();
    ::close(m_listener);
    ::close(m_wake);
    m_listener = -1;
    m_wake = -1;

    // The acceptor is joined, so admit runs no more. Shutting down each socket makes its thread's
    // blocked read or write fail, and serve then removes it and notifies.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_closing = true;
    for (const int socket : m_sockets)
        ::shutdown(socket, SHUT_RDWR);
    m_allEnded.wait(lock, [this] { return m_sockets.empty(); });
}

void DataServer::acceptLoop()
{
    m_store.removeStalePartials(m_settings.partialMaxAgeSeconds);
    QDeadlineTimer nextCleanup(m_settings.cleanupIntervalMs);
    for (;;) {
        struct pollfd entries[2] {};
        entries[0].fd = m_wake;
        entries[0].events = POLLIN;
        entries[1].fd = m_listener;
        entries[1].events = POLLIN;
        // Waits until the next cleanup at most, clamped at 0 so an expired timer polls without
        // blocking. With the default 3600000 ms interval, an idle port wakes once an hour.
        const int ready = ::poll(entries, 2, int(qMax<qint64>(0, nextCleanup.remainingTime())));
        if (ready < 0 && errno != EINTR) {
            qWarning() << "DataServer::acceptLoop" << std::strerror(errno);
            return;
        }
        // Any event on the wake descriptor ends the loop, before a pending connection is accepted.
        if (entries[0].revents != 0)
            return;
        if (nextCleanup.hasExpired()) {
            const int removed = m_store.removeStalePartials(m_settings.partialMaxAgeSeconds);
            if (removed > 0)
                qInfo() << "DataServer::acceptLoop" << "removed stale partial uploads" << removed;
            const int unnamed = m_authority.sweepUnreferenced(
                m_settings.unlistedGraceSeconds,
                [this](qint64 account, const QString &sha1) { return m_store.removeContent(account, sha1); });
            if (unnamed > 0)
                qInfo() << "DataServer::acceptLoop" << "removed contents no file names" << unnamed;
            nextCleanup.setRemainingTime(m_settings.cleanupIntervalMs);
        }
        // Timeouts, EINTR and cleanup-only wake-ups accept nothing.
        if (ready <= 0 || (entries[1].revents & POLLIN) == 0)
            continue;
        const int socket = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            // On these errors the pending connection stays queued and the listener stays readable,
            // so the loop pauses 100 ms. Other errors retry at once.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                ::poll(nullptr, 0, kAcceptBackoffMs);
            continue;
        }
        admit(socket);
    }
}

void DataServer::admit(int socket)
{
    sockaddr_storage address {};
    socklen_t addressLength = sizeof address;
    QHostAddress peer;
    // When getpeername fails, the peer stays a null QHostAddress.
    if (::getpeername(socket, reinterpret_cast<sockaddr *>(&address), &addressLength) == 0)
        peer.setAddress(reinterpret_cast<sockaddr *>(&address));
    AddressLimits::Ticket place = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted from m_sockets, which still includes displaced sockets until their threads end.
        if (m_closing || int(m_sockets.size()) >= m_settings.maxConnections) {
            ::close(socket);
            qInfo() << "DataServer::admit" << "connection refused, limit reached" << m_settings.maxConnections;
            return;
        }
        AddressLimits::Ticket displaced = 0;
        // The predicate names the held places that may be handed over: those whose socket is still
        // in m_places and for which AddressLimits::hasUnreadBytes is false.
        place = m_perAddress.admit(peer, &displaced, [this](AddressLimits::Ticket held) {
            const auto it = m_places.find(held);
            return it != m_places.end() && !AddressLimits::hasUnreadBytes(it->second);
        });
        if (!place) {
            ::close(socket);
            qInfo() << "DataServer::admit" << "connection refused, limit per address reached" << peer.toString();
            return;
        }
        // A zero displaced ticket finds nothing, since only non-zero places are stored.
        if (const auto it = m_places.find(displaced); it != m_places.end()) {
            // Its thread sees the end of the stream and closes it.
            ::shutdown(it->second, SHUT_RDWR);
            m_places.erase(it);
            qInfo() << "DataServer::admit" << "silent connection ended, its place taken by a newer one" << peer.toString();
        }
        // Registered before the job is queued, so close() can reach it and the limit counts it.
        m_sockets.insert(socket);
        m_places[place] = socket;
    }
    m_workers.start([this, socket, place] { serve(socket, place); });
}

void DataServer::serve(int socket, AddressLimits::Ticket place)
{
    // sendfile() has no MSG_NOSIGNAL: a peer gone mid-stream must end this
    // transfer, not the process.
    thread_local bool pipeBlocked = false;
    // Pool threads are never retired, so each blocks SIGPIPE once for its whole life.
    if (!pipeBlocked) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        pipeBlocked = true;
    }
    // Small answers, such as the 25-byte upload answer, leave at once instead of waiting for more
    // data.
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    DataConnection(socket, m_store, m_authority, m_settings, [this, place] { m_perAddress.spoke(place); }).run();
    // The socket leaves the set before it is closed, so close() never shuts
    // down a descriptor number that was already reused.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Done under the same mutex as admit, so admit never displaces a place whose socket is already
    // closed. Erasing a place already removed by displacement is harmless.
    m_perAddress.release(place);
    m_places.erase(place);
    m_sockets.erase(socket);
    ::close(socket);
    // Empty is the only state close() waits for.
    if (m_sockets.empty())
        m_allEnded.notify_all();
}
