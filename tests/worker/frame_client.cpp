/*
 * Builds frames as a 32-byte little-endian header followed by the payload. WorkerProcess spawns
 * the worker with pipes on its standard input and output, and sends its standard error to a
 * temporary file. send_next numbers outgoing frames from its own counter, and read_frame validates
 * each header and reads the payload under one deadline. The expected order is construction, then
 * initialize (or start_initialized_worker), then frames in both directions, then wait.
 */
#include "frame_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/process/launcher.h"

namespace vorlune::testing {

namespace {

template <typename T>
void put_le(std::string& out, T value) {
  // Writes the least significant byte first: a uint16_t of 0x0102 becomes the bytes 02 01.
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

template <typename T>
T get_le(const char* bytes) {
  T value = 0;
  // Each byte goes through unsigned char first, so a byte of 0x80 or more is not sign-extended
  // into the higher bits.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return value;
}

// Callers that report a launcher error copy its code into errno first, so the message names that
// error.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

std::string encode_header(const HeaderFields& fields) {
  // The magic is cut or zero-padded to exactly 4 bytes, so a test can send a wrong magic while
  // every header stays 32 bytes: magic at 0, version at 4, kind at 6, reserved at 8, request id at
  // 12, sequence at 20 and payload length at 28.
  std::string out = fields.magic.substr(0, 4);
  out.resize(4, '\0');
  put_le<std::uint16_t>(out, fields.version);
  put_le<std::uint16_t>(out, fields.kind);
  put_le<std::uint32_t>(out, fields.reserved);
  put_le<std::uint64_t>(out, fields.request_id);
  put_le<std::uint64_t>(out, fields.sequence);
  put_le<std::uint32_t>(out, fields.payload_length);
  return out;
}

std::string encode_frame(std::uint16_t kind, std::uint64_t request_id, std::uint64_t sequence,
                         std::string_view payload) {
  HeaderFields fields;
  fields.kind = kind;
  fields.request_id = request_id;
  fields.sequence = sequence;
  fields.payload_length = static_cast<std::uint32_t>(payload.size());
  return encode_header(fields) + std::string(payload);
}

WorkerProcess::WorkerProcess(const std::string& binary, const std::vector<std::string>& arguments,
                             const std::map<std::string, std::optional<std::string>>& environment,
                             BrokenPipe broken_pipe) {
  // A worker that has exited must not take the test down with SIGPIPE; the child gets the
  // default disposition back before exec.
  ::signal(SIGPIPE, SIG_IGN);

  char path_template[] = "/tmp/vorlune-worker-stderr-XXXXXX";
  const int stderr_fd = ::mkstemp(path_template);
  if (stderr_fd < 0) fail("mkstemp");
  stderr_path_ = path_template;

  std::vector<std::pair<std::string, std::optional<std::string>>> changes(environment.begin(), environment.end());
  platform::LaunchSpec spec;
  spec.program = binary;
  spec.arguments = {binary};
  spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
  spec.environment = platform::currentEnvironment(changes);
  spec.streams = {platform::StreamSetup::pipe(), platform::StreamSetup::pipe(),
                  platform::StreamSetup::descriptor(stderr_fd)};
  spec.keepBrokenPipeIgnored = broken_pipe == BrokenPipe::Ignored;
  auto child = platform::posixLauncher().launch(spec);
  ::close(stderr_fd);
  if (!child) {
    errno = child.error().code;
    fail("posix_spawn");
  }
  child_ = std::move(child).value();
  // release() hands the pipe ends to this object, which closes them in close_input and
  // close_output.
  stdin_fd_ = child_->input().release();
  stdout_fd_ = child_->output().release();
}

WorkerProcess::~WorkerProcess() {
  // Input is closed before the child is dropped, so a worker waiting on standard input sees end of
  // file.
  close_input();
  child_.reset();  // a worker still running is killed and reaped
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (!stderr_path_.empty()) ::unlink(stderr_path_.c_str());
}

bool WorkerProcess::write_raw(std::string_view bytes) {
  if (bytes.empty()) return true;
  return stdin_fd_ >= 0 && static_cast<bool>(platform::writeAll(stdin_fd_, bytes));
}

bool WorkerProcess::send(std::uint16_t kind, std::uint64_t request_id, std::uint64_t sequence,
                         std::string_view payload) {
  return write_raw(encode_frame(kind, request_id, sequence, payload));
}

bool WorkerProcess::send_next(std::uint16_t kind, std::uint64_t request_id, const nlohmann::json& payload) {
  // A JSON string is sent as its raw text, so tests can send payloads that are not valid JSON;
  // anything else is serialized. The counter advances even when the write fails.
  const std::string text = payload.is_string() ? payload.get<std::string>() : payload.dump();
  return send(kind, request_id, next_sequence_++, text);
}

RawFrame WorkerProcess::initialize(const std::string& nonce) {
  send_next(kind::kInitialize, 0, nlohmann::json{{"nonce", nonce}, {"protocol_version", 1}});
  std::optional<RawFrame> frame = read_frame();
  if (!frame || frame->kind != kind::kInitialized) {
    throw std::runtime_error("worker did not answer INITIALIZE: " + stderr_text());
  }
  return *frame;
}

bool WorkerProcess::read_exactly(char* buffer, std::size_t count, std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < count) {
    // The deadline is shared by every call for one frame, so the header and payload together must
    // arrive within the timeout. The time left is rounded down to whole milliseconds, and anything
    // under 1 ms counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("timed out reading from the worker");
    pollfd watch{stdout_fd_, POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (ready == 0) continue;
    const ssize_t n = ::read(stdout_fd_, buffer + got, count - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read");
    }
    if (n == 0) {
      // End of file before any byte is a clean end of output; end of file partway through the
      // requested bytes means a truncated frame.
      if (got == 0) return false;
      throw std::runtime_error("worker output ended inside a frame");
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<RawFrame> WorkerProcess::read_frame(std::chrono::milliseconds timeout) {
  if (stdout_fd_ < 0) throw std::runtime_error("the worker's output is already closed");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char header[32];
  if (!read_exactly(header, sizeof header, deadline)) return std::nullopt;
  if (std::memcmp(header, "VLIW", 4) != 0 || get_le<std::uint16_t>(header + 4) != 1 ||
      get_le<std::uint32_t>(header + 8) != 0) {
    throw std::runtime_error("worker wrote a malformed frame header");
  }
  RawFrame frame;
  frame.kind = get_le<std::uint16_t>(header + 6);
  frame.request_id = get_le<std::uint64_t>(header + 12);
  frame.sequence = get_le<std::uint64_t>(header + 20);
  const auto length = get_le<std::uint32_t>(header + 28);
  frame.payload.resize(length);
  // A zero-length payload needs no read; end of output after a valid header counts as truncation.
  if (length > 0 && !read_exactly(frame.payload.data(), length, deadline)) {
    throw std::runtime_error("worker output ended inside a frame");
  }
  return frame;
}

// Frames of other kinds are skipped but still recorded in seen, which also receives the wanted
// frame itself.
RawFrame WorkerProcess::read_until(std::uint16_t wanted, std::vector<RawFrame>* seen) {
  for (;;) {
    std::optional<RawFrame> frame = read_frame();
    if (!frame) throw std::runtime_error("worker output ended; stderr: " + stderr_text());
    if (seen) seen->push_back(*frame);
    if (frame->kind == wanted) return *frame;
  }
}

void WorkerProcess::close_input() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

void WorkerProcess::close_output() {
  if (stdout_fd_ >= 0) {
    ::close(stdout_fd_);
    stdout_fd_ = -1;
  }
}

int WorkerProcess::wait() {
  // The status is cached, so wait can be called again after the child has been reaped; otherwise
  // input is closed first so a worker reading until end of file can finish.
  if (exit_status_) return *exit_status_;
  close_input();
  auto status = child_->wait();
  if (!status) {
    errno = status.error().code;
    fail("waitid");
  }
  exit_status_ = status.value().shellCode();
  return *exit_status_;
}

std::string WorkerProcess::stderr_text() const {
  std::ifstream in(stderr_path_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::unique_ptr<WorkerProcess> start_initialized_worker(const std::string& binary,
                                                        std::map<std::string, std::optional<std::string>> environment) {
  // try_emplace keeps any value the caller set. By default the binding variable is removed, so one
  // inherited from the test's own environment cannot bind a device.
  environment.try_emplace("VORLUNE_WORKER_SHA256", kTestWorkerSha256);
  environment.try_emplace("VORLUNE_PHYSICAL_GPU_ID", std::nullopt);
  auto worker = std::make_unique<WorkerProcess>(binary, std::vector<std::string>{}, environment);
  worker->initialize();
  return worker;
}

}  // namespace vorlune::testing
