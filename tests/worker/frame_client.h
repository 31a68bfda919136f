#pragma once
// A small worker host for tests and benchmarks: starts a worker binary on pipes, writes
// worker frames to its standard input and reads frames from its standard output. The frame
// layout is written out here on its own, not taken from the worker's codec.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process/launcher.h"

namespace vorlune::testing {

// Kind numbers of the worker frame protocol.
namespace kind {
inline constexpr std::uint16_t kInitialize = 1, kProbe = 2, kInspect = 3, kLoad = 4, kGenerate = 5, kCancel = 6,
                               kUnload = 7, kPing = 8, kShutdown = 9;
inline constexpr std::uint16_t kInitialized = 101, kAck = 102, kProbeResult = 103, kInspectResult = 104, kState = 105,
                               kTokenDelta = 106, kUsage = 107, kFinished = 108, kError = 109, kPong = 110;
}  // namespace kind

struct RawFrame {
  std::uint16_t kind = 0;
  std::uint64_t request_id = 0;
  std::uint64_t sequence = 0;
  std::string payload;  // raw bytes as they arrived

  nlohmann::json json() const { return nlohmann::json::parse(payload); }
};

// The 32-byte header followed by the payload, with magic "VLIW", version 1 and reserved 0
// unless a test overrides them.
struct HeaderFields {
  std::uint16_t kind = 0;
  std::uint64_t request_id = 0;
  std::uint64_t sequence = 0;
  std::uint32_t payload_length = 0;
  std::string magic = "VLIW";
  std::uint16_t version = 1;
  std::uint32_t reserved = 0;
};
std::string encode_header(const HeaderFields& fields);
std::string encode_frame(std::uint16_t kind, std::uint64_t request_id, std::uint64_t sequence,
                         std::string_view payload);

// A 64-character identity accepted by the worker.
inline constexpr const char* kTestWorkerSha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// How the worker inherits SIGPIPE: the default disposition (a write to a closed pipe ends it)
// or ignored (the write fails instead).
enum class BrokenPipe { Default, Ignored };

class WorkerProcess {
 public:
  // Environment: the test process's own, with each listed variable set (a value) or
  // removed (nullopt). Standard error is collected in a temporary file.
  WorkerProcess(const std::string& binary, const std::vector<std::string>& arguments,
                const std::map<std::string, std::optional<std::string>>& environment,
                BrokenPipe broken_pipe = BrokenPipe::Default);
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Raw bytes to the worker's standard input; false once the worker has stopped reading.
  bool write_raw(std::string_view bytes);
  // One frame with an explicit sequence number.
  bool send(std::uint16_t kind, std::uint64_t request_id, std::uint64_t sequence, std::string_view payload);
  // One frame carrying the next inbound sequence number (0, 1, 2, ... as counted here).
  bool send_next(std::uint16_t kind, std::uint64_t request_id, const nlohmann::json& payload);
  // INITIALIZE with this nonce as request 0, sequence 0; then reads INITIALIZED.
  RawFrame initialize(const std::string& nonce = "test-nonce");

  // The next frame, or nothing at the end of the worker's output. Throws
  // std::runtime_error on a timeout or a malformed frame. The time-out only catches a hung
  // worker: on a loaded machine a long prefill may take minutes.
  std::optional<RawFrame> read_frame(std::chrono::milliseconds timeout = std::chrono::minutes(10));
  // Reads frames until one of `wanted` kind arrives; every frame read is appended to `seen`.
  RawFrame read_until(std::uint16_t wanted, std::vector<RawFrame>* seen = nullptr);

  void close_input();
  // Stops reading the worker's output, as a host that went away would.
  void close_output();
  // Closes input (if open), waits and returns the exit status (128 + signal if killed).
  int wait();
  // Everything the worker wrote to standard error so far.
  std::string stderr_text() const;

  std::uint64_t next_sequence() const { return next_sequence_; }

 private:
  bool read_exactly(char* buffer, std::size_t count, std::chrono::steady_clock::time_point deadline);

  std::unique_ptr<platform::Child> child_;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string stderr_path_;
  std::uint64_t next_sequence_ = 0;
  std::optional<int> exit_status_;
};

// Starts a worker, completes the handshake and returns it ready for commands.
std::unique_ptr<WorkerProcess> start_initialized_worker(
    const std::string& binary, std::map<std::string, std::optional<std::string>> environment = {});

}  // namespace vorlune::testing
