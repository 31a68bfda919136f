#pragma once
// Reading a child's standard output while it runs, with a cap and a time limit.
#include <chrono>
#include <optional>
#include <string>

#include "platform/process/launcher.h"

namespace vorlune::desktop {

// Everything the child writes to its piped standard output, collected until it ends. None when it
// writes more than `limit` bytes, has not ended within `timeLimit`, or ends other than with status 0;
// a child still running then is killed and waited for.
std::optional<std::string> collectOutput(platform::Child& child, std::size_t limit,
                                         std::chrono::milliseconds timeLimit);

}  // namespace vorlune::desktop
