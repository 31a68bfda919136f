/*
 * Runs a built program for tests and collects how it ended. StartedProgram makes a fresh capture
 * folder, launches the binary with standard input from null and standard output and error into
 * files there, and wait() reads both files once the child has ended. Its destructor drops the
 * child handle before deleting the capture folder. run_program and run_limited are one-shot
 * wrappers, the latter going through /bin/sh with ulimit; TemporaryDirectory is a similar mkdtemp
 * folder deleted recursively.
 */
#include "tests/restorer/program_runner.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "platform/process/launcher.h"

namespace vorlune::restorer::testing {
namespace {

// Binary mode keeps the bytes as written; a file that cannot be opened reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// For limits {"-v 1048576"} the script is `ulimit -v 1048576 && exec "$0" "$@"`; the binary
// becomes $0 and the arguments $@, so none are re-parsed by the shell, and a failing ulimit ends
// the shell before the exec.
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
  // mkdtemp replaces the X's in place, which the writable data() of std::string allows.
  std::string pattern = (std::filesystem::temp_directory_path() / "vorlune-restorer-run-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  capture_ = pattern;
  platform::LaunchSpec spec;
  spec.program = binary;
  // argv[0] is the binary path as given.
  spec.arguments = {binary};
  spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
  spec.environment = platform::currentEnvironment();
  spec.workingDirectory = working_directory;
  spec.streams = {platform::StreamSetup::null(), platform::StreamSetup::file(capture_ + "/stdout"),
                  platform::StreamSetup::file(capture_ + "/stderr")};
  auto child = platform::posixLauncher().launch(spec);
  if (!child) throw std::runtime_error("cannot start " + binary);
  child_ = std::move(child).value();
}

StartedProgram StartedProgram::limited(const std::vector<std::string>& limits, const std::string& binary,
                                       const std::vector<std::string>& arguments) {
  return StartedProgram("/bin/sh", through_shell(limits, binary, arguments));
}

StartedProgram::StartedProgram(StartedProgram&& other) noexcept
    : capture_(std::move(other.capture_)), child_(std::move(other.child_)) {
  // Cleared so the moved-from destructor does not delete the folder that `other` no longer owns.
  other.capture_.clear();
}

StartedProgram::~StartedProgram() {
  child_.reset();  // a child still running is killed and reaped
  if (!capture_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(capture_, ignored);
  }
}

// The outcome of signalling is discarded, for example when the child has already ended.
void StartedProgram::send(int signal) const { (void)child_->signal(signal); }

ProgramResult StartedProgram::wait() {
  auto status = child_->wait();
  if (!status) throw std::runtime_error("cannot wait for the program");
  ProgramResult result;
  // exit_status stays -1 unless the child exited normally.
  result.exit_status = status.value().exited ? status.value().code : -1;
  result.signal = status.value().signal;
  // Read only after the child has been waited for, so the captures are complete.
  result.out = slurp(capture_ + "/stdout");
  result.err = slurp(capture_ + "/stderr");
  return result;
}

ProgramResult run_program(const std::string& binary, const std::vector<std::string>& arguments,
                          const std::string& working_directory) {
  // The temporary is destroyed after wait() returns, deleting its capture folder once the output
  // has been read.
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
  // Errors are ignored so the destructor never throws; a folder that cannot be removed stays
  // behind.
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TemporaryDirectory::list(const std::string& sub) const {
  std::vector<std::string> names;
  // `sub` is relative to the directory; a missing one makes directory_iterator throw
  // filesystem_error.
  for (const auto& entry : std::filesystem::directory_iterator(sub.empty() ? path_ : path_ + "/" + sub)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified, so names are sorted for stable comparisons.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vorlune::restorer::testing
