/*
 * Relays TCP between loopback clients and the service port on one background thread, which
 * re-reads the mode on every turn of about 20 ms. Outside CloseAtOnce each accepted client gets
 * its own blocking connection to the service, kept as a Pair. In Pass the pairs are polled and
 * bytes are copied both ways. In Stall the pairs stay open but are never read, and in CloseAtOnce
 * every pair and every new client is closed. The destructor raises m_stop and joins the thread
 * started by start.
 */
#include "ServiceGate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace {

// How long the gate sleeps or waits for bytes before it looks at its mode again.
constexpr int kTurnMs = 20;
// Largest read per side per turn; whatever is still pending is read on a later turn.
constexpr size_t kChunk = 64 * 1024;

int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const char *data, ssize_t length)
{
    while (length > 0) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE,
        // which would end the test process.
        const ssize_t n = ::send(fd, data, size_t(length), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        length -= n;
    }
    return true;
}

struct Pair
{
    int client;
    int service;
};

void closePair(const Pair &pair)
{
    ::close(pair.client);
    ::close(pair.service);
}

} // namespace

ServiceGate::ServiceGate(quint16 servicePort, Mode mode)
    : m_servicePort(servicePort)
    , m_mode(mode)
{
}

ServiceGate::~ServiceGate()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

bool ServiceGate::start()
{
    if (!m_listener.listen())
        return false;
    m_thread = std::thread([this] { run(); });
    return true;
}

void ServiceGate::run()
{
    std::vector<Pair> pairs;
    std::vector<char> buffer(kChunk);
    while (!m_stop) {
        // Read once so that a setMode from the test thread cannot change the mode halfway through
        // a turn.
        const Mode mode = m_mode;
        if (mode == Mode::CloseAtOnce) {
            for (const Pair &pair : pairs)
                closePair(pair);
            pairs.clear();
        }
        // Takes every pending connection this turn, stopping at the first negative return; each
        // one counts in m_accepted, even those closed at once.
        for (int client; (client = m_listener.accept(0)) >= 0;) {
            ++m_accepted;
            const int service = mode == Mode::CloseAtOnce ? -1 : connectTo(m_servicePort);
            if (service < 0)
                ::close(client);
            else
                pairs.push_back({client, service});
        }
        // Stall lands here too: its connections stay open but unread, so bytes wait in kernel
        // buffers until Pass returns.
        if (mode != Mode::Pass || pairs.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kTurnMs));
            continue;
        }
        std::vector<pollfd> watched;
        for (const Pair &pair : pairs) {
            watched.push_back({pair.client, POLLIN, 0});
            watched.push_back({pair.service, POLLIN, 0});
        }
        if (::poll(watched.data(), nfds_t(watched.size()), kTurnMs) <= 0)
            continue;
        std::vector<Pair> open;
        for (size_t i = 0; i < pairs.size(); ++i) {
            bool alive = true;
            for (int side = 0; side < 2 && alive; ++side) {
                // watched holds the client and then the service for each pair, so pair i's sides
                // are at 2*i and 2*i+1.
                const pollfd &from = watched[2 * i + size_t(side)];
                if (from.revents == 0)
                    continue;
                const int to = side == 0 ? pairs[i].service : pairs[i].client;
                const ssize_t n = ::recv(from.fd, buffer.data(), buffer.size(), 0);
                // A zero read (orderly close), a read error or a failed send closes both sides of
                // the pair, and the pair's other side is not looked at this turn.
                alive = n > 0 && sendAll(to, buffer.data(), n);
            }
            if (alive)
                open.push_back(pairs[i]);
            else
                closePair(pairs[i]);
        }
        pairs.swap(open);
    }
    for (const Pair &pair : pairs)
        closePair(pair);
}
