// Prints the pid of every process that would make the application refuse to start, one per line,
// leaving out the pid given as the only argument: the demo waits on the application's own rule.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "desktop/app/running_check.h"

namespace {

bool parsePid(std::string_view text, pid_t& pid) {
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return failure == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  pid_t leftOut = ::getpid();
  if (argc > 2 || (argc == 2 && !parsePid(argv[1], leftOut))) {
    std::fputs("usage: vorlune-running-instances [PID]\n", stderr);
    return 2;
  }
  using vorlune::desktop::app::runningInstances;
  for (const auto& instance : runningInstances(vorlune::desktop::app::kBundleIdentifier, leftOut)) {
    std::printf("%d\n", static_cast<int>(instance.pid));
  }
  return 0;
}
