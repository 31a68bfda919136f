/*
 * Polls the parent at kParentProbeInterval until it stops running or kParentWait passes by the
 * injected clock. A last probe after the loop decides the result, so a parent that exits right at
 * the deadline still counts as exited.
 */
#include "updater/parent_wait.h"

#include <signal.h>

#include "platform/process/pinned_process.h"

namespace vorlune::updater {

bool processRunning(pid_t pid) { return ::kill(pid, 0) == 0 && platform::anyThreadRuns(pid); }

UpdateStatus waitForExit(pid_t pid, const platform::Clock& clock,
                         const std::function<void(platform::Duration)>& sleep) {
  const platform::TimePoint deadline = clock.now() + kParentWait;
  while (processRunning(pid) && clock.now() < deadline) sleep(kParentProbeInterval);
  if (processRunning(pid)) return Failure{updateError(UpdateErrorKind::parentDidNotExit)};
  return {};
}

}  // namespace vorlune::updater
