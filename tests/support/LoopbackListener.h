#pragma once

#include <QtGlobal>

// A listening TCP socket on 127.0.0.1 at a port the system picks, for the
// stand-in servers of the tests; accepting waits a bounded time so a
// server thread can look at its stop flag between waits.
class LoopbackListener
{
public:
    LoopbackListener() = default;
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener &) = delete;
    LoopbackListener &operator=(const LoopbackListener &) = delete;

    bool listen();
    quint16 port() const { return m_port; }
    // A new connection's descriptor, or -1 when none came within the time.
    int accept(int timeoutMs);

private:
    int m_socket = -1;
    quint16 m_port = 0;
};
