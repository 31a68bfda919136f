#pragma once
// Waiting for the desktop application to exit before its bundle is replaced. Its quit may take
// about 75 s (it waits for the programs it supervises), so the wait lasts 90 s. A zombie has exited
// once all its threads have: until then it still holds its descriptors (its instance lock too).
#include <sys/types.h>

#include <chrono>
#include <functional>

#include "platform/queue/clock.h"
#include "updater/update_error.h"

namespace vorlune::updater {

inline constexpr std::chrono::seconds kParentWait{90};
inline constexpr std::chrono::milliseconds kParentProbeInterval{100};

// True while the process runs: a signal-0 probe succeeds and some thread of it has not exited (a
// zombie main thread beside a live thread still runs; a zombie not yet reaped does not). A probe
// that fails for any reason (gone, or another user's process under a reused id) counts as exited.
bool processRunning(pid_t pid);

UpdateStatus waitForExit(pid_t pid, const platform::Clock& clock, const std::function<void(platform::Duration)>& sleep);

}  // namespace vorlune::updater
