#include "desktop/app/running_check.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "platform/bundle/bundle.h"
#include "platform/process/pinned_process.h"

namespace vorlune::desktop::app {
namespace {

bool runsBundle(pid_t pid, std::string_view bundleIdentifier) {
  auto process = platform::PinnedProcess::pin(pid);
  if (!process) return false;
  auto record = process->record();
  if (!record || record->realUid != ::getuid() || record->state == 'Z') return false;
  auto executable = process->executablePath();
  if (!executable) return false;
  auto bundle = platform::Bundle::containing(*executable);
  if (!bundle || bundle->identifier() != bundleIdentifier) return false;
  return bundle->infoString("CFBundleExecutable") == std::filesystem::path(*executable).filename().string();
}

}  // namespace

bool anotherInstanceRuns(std::string_view bundleIdentifier, pid_t ownPid) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    auto [end, failure] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (failure != std::errc() || end != name.data() + name.size() || pid == ownPid) continue;
    if (runsBundle(pid, bundleIdentifier)) return true;
  }
  return false;
}

}  // namespace vorlune::desktop::app
