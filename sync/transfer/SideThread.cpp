/*
 * Runs one job at a time on a single lazily made thread, with one mutex and condition variable
 * shared by start, wait, the destructor and the serving loop.
 */
#include "SideThread.h"

#include <utility>

SideThread::~SideThread()
{
    // No job was ever started, so there is no thread to end.
    if (!m_thread.joinable())
        return;
    {
        std::unique_lock<std::mutex> locker(m_lock);
        m_changed.wait(locker, [this] { return !m_job; });
        m_ending = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void SideThread::start(std::function<void()> job)
{
    {
        std::unique_lock<std::mutex> locker(m_lock);
        // Blocks while the previous job is still set.
        m_changed.wait(locker, [this] { return !m_job; });
        m_job = std::move(job);
        if (!m_thread.joinable())
            m_thread = std::thread([this] { serve(); });
    }
    m_changed.notify_all();
}

void SideThread::wait()
{
    std::unique_lock<std::mutex> locker(m_lock);
    m_changed.wait(locker, [this] { return !m_job; });
}

void SideThread::serve()
{
    std::unique_lock<std::mutex> locker(m_lock);
    for (;;) {
        m_changed.wait(locker, [this] { return m_job || m_ending; });
        // Ending only stops the loop when no job is pending, so a handed-over job still runs.
        if (!m_job)
            return;
        // The job runs unlocked, so start() and wait() can look at it meanwhile; m_job stays set until it is done.
        std::function<void()> job = m_job;
        locker.unlock();
        job();
        locker.lock();
        m_job = nullptr;
        m_changed.notify_all();
    }
}
