#pragma once

#include <QtGlobal>

#include <atomic>
#include <thread>

// Silent peers on a loopback port, from 127.0.0.1: a set number of
// connections that never send a byte, each reopened as soon as the other
// side closes it, in a thread of its own. Bounded in opens, pace and time.
class SilentCrowd
{
public:
    static constexpr int kMaxOpensPerSecond = 3000;

    SilentCrowd(quint16 port, int connections, int maxOpens, int maxMs);
    ~SilentCrowd();
    SilentCrowd(const SilentCrowd &) = delete;
    SilentCrowd &operator=(const SilentCrowd &) = delete;

    void stop();
    // Connections opened so far, the first round included.
    int opens() const { return m_opens.load(); }
    // Connections the other side closed so far.
    int closedByPeer() const { return m_closedByPeer.load(); }

private:
    void run(quint16 port, int connections, int maxOpens, int maxMs);

    std::atomic<bool> m_stop{false};
    std::atomic<int> m_opens{0};
    std::atomic<int> m_closedByPeer{0};
    std::thread m_thread;
};
