/*
 * Runs a function in a forked child that first turns into another user and group, and hands its
 * exit status back to the parent. start forks and switches the identity, and collect reaps the
 * child with waitpid, retrying on EINTR. The first run blocks until the child ends. The second
 * polls with WNOHANG, calls back between polls and kills the child once the deadline passes.
 */
#include "OtherUser.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace OtherUser {

namespace {

pid_t start(uid_t uid, gid_t gid, const std::function<int()> &work)
{
    // Buffered output would otherwise be written twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child leaves with _exit, so it never returns into the parent's code and runs no
        // atexit handlers; a failed switch is reported as kSwitchFailed.
        if (!become(uid, gid))
            ::_exit(kSwitchFailed);
        ::_exit(work());
    }
    return pid;
}

// The child's exit status once it has ended, or -1; 0 from waitpid (with
// WNOHANG) when it is still running.
pid_t collect(pid_t pid, int options, int *result)
{
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, options)) < 0 && errno == EINTR) {
    }
    *result = ended == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ended;
}

} // namespace

bool become(uid_t uid, gid_t gid)
{
    // The order matters: groups and gid are dropped while still root, since after setuid the
    // process may no longer change them.
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

int run(uid_t uid, gid_t gid, const std::function<int()> &work)
{
    const pid_t pid = start(uid, gid, work);
    if (pid < 0)
        return -1;
    int result = -1;
    collect(pid, 0, &result);
    return result;
}

int run(uid_t uid, gid_t gid, const std::function<int()> &work, const std::function<void()> &whileWaiting,
        int waitMs)
{
    const pid_t pid = start(uid, gid, work);
    if (pid < 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    int result = -1;
    // WNOHANG returns 0 while the child runs, so whileWaiting is called on each pass; a waitpid
    // error also leaves the loop, with result -1.
    while (collect(pid, WNOHANG, &result) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // The blocking wait after SIGKILL reaps the child so it does not linger as a zombie.
            collect(pid, 0, &result);
            return -1;
        }
        whileWaiting();
    }
    return result;
}

} // namespace OtherUser
