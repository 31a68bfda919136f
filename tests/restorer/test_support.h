#pragma once
// Shared pieces of the restorer's tests: the binary, a fixture with a scratch folder, and
// helpers that write archives and run the program on them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/restorer/archive_writer.h"
#include "tests/restorer/program_runner.h"

namespace vorlune::restorer::testing {

inline const std::string kRestorerBinary = VORLUNE_RESTORER_BINARY;
inline const std::string kErrorPrefix = "native intramodel codec error: ";

// True when `text` matches `pattern`, in which each '*' stands for any run of characters.
// (std::regex trips a false warning of g++ 12 under the sanitizers.)
inline bool glob_match(std::string_view text, std::string_view pattern) {
  std::size_t t = 0, p = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

class RestorerTest : public ::testing::Test {
 protected:
  std::string write_archive(const Bytes& bytes, const std::string& name = "model.archive") {
    const std::string path = dir_ / name;
    write_file(path, bytes);
    return path;
  }
  ProgramResult restore(const std::string& archive, const std::string& destination, int workers = 0,
                        const std::string& working_directory = "") {
    std::vector<std::string> arguments{"restore", archive, destination};
    if (workers > 0) {
      arguments.push_back("--workers");
      arguments.push_back(std::to_string(workers));
    }
    return run_program(kRestorerBinary, arguments, working_directory);
  }
  ProgramResult audit(const std::string& archive) { return run_program(kRestorerBinary, {"adversarial", archive}); }
  // The one failure line the program prints for `message`.
  static std::string failure_line(const std::string& message) { return kErrorPrefix + message + "\n"; }

  TemporaryDirectory dir_;
};

}  // namespace vorlune::restorer::testing
