#include "LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

LoopbackListener::~LoopbackListener()
{
    if (m_socket >= 0)
        ::close(m_socket);
}

bool LoopbackListener::listen()
{
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed port in the address lets bind pick a free one; getsockname then fills the same
    // struct with the chosen port, which ntohs turns into host order.
    socklen_t length = sizeof address;
    if (::bind(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(m_socket, 16) != 0
        || ::getsockname(m_socket, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return false;
    m_port = ntohs(address.sin_port);
    return true;
}

int LoopbackListener::accept(int timeoutMs)
{
    pollfd ready{m_socket, POLLIN, 0};
    // Both a timeout (0) and a poll failure (negative) return -1 without accepting anything.
    if (::poll(&ready, 1, timeoutMs) <= 0)
        return -1;
    return ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
}
