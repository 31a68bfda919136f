/*
 * Turns what the agent writes on standard output into a checked handshake. readHandshakeBytes
 * gathers raw bytes from the pipe up to the first line feed. parseHandshake refuses input that is
 * empty, too large or not UTF-8, cuts out the first line and parses it as strict JSON. decode then
 * pulls out each member with its JSON type and integer range, and the record passes through kRules
 * in table order, with the launched process id used by the launcher_pid rule. A refusal at any of
 * these stages becomes invalidHandshake.
 */
#include "desktop/swarm/handshake.h"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <vector>

#include "common/json/reader.h"
#include "common/text.h"
#include "common/utf8.h"

namespace vorlune::desktop::swarm {
namespace {

using json::Json;

// Accepts only JSON integers; a float or a string gives none. An unsigned value above the int64
// maximum is refused before the cast, so 2^63 cannot wrap to a negative number. Both bounds are
// inclusive: 2147483648 checked against the int32 bounds gives none.
std::optional<std::int64_t> integerIn(const Json& value, std::int64_t low, std::int64_t high) {
  std::int64_t number = 0;
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    number = static_cast<std::int64_t>(unsigned_value);
  } else if (value.is_number_integer()) {
    number = value.get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  if (number < low || number > high) return std::nullopt;
  return number;
}

// pid and launcher_pid must fit std::int32_t, so the narrowing casts in decode keep their values;
// the int64 bounds only require an integer.
constexpr std::int64_t kInt32Low = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32High = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt64Low = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64High = std::numeric_limits<std::int64_t>::max();

// Every member present with its JSON type (ranges of the type only); the rules come after.
std::optional<SwarmAgentHandshake> decode(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  // Gives null when the key is absent, so each check below tests presence and type together.
  const auto member = [&](const char* key) -> const Json* {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  };
  const Json* format = member("format");
  const Json* host = member("host");
  const Json* session = member("member_session");
  const Json* owner = member("owner");
  if (!format || !format->is_string() || !host || !host->is_string() || !session || !session->is_string() || !owner ||
      !owner->is_boolean()) {
    return std::nullopt;
  }
  // A member that is missing, not an integer or out of bounds gives none, and any none refuses the
  // whole line.
  const auto number = [&](const char* key, std::int64_t low, std::int64_t high) -> std::optional<std::int64_t> {
    const Json* value = member(key);
    return value ? integerIn(*value, low, high) : std::nullopt;
  };
  const auto version = number("version", kInt64Low, kInt64High);
  const auto protocol = number("protocol", kInt64Low, kInt64High);
  const auto port = number("port", kInt64Low, kInt64High);
  const auto pid = number("pid", kInt32Low, kInt32High);
  const auto launcherPid = number("launcher_pid", kInt32Low, kInt32High);
  if (!version || !protocol || !port || !pid || !launcherPid) return std::nullopt;
  return SwarmAgentHandshake{format->get<std::string>(),
                             *version,
                             *protocol,
                             host->get<std::string>(),
                             *port,
                             static_cast<std::int32_t>(*pid),
                             static_cast<std::int32_t>(*launcherPid),
                             owner->get<bool>(),
                             session->get<std::string>()};
}

// A named check on a decoded handshake; `launched` is the id of the process that was started, and
// only the launcher_pid rule reads it.
struct Rule {
  const char* name;
  bool (*holds)(const SwarmAgentHandshake&, pid_t launched);
};

// The owner rule ties the flag to the two ids. With pid 4100 and launcher_pid 4100, owner must be
// true; with pid 4100 and launcher_pid 4200, it must be false.
constexpr Rule kRules[] = {
    {"format", [](const SwarmAgentHandshake& h, pid_t) { return h.format == "vorlune-swarm-agent-ready"; }},
    {"version", [](const SwarmAgentHandshake& h, pid_t) { return h.version == 2; }},
    {"protocol", [](const SwarmAgentHandshake& h, pid_t) { return h.protocol == 2; }},
    {"host", [](const SwarmAgentHandshake& h, pid_t) { return h.host == "127.0.0.1"; }},
    {"port", [](const SwarmAgentHandshake& h, pid_t) { return h.port >= 1 && h.port <= 65535; }},
    {"pid", [](const SwarmAgentHandshake& h, pid_t) { return h.pid >= 1; }},
    {"launcher_pid", [](const SwarmAgentHandshake& h, pid_t launched) { return h.launcherPid == launched; }},
    {"owner", [](const SwarmAgentHandshake& h, pid_t) { return h.owner == (h.pid == h.launcherPid); }},
};

}  // namespace

std::string readHandshakeBytes(int fd) {
  std::string buffer;
  // Whatever is available at once, as much as a pipe holds: a chunk that carries the line feed
  // but takes the total past the limit still refuses the handshake.
  std::vector<char> chunk(65536);
  // This can read once past the limit. With 4000 bytes buffered and no line feed, one more read of
  // up to 65536 bytes can bring the buffer to 69536, and parseHandshake then refuses it for its
  // size.
  while (buffer.size() <= kHandshakeLimit) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    // An interrupted read is retried. End of stream (0) or any other error stops with whatever was
    // gathered, which may be nothing.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    buffer.append(chunk.data(), static_cast<std::size_t>(got));
    // Bytes after the line feed in the same chunk stay in the buffer; parseHandshake cuts them
    // off.
    if (buffer.find('\n') != std::string::npos) break;
  }
  return buffer;
}

Result<SwarmAgentHandshake, SwarmAgentHostError> parseHandshake(std::string_view bytesRead, pid_t launched) {
  // The size and UTF-8 checks cover the whole read, not just the line, so trailing bytes in the
  // same chunk can refuse an otherwise good line.
  if (bytesRead.empty() || bytesRead.size() > kHandshakeLimit || !is_valid_utf8(bytesRead)) {
    return SwarmAgentHostError::invalidHandshake;
  }
  // Without a line feed, find gives npos and substr keeps everything, so output that ended without
  // one is still parsed.
  const std::string_view line = bytesRead.substr(0, bytesRead.find('\n'));
  if (line.empty()) return SwarmAgentHostError::invalidHandshake;
  auto object = json::read_strict(line, {});
  if (!object) return SwarmAgentHostError::invalidHandshake;
  std::optional<SwarmAgentHandshake> handshake = decode(object.value());
  if (!handshake) return SwarmAgentHostError::invalidHandshake;
  for (const Rule& rule : kRules) {
    if (!rule.holds(*handshake, launched)) return SwarmAgentHostError::invalidHandshake;
  }
  return std::move(*handshake);
}

// kRules does not apply this check; checkAccepted does, at acceptance.
bool isMemberSession(std::string_view text) { return is_lower_hex(text, 64); }

}  // namespace vorlune::desktop::swarm
