#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// A thread beside the caller's that runs one job at a time. It is made at
// the first job and kept for the next ones: a thread made for each job is
// often not scheduled until its maker blocks, which would undo the overlap.
class SideThread
{
public:
    SideThread() = default;
    // Waits for the job in hand, then ends the thread.
    ~SideThread();
    SideThread(const SideThread &) = delete;
    SideThread &operator=(const SideThread &) = delete;

    // Hands the job over once the one before it is done, and returns without waiting for it.
    void start(std::function<void()> job);
    // Returns once the job handed over last is done.
    void wait();

private:
    void serve();

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::function<void()> m_job;
    bool m_ending = false;
    std::thread m_thread;
};
