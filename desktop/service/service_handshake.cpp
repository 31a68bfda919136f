/*
 * Reads the desktop service's first output line from a pipe before a deadline, then checks that
 * line as a strict JSON object. readHandshakeBytes only gathers bytes and knows nothing of JSON.
 * checkServiceHandshake cuts the first line and decodes it through decode, readText and
 * readInteger. It then compares the fields with the expected format, version, loopback host, port
 * range and the launched child's pid. Callers read first, then check the result against the
 * child's pid.
 */
#include "desktop/service/service_handshake.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "common/json/reader.h"
#include "common/utf8.h"

namespace vorlune::desktop::service {
namespace {

// Every failed rule gives this same error, so a caller cannot tell which rule failed.
HostError invalid() { return HostError::of(HostError::Kind::invalidHandshake); }

bool readText(const json::Json& object, std::string_view key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A JSON integer within [low, high]; floating point never passes.
bool readInteger(const json::Json& object, std::string_view key, std::int64_t low, std::int64_t high,
                 std::int64_t& out) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  // Values above the int64 range arrive as unsigned, so they are compared with `high` before the
  // cast. For example, 2^63 is refused instead of wrapping to a negative number.
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(high)) return false;
    out = static_cast<std::int64_t>(value);
  } else if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
  } else {
    return false;
  }
  return out >= low && out <= high;
}

std::optional<ServiceHandshake> decode(std::string_view line) {
  auto parsed = json::read_strict(line, json::ReadRules{});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  constexpr auto kInt64Min = std::numeric_limits<std::int64_t>::min();
  constexpr auto kInt64Max = std::numeric_limits<std::int64_t>::max();
  ServiceHandshake handshake{};
  std::int64_t pid = 0;
  const json::Json& object = *parsed;
  // The first missing or mistyped member stops the check. The pid is read as int64 but limited to
  // the int32 range, so 3000000000 fails here rather than being truncated by the cast below.
  if (!readText(object, "format", handshake.format) ||
      !readInteger(object, "version", kInt64Min, kInt64Max, handshake.version) ||
      !readText(object, "host", handshake.host) || !readInteger(object, "port", kInt64Min, kInt64Max, handshake.port) ||
      !readInteger(object, "pid", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                   pid)) {
    return std::nullopt;
  }
  handshake.pid = static_cast<std::int32_t>(pid);
  return handshake;
}

}  // namespace

std::optional<std::string> readHandshakeBytes(int fd, platform::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string buffer;
  char chunk[4096];
  // One read adds up to 4096 bytes, so the buffer can pass the limit by up to that much before the
  // loop ends.
  while (buffer.size() <= kHandshakeReadLimit) {
    // Rounding up keeps any remaining fraction of a millisecond from counting as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd waiting{fd, POLLIN, 0};
    // Each wait is capped at 60 seconds so the count fits an int; the loop then computes the time
    // left again.
    int ready = ::poll(&waiting, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) break;
    // An interrupted poll or a poll timeout goes back to recheck the deadline; a real poll error
    // ends the reading with what has been collected.
    if (ready <= 0) continue;
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of output (or an error, treated alike)
    buffer.append(chunk, static_cast<std::size_t>(got));
    if (buffer.find('\n') != std::string::npos) break;
  }
  // Returns the collected bytes even when they are empty or have no line feed;
  // checkServiceHandshake rejects those.
  return buffer;
}

Result<std::uint16_t, HostError> checkServiceHandshake(std::string_view bytes, pid_t child) {
  // Empty input and invalid UTF-8 are refused before any parsing.
  if (bytes.empty() || !is_valid_utf8(bytes)) return invalid();
  // The text before the first line feed, empty pieces included: a leading line feed is no line.
  const std::string_view line = bytes.substr(0, bytes.find('\n'));
  if (line.empty()) return invalid();
  const auto handshake = decode(line);
  if (!handshake || handshake->format != "vorlune-desktop-service" || handshake->version != 1 ||
      handshake->host != "127.0.0.1" || handshake->port < 1 || handshake->port > 65535 || handshake->pid != child) {
    return invalid();
  }
  // The range check above keeps this cast exact.
  return static_cast<std::uint16_t>(handshake->port);
}

}  // namespace vorlune::desktop::service
