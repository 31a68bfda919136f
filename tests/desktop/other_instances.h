#pragma once
// The application refuses to start while another instance of the user runs, and other suites on the
// machine start theirs: the desktop tests wait for a moment without one before each start. What
// counts is the application's own rule, so another user's instance never holds a test up.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <vector>

#include "desktop/app/running_check.h"

namespace vorlune::desktop {

// Instances that would make the application refuse to start, leaving out those whose executable
// lies in `ours` (a test's own bundle or work folder, whose instances are the test's and not others').
inline std::vector<app::RunningInstance> otherDesktopInstanceList(const std::filesystem::path& ours) {
  auto instances = app::runningInstances(app::kBundleIdentifier, ::getpid());
  std::erase_if(instances,
                [&](const auto& instance) { return instance.executable.string().starts_with(ours.string()); });
  return instances;
}

inline std::size_t otherDesktopInstances(const std::filesystem::path& ours) {
  return otherDesktopInstanceList(ours).size();
}

}  // namespace vorlune::desktop
