#pragma once
// What every command needs from outside the command line: who is trusted, the product's team,
// and where the user's keychain and private temporary folder are.
#include <optional>
#include <string>

#include "platform/codeidentity/code_identity.h"
#include "platform/folders/folders.h"
#include "signer/build_settings.h"

namespace vorlune::signer {

inline constexpr const char* kOwnIdentifier = "app.vorlune.local.device-signer";

struct SignerContext {
  platform::TrustAnchors anchors;
  std::string teamIdentifier;
  std::string home;

  std::string keychainRoot() const { return platform::UserFolders::forHome(home).keychain(); }
  std::string temporaryFolder() const { return platform::UserFolders::forHome(home).temporary(); }
};

// nullopt when the build settings are malformed or no home folder can be found.
std::optional<SignerContext> contextFromBuildSettings(const BuildSettings& settings);

}  // namespace vorlune::signer
