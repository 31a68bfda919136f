#pragma once
// A program started through /bin/sh under a file-size limit (`ulimit -f`), to see that a write
// past it fails like any other write instead of ending the program by SIGXFSZ. The shell sets the
// limit and replaces itself with the program, which keeps its process identifier.
#include <stdexcept>
#include <string>
#include <vector>

namespace vorlune::testing {

// The arguments for /bin/sh. `blocks` is the limit in the shell's units (512 or 1,024 bytes).
// A non-empty `output_file` takes the program's standard output, appended: a file that already
// holds more than the limit makes the very first write fail, while standard error (a file too)
// still has room for a line.
inline std::vector<std::string> under_file_size_limit(int blocks, const std::string& output_file,
                                                      const std::string& program,
                                                      const std::vector<std::string>& arguments) {
  if (output_file.find('\'') != std::string::npos) throw std::invalid_argument("quote in " + output_file);
  std::string script = "ulimit -f " + std::to_string(blocks) + " && exec \"$0\" \"$@\"";
  if (!output_file.empty()) script += " >>'" + output_file + "'";
  std::vector<std::string> shell{"-c", script, program};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  return shell;
}

// Bytes to put in an output file before the run so that it lies past a limit of `blocks`.
inline std::string past_file_size_limit(int blocks) { return std::string(1024 * (blocks + 1), 'x'); }

}  // namespace vorlune::testing
