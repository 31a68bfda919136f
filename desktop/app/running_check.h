#pragma once
// The running-application check: another process of this user running the main executable of a
// bundle with our bundle identifier. The instance lock stays the real guard; this check only
// answers early. The desktop tests wait on the same rule before they start an instance.
#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <vector>

namespace vorlune::desktop::app {

inline constexpr std::string_view kBundleIdentifier = "app.vorlune.local";

struct RunningInstance {
  pid_t pid = 0;
  std::filesystem::path executable;
};

// Every process but `ownPid` that would make the application refuse to start: of this real user,
// not a zombie, running the CFBundleExecutable of a bundle whose identifier is `bundleIdentifier`.
std::vector<RunningInstance> runningInstances(std::string_view bundleIdentifier, pid_t ownPid);

bool anotherInstanceRuns(std::string_view bundleIdentifier, pid_t ownPid);

}  // namespace vorlune::desktop::app
