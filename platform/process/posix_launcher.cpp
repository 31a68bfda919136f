// The real launcher: posix_spawn, then a pidfd for waiting and signalling.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/process/launcher.h"

extern char** environ;

namespace vorlune::platform {
namespace {

// Each pointer points into a string of texts, so texts must outlive the result and must not be
// resized. The final nullptr ends the array as exec expects.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// si_status is the exit code when si_code is CLD_EXITED and is otherwise taken as the signal
// number. ru_maxrss counts kilobytes on Linux, and minor and major faults are summed.
ExitStatus statusOf(const siginfo_t& info, const struct rusage& usage) {
  ExitStatus status;
  status.exited = info.si_code == CLD_EXITED;
  if (status.exited) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  status.peakMemoryKib = usage.ru_maxrss;
  status.pageFaults = usage.ru_minflt + usage.ru_majflt;
  return status;
}

// posix_spawn's file actions and attributes, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Waiting and signalling go through the pidfd, never the numeric pid, so neither can reach another
// process that later takes the same id. After the first completed wait, status_ holds the result
// and later calls answer from it.
class PosixChild final : public Child {
 public:
  PosixChild(pid_t pid, UniqueFd pidfd, std::array<UniqueFd, 3> pipes)
      : pid_(pid), pidfd_(std::move(pidfd)), pipes_(std::move(pipes)) {}
  ~PosixChild() override {
    // A child nobody waited for is ended rather than left as a zombie or an orphan.
    if (!status_) {
      (void)signal(SIGKILL);
      (void)wait();
    }
  }

  pid_t pid() const override { return pid_; }
  UniqueFd& input() override { return pipes_[0]; }
  UniqueFd& output() override { return pipes_[1]; }
  UniqueFd& error() override { return pipes_[2]; }

  SystemResult<ExitStatus> wait() override {
    if (status_) return *status_;
    // Without WNOHANG, waitid blocks until the child exits, so status is filled whenever no error
    // came back.
    VORLUNE_ASSIGN_OR_RETURN(std::optional<ExitStatus> status, waitFor(WEXITED));
    return *status;
  }

  SystemResult<std::optional<ExitStatus>> poll() override {
    if (status_) return status_;
    return waitFor(WEXITED | WNOHANG);
  }

  SystemStatus signal(int signal) override {
    // A reaped child no longer exists, so the signal is refused as for a missing process.
    if (status_) return SystemError{ESRCH, "pidfd_send_signal"};
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) != 0) {
      return lastSystemError("pidfd_send_signal");
    }
    return {};
  }

