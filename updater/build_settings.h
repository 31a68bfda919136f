#pragma once
// Settings fixed when the updater is built: the product's code-signing team and trust anchors, and
// for the test build only, a variable naming the home folder to use in place of the user's.
#include <optional>
#include <string>

#include "platform/codeidentity/code_identity.h"

namespace vorlune::updater {

struct BuildSettings {
  const char* team;
  const char* trustAnchors;      // "TEAM=<64 hex digits>", comma-separated
  const char* testHomeVariable;  // empty in the product
};

extern const BuildSettings kBuildSettings;

// Anchors that fail to parse trust nobody, so every bundle is refused.
platform::TrustAnchors trustAnchors(const BuildSettings& settings);
// The per-user temporary folder (mount folders are made there); none when the home is unknown.
std::optional<std::string> temporaryFolder(const BuildSettings& settings);

}  // namespace vorlune::updater
