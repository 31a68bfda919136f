#pragma once
// Values fixed when the keeper is built (CMake cache variables). The keeper reads no
// configuration: a build for other paths or another signing key needs no change in the code.
#include <string_view>

namespace vorlune::keeper {

struct BuildSettings {
  std::string_view program_path;        // the only path the keeper runs from
  std::string_view socket_path;         // the policy socket the activated listener is bound to
  std::string_view signing_identifier;  // the code-signing identifier of the keeper itself
  std::string_view team_identifier;     // the product's code-signing team
  std::string_view trust_anchors;       // "TEAM=hex public key" entries, comma-separated
};

extern const BuildSettings kBuildSettings;

}  // namespace vorlune::keeper
