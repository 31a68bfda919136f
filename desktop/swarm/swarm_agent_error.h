#pragma once
// The swarm supervisor's closed error set, and the failure a start hands to its caller.
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"

namespace vorlune::desktop::swarm {

enum class SwarmAgentHostError {
  missingExecutable,
  invalidHandshake,
  launchFailed,
  unavailable,
};

// The user text in the interface language ("The Swarm Agent could not be started.").
std::string description(SwarmAgentHostError error);
std::string_view localizationKey(SwarmAgentHostError error);

// A start fails with one of ours, or with the platform's error where the system refused
// (Application Support unavailable, the token file unreadable).
using SwarmAgentError = std::variant<SwarmAgentHostError, SystemError>;

}  // namespace vorlune::desktop::swarm
