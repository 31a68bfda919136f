#pragma once
// The application refuses to start while another instance of the user runs, and other suites on the
// machine start theirs: the desktop tests wait for a moment without one before each start.
#include <cstddef>
#include <filesystem>
#include <system_error>

namespace vorlune::desktop {

// Running VorluneLocal processes whose executable lies outside `ours` (a test's own bundle or work
// folder, whose instances are the test's and not others').
inline std::size_t otherDesktopInstances(const std::filesystem::path& ours) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto executable = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (!error && executable.filename() == "VorluneLocal" && !executable.string().starts_with(ours.string())) ++count;
  }
  return count;
}

}  // namespace vorlune::desktop
