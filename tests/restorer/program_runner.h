#pragma once
// Runs a built program with exact arguments and collects its standard output, standard error and
// exit status, for tests that exercise the real binary.
#include <string>
#include <vector>

namespace vorlune::restorer::testing {

struct ProgramResult {
  int exit_status = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

ProgramResult run_program(const std::string& binary, const std::vector<std::string>& arguments,
                          const std::string& working_directory = "");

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
