#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>

namespace vorlune::inference {

inline constexpr int kExitClean = 0;
inline constexpr int kExitFatal = 70;

inline constexpr const char* kAdapterVersion = "vorlune-worker-llama-v0.1";
inline constexpr const char* kWorkerIdentityVariable = "VORLUNE_WORKER_SHA256";
inline constexpr const char* kPhysicalGpuVariable = "VORLUNE_PHYSICAL_GPU_ID";

// The two environment variables the worker protocol mode reads, as found at start.
struct WorkerEnvironment {
  std::optional<std::string> worker_sha256;
  std::optional<std::string> physical_gpu_id;

  static WorkerEnvironment from_process();
};

// Writes the fatal line "vorlune-worker-llama fatal: TEXT" to `diagnostics`.
void write_fatal_line(std::ostream& diagnostics, const std::string& text);

// Worker protocol mode: handshake, then commands until SHUTDOWN or the end of input.
// Returns the exit status (0 or 70).
int run_worker_protocol(std::istream& in, std::ostream& out, std::ostream& diagnostics,
                        const WorkerEnvironment& environment);

}  // namespace vorlune::inference
