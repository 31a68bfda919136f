/*
 * Takes and returns the state lease, a non-blocking exclusive flock on the instance lock file.
 */
#include "desktop/app/state_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlune::desktop::app {

Result<platform::UniqueFd, HostError> acquireStateLease(const platform::Directory& stateDirectory) {
  auto opened = stateDirectory.openFile(kInstanceLockFile, O_RDWR | O_CREAT, 0600);
  if (!opened) return HostError::of(HostError::Kind::serviceLaunch);
  platform::UniqueFd lease = std::move(*opened);
  struct stat status {};
  // The && chain stops at the first failed check, so the mode is reset and the lock tried only on
  // a regular file of ours with a single link. A second instance fails at the flock.
  const bool usable = ::fstat(lease.get(), &status) == 0 && status.st_uid == ::geteuid() && status.st_nlink == 1 &&
                      S_ISREG(status.st_mode) && ::fchmod(lease.get(), 0600) == 0 &&
                      ::flock(lease.get(), LOCK_EX | LOCK_NB) == 0;
  if (!usable) return HostError::of(HostError::Kind::alreadyRunning);
  return lease;
}

void releaseStateLease(platform::UniqueFd& lease) {
  // A lease that is empty or already released is left alone, so calling this twice does nothing
  // more.
  if (!lease.valid()) return;
  ::flock(lease.get(), LOCK_UN);
  lease.reset();
}

}  // namespace vorlune::desktop::app
