/*
 * Maps each swarm host error to a localization key and an English fallback, picking the row by the
 * enumerator's numeric value; description passes that pair to the localization layer.
 */
#include "desktop/swarm/swarm_agent_error.h"

#include "localization/localization.h"

namespace vorlune::desktop::swarm {
namespace {

struct Text {
  std::string_view key;
  std::string_view english;
};

// Rows are indexed by the enumerator's value, so they must follow the enum's declaration order.
constexpr Text kTexts[] = {
    {"swarm.missingExecutable", "Vorlune AI is missing its Swarm Agent."},
    {"swarm.invalidHandshake", "The Swarm Agent returned an invalid readiness handshake."},
    {"swarm.launchFailed", "The Swarm Agent could not be started."},
    {"swarm.unavailable", "The Swarm Agent did not become ready."},
};

}  // namespace

std::string_view localizationKey(SwarmAgentHostError error) { return kTexts[static_cast<int>(error)].key; }

std::string description(SwarmAgentHostError error) {
  const Text& text = kTexts[static_cast<int>(error)];
  return localization::text(text.key, text.english);
}

}  // namespace vorlune::desktop::swarm
