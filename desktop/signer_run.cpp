/*
 * Runs a child to completion for its standard output under one deadline. collectOutput first
 * drains the pipe with readUntilEnd, then closes it. endedBy then polls the child's status until
 * that same deadline. A failure in either stage kills the child and reaps it.
 */
#include "desktop/signer_run.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <thread>

namespace vorlune::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// Truncates to whole milliseconds, so 1.9 ms gives 1. A passed deadline gives 0, so poll returns
// at once.
int millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads until end of file; false on a read error, on output past `limit` or at the deadline.
bool readUntilEnd(int fd, std::string& output, std::size_t limit, Clock::time_point deadline) {
  std::array<char, 4096> buffer{};
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, millisecondsLeft(deadline));
    if (polled < 0 && errno == EINTR) continue;
    // A poll timeout (0) or an error ends the read as a failure.
    if (polled <= 0) return false;
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    output.append(buffer.data(), static_cast<std::size_t>(got));
    // Checked after appending, so up to limit + 4096 bytes are held before refusing; exactly
    // `limit` bytes pass.
    if (output.size() > limit) return false;
  }
}

// The child's status once it has ended, waiting at most until the deadline.
std::optional<platform::ExitStatus> endedBy(platform::Child& child, Clock::time_point deadline) {
  for (;;) {
    auto status = child.poll();
    // A failed poll gives none, and the caller then kills the child.
    if (!status) return std::nullopt;
    if (*status) return **status;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

std::optional<std::string> collectOutput(platform::Child& child, std::size_t limit,
                                         std::chrono::milliseconds timeLimit) {
  const Clock::time_point deadline = Clock::now() + timeLimit;
  std::string output;
  const bool read = readUntilEnd(child.output().get(), output, limit, deadline);
  // Closing the read end before waiting means a child that keeps writing gets an error on the
  // closed pipe instead of blocking while the parent waits for it.
  child.output().reset();
  // Waiting is skipped when reading already failed.
  const auto status = read ? endedBy(child, deadline) : std::nullopt;
  if (!status) {
    (void)child.signal(SIGKILL);
    (void)child.wait();
    return std::nullopt;
  }
  // A signalled or non-zero exit discards the output.
  if (!status->exited || status->code != 0) return std::nullopt;
  return output;
}

}  // namespace vorlune::desktop
