/*
 * Keeps a fixed number of non-blocking loopback connections open to a port without ever sending on
 * them, on a thread started from the constructor, and counts opens and closes by the other side. A
 * slot whose socket closed is refilled on a later turn while the pacing cap allows it. The loop
 * ends on stop, on the destructor or once maxMs has passed, and then closes whatever is still
 * open. The atomics are declared before m_thread, so they exist when the thread starts.
 */
#include "SilentCrowd.h"

#include <QElapsedTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

int openSilent(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS is the normal answer to a non-blocking connect; a refused connection shows up
    // later through poll.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

SilentCrowd::SilentCrowd(quint16 port, int connections, int maxOpens, int maxMs)
    : m_thread(&SilentCrowd::run, this, port, connections, maxOpens, maxMs)
{
}

SilentCrowd::~SilentCrowd()
{
    stop();
}

void SilentCrowd::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void SilentCrowd::run(quint16 port, int connections, int maxOpens, int maxMs)
{
    QElapsedTimer clock;
    clock.start();
    std::vector<pollfd> peers(static_cast<size_t>(connections));
    for (pollfd &peer : peers)
        peer.fd = -1;
    while (!m_stop && clock.elapsed() < maxMs) {
        // Opens are paced, so the crowd costs the host a bounded share.
        const qint64 allowed = qMin<qint64>(maxOpens, (clock.elapsed() + 1) * kMaxOpensPerSecond / 1000 + connections);
        for (pollfd &peer : peers) {
            if (peer.fd < 0 && m_opens < allowed) {
                peer.fd = openSilent(port);
                peer.events = POLLIN;
                if (peer.fd >= 0)
                    ++m_opens;
            }
        }
        // poll ignores slots with fd -1, so a failed open costs nothing until it is retried.
        if (::poll(peers.data(), peers.size(), 5) <= 0)
            continue;
        for (pollfd &peer : peers) {
            if (peer.fd < 0 || peer.revents == 0)
                continue;
            // Any sign from the other side is its close: these peers are never answered.
            char byte = 0;
            if ((peer.revents & (POLLERR | POLLHUP)) != 0 || ::recv(peer.fd, &byte, 1, MSG_DONTWAIT) <= 0) {
                ::close(peer.fd);
                peer.fd = -1;
                ++m_closedByPeer;
            }
            peer.revents = 0;
        }
    }
    for (const pollfd &peer : peers) {
        if (peer.fd >= 0)
            ::close(peer.fd);
    }
}
