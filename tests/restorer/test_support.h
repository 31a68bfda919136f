#pragma once
// Shared pieces of the restorer's tests: the binary, a fixture with a scratch folder, and
// helpers that write archives and run the program on them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/restorer/archive_writer.h"
#include "tests/restorer/program_runner.h"

namespace vorlune::restorer::testing {

inline const std::string kRestorerBinary = VORLUNE_RESTORER_BINARY;
inline const std::string kErrorPrefix = "native intramodel codec error: ";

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
