#include "desktop/service/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

namespace vorlune::desktop::service {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
};

void closeIf(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (std::string& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

// The child starts with default signal dispositions (the parent ignores SIGPIPE), an empty mask,
// the three pipe ends as 0, 1 and 2, and no other descriptor.
int spawn(const ServiceProcess::Spec& spec, const std::array<Pipe, 3>& pipes, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, pipes[0].read, 0);
  posix_spawn_file_actions_adddup2(&actions, pipes[1].write, 1);
  posix_spawn_file_actions_adddup2(&actions, pipes[2].write, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> argv{spec.executable.string()};
  argv.insert(argv.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<std::string> envp = spec.environment;
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(envp);
  int error = ::posix_spawn(&pid, spec.executable.c_str(), &actions, &attributes, argvPointers.data(),
                            envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return error;
}

}  // namespace

Result<std::unique_ptr<ServiceProcess>, SystemError> ServiceProcess::launch(const Spec& spec) {
  std::array<Pipe, 3> pipes;
  auto closeAll = [&pipes] {
    for (Pipe& pipe : pipes) {
      closeIf(pipe.read);
      closeIf(pipe.write);
    }
  };
  for (Pipe& pipe : pipes) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      SystemError error{errno, "pipe for the desktop service"};
      closeAll();
      return error;
    }
    pipe = {ends[0], ends[1]};
  }
  pid_t pid = -1;
  if (int error = spawn(spec, pipes, pid); error != 0) {
    closeAll();
    return SystemError{error, "start of " + spec.executable.string()};
  }
  std::unique_ptr<ServiceProcess> process(new ServiceProcess);
  process->pid_ = pid;
  process->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  process->input_ = std::exchange(pipes[0].write, -1);
  process->output_ = std::exchange(pipes[1].read, -1);
  process->errors_ = std::exchange(pipes[2].read, -1);
  closeAll();
  if (process->pidfd_ < 0) {
    // The child cannot be watched safely: end it rather than supervise it blind.
    SystemError error{errno, "pidfd of the desktop service"};
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    process->exited_ = true;
    return error;
  }
  return process;
}

ServiceProcess::~ServiceProcess() {
  if (!exited_ && pidfd_ >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) != 0 && errno == EINTR) {
    }
  }
  closeIf(pidfd_);
  closeIf(input_);
  closeIf(output_);
  closeIf(errors_);
}

Result<void, SystemError> ServiceProcess::writeInputAndClose(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(input_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      SystemError error{written < 0 ? errno : EIO, "write to the desktop service's standard input"};
      closeIf(input_);
      return error;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(std::exchange(input_, -1)) != 0 && errno != EINTR) {
    return SystemError{errno, "close of the desktop service's standard input"};
  }
  return {};
}

bool ServiceProcess::running() {
  std::lock_guard lock(mutex_);
  if (exited_) return false;
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
    exited_ = true;
  }
  return !exited_;
}

bool ServiceProcess::waitForExit(platform::Duration limit) {
  if (!running()) return true;
  pollfd waiting{pidfd_, POLLIN, 0};
  auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  ::poll(&waiting, 1, static_cast<int>(milliseconds));  // an interruption only shortens the wait
  return !running();
}

void ServiceProcess::signal(int number) {
  std::lock_guard lock(mutex_);
  if (!exited_) ::syscall(SYS_pidfd_send_signal, pidfd_, number, nullptr, 0);
}

}  // namespace vorlune::desktop::service
