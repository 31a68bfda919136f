#pragma once

#include <optional>
#include <string_view>

namespace vorlune::inference::compute {

// An installed text job runs its generation (runner) or replays and checks a retained one
// (consumer); the command line names the mode.
enum class JobMode { Runner, Consumer };

constexpr std::string_view job_mode_word(JobMode mode) {
  switch (mode) {
    case JobMode::Runner: return "ravave-dozized-runner-v1";
    case JobMode::Consumer: return "ravave-dozized-consumer-v1";
  }
  return "";
}

// The mode a command word names, if it names one.
std::optional<JobMode> job_mode_from_word(std::string_view word);

// One Ravave Dozized text job in the given mode. Returns the process exit status.
int run_installed_text_worker(JobMode mode);

}  // namespace vorlune::inference::compute
