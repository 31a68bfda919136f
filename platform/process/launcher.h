#pragma once
// Starting child processes: posix_spawn with an exact argv and environment, nothing inherited
// beyond descriptors 0-2, optional pipes to the parent, and a pidfd through which the child is
// waited for and signalled (so a reused process id can never be hit).
#include <sys/types.h>

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/descriptor_io.h"
#include "platform/files/unique_fd.h"

namespace vorlune::platform {

// What one of the child's standard descriptors 0, 1, 2 is connected to.
struct StreamSetup {
  enum class Kind { inherit, null, pipe, file, descriptor };
  Kind kind = Kind::null;
  std::string path;  // file: standard input opens it for reading, 1 and 2 create or truncate it (0600)
  int fd = -1;       // descriptor: duplicated into place (the parent keeps its own)

  static StreamSetup inherit() { return {Kind::inherit, {}, -1}; }
  static StreamSetup null() { return {Kind::null, {}, -1}; }
  static StreamSetup pipe() { return {Kind::pipe, {}, -1}; }
  static StreamSetup file(std::string path) { return {Kind::file, std::move(path), -1}; }
  static StreamSetup descriptor(int fd) { return {Kind::descriptor, {}, fd}; }
};

struct LaunchSpec {
  std::string program;                   // path of the executable (no PATH search)
  std::vector<std::string> arguments;    // argv, argv[0] included
  std::vector<std::string> environment;  // exactly these NAME=value entries
  std::string workingDirectory;          // empty: the parent's
  std::array<StreamSetup, 3> streams{};  // standard input, output, error
  bool newSession = false;               // setsid: no controlling terminal, own process group
  bool keepBrokenPipeIgnored = false;    // otherwise SIGPIPE is back to its default in the child
};

struct ExitStatus {
  bool exited = false;  // false: ended by a signal
  int code = -1;        // exit status when exited
  int signal = 0;       // the signal otherwise
  long peakMemoryKib = 0;
  long pageFaults = 0;  // minor and major

  // The shell's view: the exit status, or 128 + the signal.
  int shellCode() const { return exited ? code : 128 + signal; }
};

class Child {
 public:
  virtual ~Child() = default;
  virtual pid_t pid() const = 0;
  // The parent's ends of piped streams (invalid for streams not piped). Taking one moves it out.
  virtual UniqueFd& input() = 0;
  virtual UniqueFd& output() = 0;
  virtual UniqueFd& error() = 0;
  // Waits for the child to end (at most once; later calls return the same status).
  virtual SystemResult<ExitStatus> wait() = 0;
  // The status when the child has ended, nullopt while it runs.
  virtual SystemResult<std::optional<ExitStatus>> poll() = 0;
  // Sends `signal` unless the child has already been waited for.
  virtual SystemStatus signal(int signal) = 0;
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual SystemResult<std::unique_ptr<Child>> launch(const LaunchSpec& spec) = 0;
};

// The real launcher.
Launcher& posixLauncher();

// This process's environment as NAME=value entries, with `changes` applied (a value sets, nullopt
// removes).
std::vector<std::string> currentEnvironment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes = {});

// The fake: each launch is recorded and answered by the next script in order; a child's piped
// output and error carry the script's texts, its input is collected, and it ends with the script's
// status (or with the signal sent to it). A launch with no script left fails with ENOENT.
class ScriptedLauncher final : public Launcher {
 public:
  struct Script {
    std::string output;
    std::string error;
    ExitStatus status{true, 0, 0, 0};
    bool runsUntilSignalled = false;  // poll() sees it running until signal() is called
    int launchError = 0;              // nonzero: the launch itself fails with this errno
  };

  void expect(Script script) { scripts_.push_back(std::move(script)); }
  SystemResult<std::unique_ptr<Child>> launch(const LaunchSpec& spec) override;

  const std::vector<LaunchSpec>& launched() const { return launched_; }
  // What each child was given on its standard input, collected when it was waited for.
  const std::vector<std::string>& inputs() const { return inputs_; }

 private:
  friend class ScriptedChild;
  std::deque<Script> scripts_;
  std::vector<LaunchSpec> launched_;
  std::vector<std::string> inputs_;
  pid_t nextPid_ = 100000;
};

}  // namespace vorlune::platform
