#pragma once
// Tests that run as root act as another, unprivileged user in a forked child.
#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

namespace vorlune::testing {

// Makes this forked child `user` for good: no supplementary groups, then the group, then the user,
// so that nothing of root's is kept. False when a step is refused (the test does not run as root).
inline bool becomeUser(uid_t user) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 && ::setresuid(user, user, user) == 0;
}

}  // namespace vorlune::testing
