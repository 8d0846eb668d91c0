#pragma once

#include "DirectoryChangeNotification.h"
#include "HandleTable.h"

#include <condition_variable>
#include <deque>
#include <mutex>

// The queue behind an I/O completion port handle: packets posted by bound
// handles or by PostQueuedCompletionStatus, taken in order by waiters.
class CompletionPort : public HandleObject
{
public:
    struct Packet {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED *overlapped = nullptr;
        DWORD error = ERROR_SUCCESS; // of the operation the packet completes
    };

    enum class WaitResult { Packet, TimedOut, Closed };

    // Packets posted after close() are dropped, as nobody can take them.
    void post(const Packet &packet);
    WaitResult wait(Packet *packet, DWORD milliseconds);
    void close() override;

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Packet> m_packets;
    bool m_closed = false;
};
