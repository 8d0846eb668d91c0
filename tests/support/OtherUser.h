#pragma once

#include <functional>

#include <sys/types.h>

// Work done by another local user: a forked child of the test that becomes
// that user (the test must run as root) and ends with the work's result.
namespace OtherUser {

inline constexpr int kSwitchFailed = 100;

// The work's exit status; kSwitchFailed when the child could not become
// the user, -1 when it did not end normally. The work may use only what is
// safe after fork in a threaded process (plain system calls).
int run(uid_t uid, gid_t gid, const std::function<int()> &work);

} // namespace OtherUser
