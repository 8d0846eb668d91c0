#pragma once

#include <functional>

#include <sys/types.h>

// Work done by another local user: a forked child of the test that becomes
// that user (the test must run as root) and ends with the work's result.
namespace OtherUser {

inline constexpr int kSwitchFailed = 100;

// Makes this process that user for good, with no supplementary groups left;
// false when any step was refused.
bool become(uid_t uid, gid_t gid);

// The work's exit status; kSwitchFailed when the child could not become
// the user, -1 when it did not end normally. The work may use only what is
// safe after fork in a threaded process (plain system calls).
int run(uid_t uid, gid_t gid, const std::function<int()> &work);

// The same while the test goes on: whileWaiting (a turn of the test's own
// event loop, say) is called until the child ends. -1 as well when it has not
// ended within waitMs; it is killed then.
int run(uid_t uid, gid_t gid, const std::function<int()> &work, const std::function<void()> &whileWaiting,
        int waitMs);

} // namespace OtherUser
