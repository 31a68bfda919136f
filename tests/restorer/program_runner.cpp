#include "tests/restorer/program_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace vorlune::restorer::testing {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> through_shell(const std::vector<std::string>& limits, const std::string& binary,
                                       const std::vector<std::string>& arguments) {
  std::string script;
  for (const std::string& limit : limits) script += "ulimit " + limit + " && ";
  std::vector<std::string> shell{"-c", script + "exec \"$0\" \"$@\"", binary};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  return shell;
}

}  // namespace

StartedProgram::StartedProgram(const std::string& binary, const std::vector<std::string>& arguments,
                               const std::string& working_directory) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorlune-restorer-run-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  capture_ = pattern;
  const std::string out_path = capture_ + "/stdout";
  const std::string err_path = capture_ + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!working_directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + binary);
  pid_ = pid;
}

StartedProgram StartedProgram::limited(const std::vector<std::string>& limits, const std::string& binary,
                                       const std::vector<std::string>& arguments) {
  return StartedProgram("/bin/sh", through_shell(limits, binary, arguments));
}

StartedProgram::StartedProgram(StartedProgram&& other) noexcept
    : capture_(std::move(other.capture_)), pid_(std::exchange(other.pid_, -1)) {
  other.capture_.clear();
}

StartedProgram::~StartedProgram() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (!capture_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(capture_, ignored);
  }
}

void StartedProgram::send(int signal) const { kill(pid_, signal); }

ProgramResult StartedProgram::wait() {
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
  }
  pid_ = -1;
  ProgramResult result;
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.out = slurp(capture_ + "/stdout");
  result.err = slurp(capture_ + "/stderr");
  return result;
}

ProgramResult run_program(const std::string& binary, const std::vector<std::string>& arguments,
                          const std::string& working_directory) {
  return StartedProgram(binary, arguments, working_directory).wait();
}

ProgramResult run_limited(const std::vector<std::string>& limits, const std::string& binary,
                          const std::vector<std::string>& arguments) {
  return StartedProgram::limited(limits, binary, arguments).wait();
}

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorlune-restorer-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TemporaryDirectory::list(const std::string& sub) const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(sub.empty() ? path_ : path_ + "/" + sub)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vorlune::restorer::testing
