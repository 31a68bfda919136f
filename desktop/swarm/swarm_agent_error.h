#pragma once
// The swarm supervisor's closed error set, and the failure a start hands to its caller.
#include <string>
#include <string_view>
#include <optional>
#include <utility>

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
struct SwarmAgentError {
  SwarmAgentError(SwarmAgentHostError error) : host(error) {}       // NOLINT: implicit by design
  SwarmAgentError(SystemError error) : system(std::move(error)) {}  // NOLINT

  std::optional<SwarmAgentHostError> host;  // none: the platform's error is in `system`
  SystemError system;
};

}  // namespace vorlune::desktop::swarm
