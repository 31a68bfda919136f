// The keeper as a program: installed and signed at its (test) program path inside a private
// mount namespace, started as root with a clean environment, its standard error and exit status
// read back.
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keeper/observation.h"
#include "support.h"

namespace vorlune::keeper {
namespace {

namespace fs = std::filesystem;

using keeper_test::install_keeper;
using keeper_test::kProgram;
using keeper_test::kSocket;

// The folder holding the program; rows put a second hard link and the renamed real binary here.
const std::string kLibexec = fs::path(kProgram).parent_path();
// Expected as the last line of standard error on every failing start, after any stage lines.
const std::string kFixedLine = "native_macos_policy_keeper_unavailable\n";

// The pid is kept because each expected stage line embeds the keeper's pid.
struct Run {
  pid_t pid = 0;
  int status = 0;
  std::string stderr_text;
};

// By default the keeper gets only its own path as argument and PATH as its whole environment; rows
// change one of these.
struct StartOptions {
  std::vector<std::string> arguments{kProgram};
  std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
  bool traced = false;
  bool stderr_closed = false;    // standard error is a pipe nobody reads
  std::string stderr_file;       // standard error appended to this file instead of the pipe
  bool file_size_limit = false;  // no file may grow at all (ulimit -f 0)
};

// Forks and execs the keeper with the chosen redirections, waits until it ends, then gathers what
// reached the pipe; the child exits with 126 when its own setup fails and 127 when execve fails.
Run start_keeper(const StartOptions& options) {
  int pipe_fds[2];
  // Both ends are close-on-exec, so after execve the keeper holds only the copy dup2 puts on
  // descriptor 2, which does not carry that flag.
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // With no read end left in any process, each write the keeper makes to standard error fails as a
  // broken pipe.
  if (options.stderr_closed) ::close(pipe_fds[0]);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_fds[1], STDERR_FILENO);
    if (!options.stderr_file.empty()) {
      // Without O_CREAT the file must already exist, or the child exits with 126.
      const int fd = ::open(options.stderr_file.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(126);
    }
    if (options.file_size_limit) {
      // A zero limit makes any write that would grow a file fail, and by default raises SIGXFSZ,
      // which ends a process that does not handle it.
      const rlimit none{0, 0};
      if (::setrlimit(RLIMIT_FSIZE, &none) != 0) ::_exit(126);
    }
    std::vector<char*> argv, envp;
    for (const auto& a : options.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    // The parent becomes the tracer, and execve then stops the child with SIGTRAP.
    if (options.traced) ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execve(kProgram.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  Run run{child, 0, {}};
  // Loops until the child has exited or been killed; each stop of a traced child is resumed,
  // dropping the SIGTRAP and passing any other stop signal back to it.
  for (;;) {
    ::waitpid(child, &run.status, 0);
    if (!WIFSTOPPED(run.status)) break;
    const int sig = WSTOPSIG(run.status);
    ::ptrace(PTRACE_CONT, child, nullptr, sig == SIGTRAP ? 0 : sig);
  }
  // The pipe is read only after the keeper has ended, so stderr_text is everything it wrote.
  if (!options.stderr_closed) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) run.stderr_text.append(buffer, n);
    ::close(pipe_fds[0]);
  }
  return run;
}

// One startup_failure_line per stage and error, in order, then the fixed line; with no failures,
// as for the row with an argument, the text is the fixed line alone.
std::string expected_lines(pid_t pid, const std::vector<std::pair<std::string, std::string>>& failures) {
  std::string text;
  for (const auto& [stage, error] : failures) text += startup_failure_line(stage, error, pid);
  return text + kFixedLine;
}

class KeeperProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the keeper runs as root; these tests need root";
    keeper_test::prepare_installation();
    // A fatal failure inside prepare_installation leaves nothing to put a socket file into.
    if (HasFatalFailure()) return;
    make_socket_file();
  }

  // Binds a Unix socket at kSocket and closes it, leaving a socket file with no listener and
  // nothing handed over by activation, which the control row expects as launchd_socket_activation
  // Unavailable.
  static void make_socket_file() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = keeper_test::unix_address(kSocket);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);
  }
};

