#pragma once
// The desktop service's one-line handshake on its standard output.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/host_error.h"
#include "platform/queue/clock.h"

namespace vorlune::desktop::service {

// Reading stops once more than this has arrived, with or without a line feed.
inline constexpr std::size_t kHandshakeReadLimit = 16'384;

struct ServiceHandshake {
  std::string format;    // "vorlune-desktop-service"
  std::int64_t version;  // 1
  std::string host;      // "127.0.0.1"
  std::int64_t port;     // 1 to 65535
  std::int32_t pid;      // the launched service
};

// Reads the service's output up to the first line feed, past kHandshakeReadLimit bytes or to the
// end of output, whichever comes first. None when `limit` passes before that: a silent service
// must not hold the start-up forever.
std::optional<std::string> readHandshakeBytes(int fd, platform::Duration limit);

// Checks what was read: valid UTF-8, its text before the first line feed (all of it without one)
// not empty and without NUL, a JSON object with the five members of their types (others are
// ignored), then format, version, host, port range and the pid of the launched child, in that
// order. Gives the port; every failure is HostError invalidHandshake.
Result<std::uint16_t, HostError> checkServiceHandshake(std::string_view bytes, pid_t child);

}  // namespace vorlune::desktop::service
