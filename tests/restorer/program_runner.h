#pragma once
// Runs a built program with exact arguments and collects its standard output, standard error and
// exit status, for tests that exercise the real binary.
#include <memory>
#include <string>
#include <vector>

#include "platform/process/launcher.h"

namespace vorlune::restorer::testing {

struct ProgramResult {
  int exit_status = -1;  // -1 when killed by a signal
  int signal = 0;        // the signal that ended it, or 0
  std::string out;
  std::string err;
};

ProgramResult run_program(const std::string& binary, const std::vector<std::string>& arguments,
                          const std::string& working_directory = "");

// Runs `binary` through /bin/sh after `ulimit <limit>` for each limit (for example "-v 1048576"):
// the shell sets the limits and replaces itself with the program, which keeps its process
// identifier.
ProgramResult run_limited(const std::vector<std::string>& limits, const std::string& binary,
                          const std::vector<std::string>& arguments);

// A program running in the background, with its output captured until it is waited for.
class StartedProgram {
 public:
  StartedProgram(const std::string& binary, const std::vector<std::string>& arguments,
                 const std::string& working_directory = "");
  // Started through /bin/sh after the limits, as run_limited.
  static StartedProgram limited(const std::vector<std::string>& limits, const std::string& binary,
                                const std::vector<std::string>& arguments);
  ~StartedProgram();  // a program still running is killed
  StartedProgram(StartedProgram&& other) noexcept;
  StartedProgram& operator=(StartedProgram&&) = delete;

  void send(int signal) const;
  ProgramResult wait();

 private:
  std::string capture_;  // folder of the captured output
  std::unique_ptr<platform::Child> child_;
};

// A fresh directory under the system's temporary folder, removed with everything in it.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Names in the directory (not recursive), sorted.
  std::vector<std::string> list(const std::string& sub = "") const;

 private:
  std::string path_;
};

}  // namespace vorlune::restorer::testing
