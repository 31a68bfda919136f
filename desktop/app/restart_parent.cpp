/*
 * Reads the restart option from the arguments and waits for the named predecessor to exit.
 * restartParent checks the option and its pid, and waitForPredecessor then polls that pid until it
 * is gone or the limit passes. Every refusal in either step is reported as alreadyRunning.
 */
#include "desktop/app/restart_parent.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <thread>

namespace vorlune::desktop::app {
namespace {

HostError alreadyRunning() { return HostError::of(HostError::Kind::alreadyRunning); }

// A non-empty decimal 32-bit signed integer with an optional leading sign and nothing else.
std::optional<std::int32_t> parseInt32(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // Accumulating in 64 bits and stopping just past 2147483648, the magnitude of the most
    // negative 32-bit value, lets "-2147483648" through here while a longer digit run stops at
    // once.
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  // Only a positive value can still be too large here: "2147483648" is refused, while
  // "-2147483648" is kept.
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

Result<std::optional<pid_t>, HostError> restartParent(const std::vector<std::string>& arguments, pid_t ownPid) {
  auto option = std::find(arguments.begin(), arguments.end(), kRestartParentOption);
  if (option == arguments.end()) return std::optional<pid_t>();
  // The option must be the second-to-last argument, so a bare trailing option or a trailing extra
  // argument is refused rather than ignored.
  if (arguments.end() - option != 2) return alreadyRunning();
  auto pid = parseInt32(*(option + 1));
  // Values of 1 or less, which kill would treat as init or as process groups, are refused, and so
  // is our own pid.
  if (!pid || *pid <= 1 || *pid == ownPid) return alreadyRunning();
  return std::optional<pid_t>(*pid);
}

Result<void, HostError> waitForPredecessor(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Signal 0 sends nothing and only checks that the process exists and can be signalled.
  while (::kill(pid, 0) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return alreadyRunning();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // errno still comes from the failed kill: ESRCH means the process is gone, while any other
  // error, such as EPERM, means something still holds that pid.
  if (errno == ESRCH) return {};
  return alreadyRunning();
}

}  // namespace vorlune::desktop::app