 private:
  SystemResult<std::optional<ExitStatus>> waitFor(int options) {
    // Zero-initialized because with WNOHANG and no exited child, waitid may leave info untouched.
    // si_pid then reads 0, meaning the child still runs.
    siginfo_t info{};
    struct rusage usage {};
    // The raw call: glibc's waitid has no place for the resource usage.
    if (retryOnInterrupt([&] { return ::syscall(SYS_waitid, P_PIDFD, pidfd_.get(), &info, options, &usage); }) != 0) {
      return lastSystemError("waitid");
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    status_ = statusOf(info, usage);
    return status_;
  }

  pid_t pid_;
  UniqueFd pidfd_;
  std::array<UniqueFd, 3> pipes_;
  std::optional<ExitStatus> status_;
};

// Connects descriptor `target` of the child as `setup` says; a pipe's parent end goes to `parentEnd`.
SystemStatus connectStream(SpawnSetup& setup, int target, const StreamSetup& stream, UniqueFd& parentEnd,
                           UniqueFd& childEnd) {
  posix_spawn_file_actions_t* actions = setup.actions();
  int rc = 0;
  switch (stream.kind) {
    case StreamSetup::Kind::inherit:
      return {};
    case StreamSetup::Kind::null:
      rc = ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      break;
    case StreamSetup::Kind::file:
      // Output and error files are created or truncated with mode 0600, less the umask. Standard
      // input only opens an existing file.
      rc = ::posix_spawn_file_actions_addopen(actions, target, stream.path.c_str(),
                                              target == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600);
      break;
    case StreamSetup::Kind::descriptor:
      rc = ::posix_spawn_file_actions_adddup2(actions, stream.fd, target);
      break;
    case StreamSetup::Kind::pipe: {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return lastSystemError("pipe2");
      // For stdin the parent keeps the write end; for stdout and stderr it keeps the read end.
      // Both ends are close-on-exec, but dup2 gives the child's target a copy without that flag,
      // so the child keeps only its standard descriptor.
      parentEnd.reset(target == 0 ? ends[1] : ends[0]);
      childEnd.reset(target == 0 ? ends[0] : ends[1]);
      rc = ::posix_spawn_file_actions_adddup2(actions, childEnd.get(), target);
      break;
    }
  }
  if (rc != 0) return SystemError{rc, "posix_spawn_file_actions"};
  return {};
}

SystemStatus prepareAttributes(SpawnSetup& setup, const LaunchSpec& spec) {
  posix_spawnattr_t* attributes = setup.attributes();
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  if (!spec.keepBrokenPipeIgnored) sigaddset(&defaults, SIGPIPE);
  // Our programs ignore the file-size signal for themselves; a child decides for itself.
  sigaddset(&defaults, SIGXFSZ);
  // SETSIGMASK with the empty set unblocks every signal in the child. SETSIGDEF resets those in
  // defaults to their default action.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.newSession) flags |= POSIX_SPAWN_SETSID;
  int rc = ::posix_spawnattr_setsigmask(attributes, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attributes, &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setflags(attributes, flags);
  // File actions run in the order added. The stream opens and dup2s from connectStream come before
  // this chdir, so a relative stream path resolves against the parent's directory. Closing from 3
  // comes last, once 0 to 2 are in place.
  if (rc == 0 && !spec.workingDirectory.empty()) {
    rc = ::posix_spawn_file_actions_addchdir_np(setup.actions(), spec.workingDirectory.c_str());
  }
  // Whatever the parent holds open without O_CLOEXEC stays with the parent.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
  if (rc != 0) return SystemError{rc, "posix_spawnattr"};
  return {};
}

class PosixLauncher final : public Launcher {
 public:
  SystemResult<std::unique_ptr<Child>> launch(const LaunchSpec& spec) override {
    // exec needs an argv[0], so an empty argument list is rejected before anything is opened.
    if (spec.arguments.empty()) return SystemError{EINVAL, "posix_spawn"};
    SpawnSetup setup;
    std::array<UniqueFd, 3> parentEnds;
    std::array<UniqueFd, 3> childEnds;
    for (int target = 0; target < 3; ++target) {
      VORLUNE_TRY(connectStream(setup, target, spec.streams[target], parentEnds[target], childEnds[target]));
    }
    VORLUNE_TRY(prepareAttributes(setup, spec));
    // These are copies because posix_spawn takes mutable char pointers and spec is const. They
    // live past the spawn call, as pointersTo requires.
    std::vector<std::string> arguments = spec.arguments;
    std::vector<std::string> environment = spec.environment;
    std::vector<char*> argv = pointersTo(arguments);
    std::vector<char*> envp = pointersTo(environment);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so program must be a path. The child gets exactly
    // spec.environment, not this process's environment.
    const int rc =
        ::posix_spawn(&pid, spec.program.c_str(), setup.actions(), setup.attributes(), argv.data(), envp.data());
    if (rc != 0) return SystemError{rc, "posix_spawn"};
    // The child cannot be reaped before we wait, so its id still names it here.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // Without a pidfd the child cannot be waited for or signalled, so it is killed and reaped here
    // rather than left a zombie. The error is captured before kill and waitpid can change errno.
    if (!pidfd.valid()) {
      const SystemError failure = lastSystemError("pidfd_open");
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return failure;
    }
    // Only the parent ends go to the child object. childEnds closes on return, so the parent holds
    // no copy of the child's ends, and a reader of output sees end of file once every holder of
    // the child end has closed it.
    return std::unique_ptr<Child>(std::make_unique<PosixChild>(pid, std::move(pidfd), std::move(parentEnds)));
  }
};

}  // namespace

Launcher& posixLauncher() {
  static PosixLauncher launcher;
  return launcher;
}

// Copies environ, then applies changes in order. Each change removes every NAME=... entry and
// appends NAME=value when a value is given, so nullopt deletes the variable. For ("LANG","C"),
// "LANG=en" goes but "LANGUAGE=x" stays, because the character after "LANG" is not '='.
std::vector<std::string> currentEnvironment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  // Named members, not a structured binding: clang 14 cannot capture one in the lambda.
  for (const auto& change : changes) {
    const std::string& name = change.first;
    const std::optional<std::string>& value = change.second;
    std::erase_if(entries, [&](const std::string& e) {
      return e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=';
    });
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

}  // namespace vorlune::platform
