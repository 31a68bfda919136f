#pragma once
// The line that describes the swarm agent to the desktop service on its standard input.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/host_error.h"
#include "desktop/supervision/swarm_agent_connection.h"

namespace vorlune::desktop::service {

// Reads one string of the application bundle's information ("CFBundleVersion"); none when absent.
using BundleInfo = std::function<std::optional<std::string>(std::string_view key)>;

// One compact JSON object with sorted keys and a closing line feed. Without a connection:
// {"available":false,"format":"vorlune-swarm-connection","version":1}. With one, the twelve keys
// that name the agent's endpoint and sessions and this build; then the bundle's short version
// string and build are needed, the build a decimal integer of at least 1, else serviceLaunch.
// The text holds the agent's shared token: the caller wipes it once written.
Result<std::string, HostError> swarmConnectionDocument(const std::optional<supervision::SwarmAgentConnection>& swarm,
                                                       const BundleInfo& bundleInfo);

}  // namespace vorlune::desktop::service
