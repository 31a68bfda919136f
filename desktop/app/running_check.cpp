/*
 * Scans /proc for processes that count as another instance of this application. Each numeric entry
 * other than ownPid is pinned and then checked in turn: same real user, not a zombie, and an
 * executable inside a bundle with the given identifier whose name matches that bundle's
 * CFBundleExecutable.
 */
#include "desktop/app/running_check.h"

#include <unistd.h>

#include <charconv>
#include <optional>

#include "platform/bundle/bundle.h"
#include "platform/process/pinned_process.h"

namespace vorlune::desktop::app {
namespace {

// The executable `pid` runs when it counts as an instance.
std::optional<std::filesystem::path> instanceExecutable(pid_t pid, std::string_view bundleIdentifier) {
  auto process = platform::PinnedProcess::pin(pid);
  // A process that cannot be pinned, or whose record cannot be read below, is skipped rather than
  // counted.
  if (!process) return std::nullopt;
  auto record = process->record();
  if (!record || record->realUid != ::getuid() || record->state == 'Z') return std::nullopt;
  auto executable = process->executablePath();
  if (!executable) return std::nullopt;
  auto bundle = platform::Bundle::containing(*executable);
  if (!bundle || bundle->identifier() != bundleIdentifier) return std::nullopt;
  const std::filesystem::path path(*executable);
  // Only the bundle's main executable counts, so a helper binary inside the same bundle does not
  // make an instance.
  if (bundle->infoString("CFBundleExecutable") != path.filename().string()) return std::nullopt;
  return path;
}

}  // namespace

std::vector<RunningInstance> runningInstances(std::string_view bundleIdentifier, pid_t ownPid) {
  std::vector<RunningInstance> found;
  std::error_code error;
  // If /proc cannot be opened, error is set and the loop runs zero times, so the answer is no
  // instances.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    auto [end, failure] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // from_chars must consume the whole name, so entries such as "self" or "12x" are skipped.
    if (failure != std::errc() || end != name.data() + name.size() || pid == ownPid) continue;
    if (auto executable = instanceExecutable(pid, bundleIdentifier)) found.push_back({pid, std::move(*executable)});
  }
  return found;
}

bool anotherInstanceRuns(std::string_view bundleIdentifier, pid_t ownPid) {
  return !runningInstances(bundleIdentifier, ownPid).empty();
}

}  // namespace vorlune::desktop::app
