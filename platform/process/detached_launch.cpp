/*
 * Launches a program detached by forking twice: the child starts a new session, forks and exits,
 * and the grandchild puts its standard streams on /dev/null, changes directory and executes the
 * program. A close-on-exec pipe carries an errno back from either process.
 */
#include "platform/process/detached_launch.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vorlune::platform {
namespace {

constexpr const char* kSessionPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
constexpr const char* kSessionVariables[] = {
    "DISPLAY",       "XAUTHORITY",     "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
    "HOME",          "LANG",           "LANGUAGE",        "LC_ALL",          "LC_MESSAGES",
    "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",  "XDG_DOWNLOAD_DIR"};

// The pointers point into `texts`, which must outlive them; argv and envp are built before fork
// because the child may only make async-signal-safe calls and so cannot allocate.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

[[noreturn]] void reportAndExit(int report, int error) {
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls. Reports an errno on `report` and exits.
[[noreturn]] void startGrandchild(const char* program, char** argv, char** envp, const char* directory, int report) {
  auto fail = [report](int error) { reportAndExit(report, error); };
  if (::setsid() < 0) fail(errno);
  // After the second fork the program is not a session leader, so it cannot gain a controlling
  // terminal by opening one, and the intermediate child exits at once.
  const pid_t grandchild = ::fork();
  if (grandchild < 0) fail(errno);
  if (grandchild > 0) ::_exit(0);
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) fail(errno);
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(null, fd) < 0) fail(errno);
  }
  // Nothing beyond 0-2 reaches the program (the report pipe is close-on-exec already).
  (void)::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  if (::chdir(directory) != 0) fail(errno);
  ::execve(program, argv, envp);
  reportAndExit(report, errno);
}

}  // namespace

SystemStatus launchDetached(const LaunchSpec& spec) {
  std::vector<std::string> arguments = spec.arguments;
  std::vector<std::string> environment = spec.environment;
  std::vector<char*> argv = pointersTo(arguments);
  std::vector<char*> envp = pointersTo(environment);
  const std::string directory = spec.workingDirectory.empty() ? "/" : spec.workingDirectory;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return lastSystemError("pipe2");
  const pid_t child = ::fork();
  if (child < 0) {
    const SystemError error = lastSystemError("fork");
    ::close(report[0]);
    ::close(report[1]);
    return error;
  }
  if (child == 0) {
    ::close(report[0]);
    startGrandchild(spec.program.c_str(), argv.data(), envp.data(), directory.c_str(), report[1]);
  }
  ::close(report[1]);
  int status = 0;
  (void)retryOnInterrupt([&] { return ::waitpid(child, &status, 0); });
  int error = 0;
  // The pipe closes on a successful exec (close-on-exec), or carries the errno of the failure.
  const ssize_t got = retryOnInterrupt([&] { return ::read(report[0], &error, sizeof error); });
  ::close(report[0]);
  // A full int means a child wrote an errno; zero bytes, end-of-file, means the exec succeeded.
  if (got == static_cast<ssize_t>(sizeof error)) return SystemError{error, "launch of " + spec.program};
  return {};
}

std::vector<std::string> sessionEnvironment(const std::function<std::optional<std::string>(const char*)>& lookup) {
  // PATH comes first and is fixed; the session variables follow in list order, only those that
  // lookup finds.
  std::vector<std::string> environment = {kSessionPath};
  for (const char* name : kSessionVariables) {
    if (auto value = lookup(name)) environment.push_back(std::string(name) + "=" + *value);
  }
  return environment;
}

}  // namespace vorlune::platform
