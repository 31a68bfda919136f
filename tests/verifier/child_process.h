#pragma once
// Runs a built program as a child: feeds its standard input (whole, in small pieces, or from a
// generator), collects standard output and error, and reports exit status and peak memory.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlune::testing {

struct ChildRun {
  std::vector<std::string> args;                      // after the program path
  std::optional<std::vector<std::string>> env;        // nothing: inherit ours
  std::string cwd;                                    // empty: ours
  std::string input;                                  // written to standard input
  std::function<std::string_view()> input_generator;  // used instead of `input` when set; empty piece ends it
  std::size_t piece_bytes = 0;                        // 0: write as much as the pipe takes
  bool hold_input_open = false;                       // keep standard input open until the child exits
  bool close_output_early = false;                    // close our end of its standard output at once
  int timeout_ms = 300'000;                           // only a hung child meets it
};

struct ChildResult {
  bool exited = false;  // false: killed by a signal or by our timeout
  int exit_status = -1;
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
  long peak_rss_kib = 0;
};

ChildResult run_child(const std::string& program, const ChildRun& run);

}  // namespace vorlune::testing