TEST_F(KeeperProgram, FailuresGiveTheirStageLineAndTheFixedLastLine) {
  using Lines = std::vector<std::pair<std::string, std::string>>;
  struct Row {
    const char* name;
    std::function<void(StartOptions&)> arrange;
    Lines lines;
  };
  // Each row changes one thing about the start; its lines are the stages that fail, in the order
  // they are written.
  const Row rows[] = {
      {"control: installed and signed, no activated socket",
       [](StartOptions&) {},
       {{"launchd_socket_activation", "Unavailable"}}},
      {"group-writable binary",
       [](StartOptions&) { ::chmod(kProgram.c_str(), 0775); },
       {{"image_open", "UnsafeImage"}, {"issuer_capture", "Unavailable"}}},
      {"second hard link",
       [](StartOptions&) { ASSERT_EQ(::link(kProgram.c_str(), (kLibexec + "/second-link").c_str()), 0); },
       {{"image_open", "UnsafeImage"}, {"issuer_capture", "Unavailable"}}},
      {"signed with an untrusted key",
       [](StartOptions&) { install_keeper(kProgram, "untrusted"); },
       {{"dynamic_code_signature", "UnsafeImage"}, {"issuer_capture", "Unavailable"}}},
      {"traced",
       [](StartOptions& o) {
         o.traced = true;
         o.environment.push_back("ASAN_OPTIONS=detect_leaks=0");  // the leak checker cannot run traced
       },
       {{"dynamic_code_signature", "UnsafeImage"}, {"issuer_capture", "Unavailable"}}},
      {"link at the program path to a binary elsewhere",
       [](StartOptions&) {
         // The real binary moves beside the program path and a symbolic link takes its place.
         const std::string real = kLibexec + "/real-keeper";
         ASSERT_EQ(::rename(kProgram.c_str(), real.c_str()), 0);
         ASSERT_EQ(::symlink(real.c_str(), kProgram.c_str()), 0);
       },
       {{"issuer_capture", "Unavailable"}}},
      {"loader variable",
       [](StartOptions& o) { o.environment.push_back("LD_BIND_NOW=1"); },
       {{"issuer_capture", "Unavailable"}}},
      {"loader-like names that are not loader variables",
       [](StartOptions& o) {
         // Names that begin with or contain LD but are not LD_ variables must give the control
         // row's result.
         o.environment.push_back("LD=1");
         o.environment.push_back("XLD_Y=LD_PRELOAD");
       },
       {{"launchd_socket_activation", "Unavailable"}}},
      {"no socket file", [](StartOptions&) { ::unlink(kSocket.c_str()); }, {{"socket_path_capture", "Unavailable"}}},
      {"socket folder writable by its group",
       [](StartOptions&) { ::chmod(fs::path(kSocket).parent_path().c_str(), 0775); },
       {{"socket_path_capture", "Changed"}}},
      {"an argument", [](StartOptions& o) { o.arguments.push_back("--help"); }, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // SetUp already ran once before the test body; running it per row rebuilds the installation
    // and socket file that earlier rows changed.
    SetUp();  // a fresh installation for every row
    StartOptions options;
    row.arrange(options);
    const auto run = start_keeper(options);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    EXPECT_EQ(run.stderr_text, expected_lines(run.pid, row.lines));
  }
}

TEST_F(KeeperProgram, AnUnwritableStandardErrorDoesNotKillTheKeeper) {
  StartOptions options;
  options.stderr_closed = true;
  const auto run = start_keeper(options);
  // An end by signal, such as SIGPIPE from the unread pipe, fails here and prints the signal
  // number.
  ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << (WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0);
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
}

TEST_F(KeeperProgram, LinesPastTheFileSizeLimitDoNotKillTheKeeper) {
  // Standard error is a file that cannot grow: each line fails like any other write.
  const std::string lines =
      (fs::temp_directory_path() / ("vorlune-keeper-lines-" + std::to_string(::getpid()))).string();
  { std::ofstream(lines) << "earlier\n"; }
  StartOptions options;
  options.stderr_file = lines;
  options.file_size_limit = true;
  const auto run = start_keeper(options);
  ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << (WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0);
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  std::ifstream in(lines);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier\n");
  fs::remove(lines);
}

}  // namespace
}  // namespace vorlune::keeper
