#pragma once
// The running-application check: another process of this user running the main executable of a
// bundle with our bundle identifier. The instance lock stays the real guard; this check only
// answers early.
#include <sys/types.h>

#include <string_view>

namespace vorlune::desktop::app {

inline constexpr std::string_view kBundleIdentifier = "app.vorlune.local";

bool anotherInstanceRuns(std::string_view bundleIdentifier, pid_t ownPid);

}  // namespace vorlune::desktop::app
