#pragma once

#include "LoopbackListener.h"

#include <QtGlobal>

#include <atomic>
#include <thread>

// A stand-in on loopback in front of a service's port, switched by the
// test between passing everything on, stalling as a stopped service does
// (connections are taken and then not a byte moves either way, neither on
// them nor on those already open, until it passes again) and closing
// every connection at once, as a service at its limit does. It counts the
// connections it took. One thread of its own moves the bytes, so it goes
// on while the thread under test is busy or blocked.
class ServiceGate
{
public:
    enum class Mode { Pass, Stall, CloseAtOnce };

    explicit ServiceGate(quint16 servicePort, Mode mode = Mode::Pass);
    ~ServiceGate();
    ServiceGate(const ServiceGate &) = delete;
    ServiceGate &operator=(const ServiceGate &) = delete;

    // Listens on 127.0.0.1 at a port the system picks.
    bool start();
    quint16 port() const { return m_listener.port(); }
    // Closing at once also closes every connection already open.
    void setMode(Mode mode) { m_mode = mode; }
    int accepted() const { return m_accepted; }

private:
    void run();

    quint16 m_servicePort;
    LoopbackListener m_listener;
    std::atomic<Mode> m_mode;
    std::atomic<int> m_accepted{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
