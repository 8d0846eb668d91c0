/*
 * Guards one packet queue with a mutex and a condition variable: post appends and wakes one
 * waiter, wait takes packets oldest first with or without a time limit, and close empties the
 * queue and wakes every waiter.
 */
#include "CompletionPort.h"

#include <chrono>

void CompletionPort::post(const Packet &packet)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return;
        m_packets.push_back(packet);
    }
    m_ready.notify_one();
}

CompletionPort::WaitResult CompletionPort::wait(Packet *packet, DWORD milliseconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto ready = [this] { return m_closed || !m_packets.empty(); };
    if (milliseconds == INFINITE)
        m_ready.wait(lock, ready);
    else if (!m_ready.wait_for(lock, std::chrono::milliseconds(milliseconds), ready))
        return WaitResult::TimedOut;
    // Closed is checked before the queue, so a waiter woken by close never reads from the cleared
    // deque.
    if (m_closed)
        return WaitResult::Closed;
    *packet = m_packets.front();
    m_packets.pop_front();
    return WaitResult::Packet;
}

void CompletionPort::close()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_packets.clear();
    }
    m_ready.notify_all();
}
