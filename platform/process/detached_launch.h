#pragma once
// `open -n` on this platform: the program runs in a session of its own, as nobody's child (a
// grandchild whose parent has already exited), so it outlives the caller and is never waited for.
#include "platform/files/descriptor_io.h"
#include "platform/process/launcher.h"

namespace vorlune::platform {

// Starts `spec.program` with exactly `spec.arguments` and `spec.environment`, standard streams on
// the null device, in a new session, working directory "/" unless given. Succeeds once the program
// has been executed; an exec failure is reported with its errno.
SystemStatus launchDetached(const LaunchSpec& spec);

}  // namespace vorlune::platform
