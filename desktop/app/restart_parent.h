#pragma once
// "--restart-parent-pid PID": a restarted instance waits for the instance that started it to exit
// before it takes the instance lock.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "desktop/host_error.h"

namespace vorlune::desktop::app {

inline constexpr const char* kRestartParentOption = "--restart-parent-pid";
// The predecessor's quit can take about 75 s (service shutdown request, 70 s for its exit, SIGTERM,
// the swarm release), so a shorter wait would give up on a restart that is going well.
inline constexpr std::chrono::seconds kPredecessorWait{80};

// The predecessor named by the arguments (argv[0] excluded), none when the option is absent.
// The option must be followed by exactly one argument: a decimal 32-bit integer (optional sign),
// greater than 1 and not `ownPid`. Anything else is HostError alreadyRunning.
Result<std::optional<pid_t>, HostError> restartParent(const std::vector<std::string>& arguments, pid_t ownPid);

// Polls the predecessor with signal 0 every 50 ms until it is gone (ESRCH). Still alive after
// `limit`, or any other error (another user's process): HostError alreadyRunning.
Result<void, HostError> waitForPredecessor(pid_t pid, std::chrono::milliseconds limit = kPredecessorWait);

}  // namespace vorlune::desktop::app
