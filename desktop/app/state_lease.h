#pragma once
// The state lease: an exclusive flock on "desktop-instance.lock" in the state directory, held for
// the whole run (the system releases it if the process dies). The file's content is never used.
#include "common/result.h"
#include "desktop/host_error.h"
#include "platform/files/directory.h"
#include "platform/files/unique_fd.h"

namespace vorlune::desktop::app {

inline constexpr const char* kInstanceLockFile = "desktop-instance.lock";

// Opens (creating, 0600, never through a link) and locks the file without waiting. A file that
// cannot be opened (a symbolic link among others) is HostError serviceLaunch; one of another owner,
// with more than one link, not regular, whose mode cannot be set, or locked already: alreadyRunning.
Result<platform::UniqueFd, HostError> acquireStateLease(const platform::Directory& stateDirectory);

// Unlocks and closes the lease; does nothing when none is held.
void releaseStateLease(platform::UniqueFd& lease);

}  // namespace vorlune::desktop::app
