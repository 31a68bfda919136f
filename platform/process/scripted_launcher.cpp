/*
 * Plays scripted children in place of real processes. launch records each spec and takes the next
 * queued Script in order. A ScriptedChild serves the script's output and error from in-memory
 * files. When it ends, it appends whatever was written to its input to the launcher's inputs_.
 * wait and poll end it with the script's status at once, unless the script runs until signalled.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/process/launcher.h"

namespace vorlune::platform {
namespace {

// An in-memory file holding `text`, positioned at its start.
SystemResult<UniqueFd> memoryFile(const std::string& text) {
  UniqueFd fd(::memfd_create("vorlune-scripted-child", MFD_CLOEXEC));
  if (!fd.valid()) return lastSystemError("memfd_create");
  VORLUNE_TRY(writeAll(fd.get(), text));
  // Rewound so that a reader of output or error starts at the script text, not after it.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return lastSystemError("lseek");
  return fd;
}

}  // namespace

class ScriptedChild final : public Child {
 public:
  ScriptedChild(ScriptedLauncher& owner, pid_t pid, ScriptedLauncher::Script script)
      : owner_(owner), pid_(pid), script_(std::move(script)) {}

  SystemStatus open(const LaunchSpec& spec) {
    for (int target = 0; target < 3; ++target) {
      if (spec.streams[target].kind != StreamSetup::Kind::pipe) continue;
      const std::string& text = target == 1 ? script_.output : target == 2 ? script_.error : std::string();
      VORLUNE_ASSIGN_OR_RETURN(ends_[target], memoryFile(text));
    }
    // The duplicate shares the input file and its offset, so end can still read what was written
    // after the caller closes or replaces input().
    if (ends_[0].valid()) inputCopy_.reset(::fcntl(ends_[0].get(), F_DUPFD_CLOEXEC, 0));
    return {};
  }

  pid_t pid() const override { return pid_; }
  UniqueFd& input() override { return ends_[0]; }
  UniqueFd& output() override { return ends_[1]; }
  UniqueFd& error() override { return ends_[2]; }

  SystemResult<ExitStatus> wait() override {
    if (!ended_) {
      if (script_.runsUntilSignalled) return SystemError{EDEADLK, "waitid"};  // it would never end
      end(script_.status);
    }
    return *ended_;
  }

  SystemResult<std::optional<ExitStatus>> poll() override {
    if (!ended_ && !script_.runsUntilSignalled) end(script_.status);
    return ended_;
  }

  SystemStatus signal(int signal) override {
    if (ended_) return SystemError{ESRCH, "pidfd_send_signal"};
    // Signal 0 only probes and leaves the child running.
    if (signal != 0) end(ExitStatus{false, -1, signal, 0});
    return {};
  }

 private:
  void end(ExitStatus status) {
    ended_ = status;
    std::string input;
    if (inputCopy_.valid()) {
      ::lseek(inputCopy_.get(), 0, SEEK_SET);
      if (auto text = readToEnd(inputCopy_.get(), 64 << 20)) input = std::move(text).value();
    }
    owner_.inputs_.push_back(std::move(input));
  }

  ScriptedLauncher& owner_;
  pid_t pid_;
  ScriptedLauncher::Script script_;
  std::array<UniqueFd, 3> ends_;
  UniqueFd inputCopy_;
  std::optional<ExitStatus> ended_;
};

SystemResult<std::unique_ptr<Child>> ScriptedLauncher::launch(const LaunchSpec& spec) {
  launched_.push_back(spec);
  // The spec is recorded even when the launch then fails.
  if (scripts_.empty()) return SystemError{ENOENT, "posix_spawn"};
  Script script = std::move(scripts_.front());
  scripts_.pop_front();
  if (script.launchError != 0) return SystemError{script.launchError, "posix_spawn"};
  auto child = std::make_unique<ScriptedChild>(*this, nextPid_++, std::move(script));
  VORLUNE_TRY(child->open(spec));
  return std::unique_ptr<Child>(std::move(child));
}

}  // namespace vorlune::platform
