#include "updater/parent_wait.h"

#include <signal.h>

#include "platform/process/pinned_process.h"

namespace vorlune::updater {

bool processRunning(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const auto pinned = platform::PinnedProcess::pin(pid);
  if (!pinned) return false;
  const auto record = pinned->record();
  return record && record->state != 'Z';
}

UpdateStatus waitForExit(pid_t pid, const platform::Clock& clock,
                         const std::function<void(platform::Duration)>& sleep) {
  const platform::TimePoint deadline = clock.now() + kParentWait;
  while (processRunning(pid) && clock.now() < deadline) sleep(kParentProbeInterval);
  if (processRunning(pid)) return Failure{updateError(UpdateErrorKind::parentDidNotExit)};
  return {};
}

}  // namespace vorlune::updater
