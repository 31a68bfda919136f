#pragma once
// The accepted swarm agent, as the swarm supervisor hands it on to the desktop service's
// supervisor, which describes it to the service.
#include <cstdint>
#include <filesystem>
#include <string>

namespace vorlune::desktop::supervision {

struct SwarmAgentConnection {
  std::string endpoint;             // "http://127.0.0.1:" and the port, no trailing slash
  std::string sessionToken;         // the shared token: 64 lower-case hexadecimal digits from the token file
  std::string memberSession;        // the handshake's member session
  std::int64_t port = 0;            // 1 to 65535
  std::filesystem::path modelRoot;  // shared root / "state-v1" / "agent-state.models"
};

}  // namespace vorlune::desktop::supervision
