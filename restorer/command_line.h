#pragma once
#include <iosfwd>
#include <string>
#include <vector>

#include "restorer/file_system.h"

namespace vorlune::restorer {

// Runs the program for the arguments after its name; writes the report to `out` and the one
// failure line (or the usage text) to `err`; returns the exit status (0, 1 or 2).
int run_command_line(const std::vector<std::string>& arguments, FileSystem& file_system, std::ostream& out,
                     std::ostream& err);

}  // namespace vorlune::restorer
