// vorlune-worker-llama: the inference worker.
//
//   vorlune-worker-llama                              worker protocol on stdin/stdout
//   vorlune-worker-llama ravave-dozized-runner-v1     one installed text job
//   vorlune-worker-llama ravave-dozized-consumer-v1   replay and check a retained job
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string_view>

#include "platform/process/standard_descriptors.h"
#include "worker/compute/installed_text_worker.h"
#include "worker/loop/worker_protocol.h"

namespace {

int dispatch(int argc, char** argv) {
  using namespace vorlune::inference;
  if (argc <= 1) {
    return run_worker_protocol(std::cin, std::cout, std::cerr, WorkerEnvironment::from_process());
  }
  if (argc == 2) {
    if (const auto mode = compute::job_mode_from_word(argv[1])) return compute::run_installed_text_worker(*mode);
  }
  throw std::runtime_error("unsupported worker command");
}

}  // namespace

int main(int argc, char** argv) {
  vorlune::platform::ensure_standard_descriptors(vorlune::inference::kExitFatal);
  vorlune::platform::ignore_file_size_limit_signal();
  // Frames are binary and large; C stdio is never used alongside the streams.
  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);
  try {
    return dispatch(argc, argv);
  } catch (const std::exception& error) {
    vorlune::inference::write_fatal_line(std::cerr, error.what());
    return vorlune::inference::kExitFatal;
  }
}
