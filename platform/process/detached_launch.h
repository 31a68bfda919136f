#pragma once
// `open -n` on this platform: the program runs in a session of its own, as nobody's child (a
// grandchild whose parent has already exited), so it outlives the caller and is never waited for.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/descriptor_io.h"
#include "platform/process/launcher.h"

namespace vorlune::platform {

// Starts `spec.program` with exactly `spec.arguments` and `spec.environment`, standard streams on
// the null device, in a new session, working directory "/" unless given. Succeeds once the program
// has been executed; an exec failure is reported with its errno.
SystemStatus launchDetached(const LaunchSpec& spec);

// The environment of a program started into the user's session, and nothing secret: a fixed PATH,
// then each session variable that `lookup` finds: display (and the path of its authority file), bus,
// runtime folder, home, language, and the folders that place per-user state (without them a
// relaunched application would look for its state elsewhere).
std::vector<std::string> sessionEnvironment(const std::function<std::optional<std::string>(const char*)>& lookup);

}  // namespace vorlune::platform
