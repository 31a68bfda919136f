#pragma once
// The application refuses to start while another instance of the user runs, and other suites on the
// machine start theirs: the desktop tests wait for a moment without one before each start. What
// counts is the application's own rule, so another user's instance never holds a test up.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>

#include "desktop/app/running_check.h"

namespace vorlune::desktop {

// Instances that would make the application refuse to start, leaving out those whose executable
// lies in `ours` (a test's own bundle or work folder, whose instances are the test's and not others').
inline std::size_t otherDesktopInstances(const std::filesystem::path& ours) {
  const auto instances = app::runningInstances(app::kBundleIdentifier, ::getpid());
  return static_cast<std::size_t>(std::count_if(instances.begin(), instances.end(), [&](const auto& instance) {
    return !instance.executable.string().starts_with(ours.string());
  }));
}

}  // namespace vorlune::desktop
