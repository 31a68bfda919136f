#pragma once
// The swarm agent's readiness line: the first line of its standard output.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/swarm/swarm_agent_error.h"

namespace vorlune::desktop::swarm {

struct SwarmAgentHandshake {
  std::string format;
  std::int64_t version = 0;
  std::int64_t protocol = 0;
  std::string host;
  std::int64_t port = 0;
  std::int32_t pid = 0;          // the process serving the runtime
  std::int32_t launcherPid = 0;  // the process that was launched
  bool owner = false;            // the launched process serves the runtime itself
  std::string memberSession;
};

// More than this many bytes before the first line feed (or in the chunk that brings it) refuse
// the handshake.
inline constexpr std::size_t kHandshakeLimit = 4096;

// Reads the agent's standard output until the first line feed, its end, or more than
// kHandshakeLimit bytes. Blocks; never on the control queue.
std::string readHandshakeBytes(int fd);

// The line out of what was read, decoded and checked rule by rule in order, "launcher_pid"
// against the process that was launched. The member session is checked at acceptance.
Result<SwarmAgentHandshake, SwarmAgentHostError> parseHandshake(std::string_view bytesRead, pid_t launched);

// Exactly 64 digits of 0-9 and a-f.
bool isMemberSession(std::string_view text);

}  // namespace vorlune::desktop::swarm
