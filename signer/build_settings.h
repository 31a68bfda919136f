#pragma once
// Values fixed when the program is built (CMake cache variables), so that a build for another
// team or with other trust anchors needs no change in the code.
#include <string_view>

namespace vorlune::signer {

struct BuildSettings {
  std::string_view teamIdentifier;  // the product's code-signing team
  std::string_view trustAnchors;    // "TEAM=hex public key" entries, comma-separated
  // Test builds only: the environment variable that names the home folder, so that each test
  // gets its own keychain and lock folder. Empty in product builds, which take the home folder
  // from the password database and read no environment variable at all.
  std::string_view testHomeVariable;
  // Test builds only: a fixed home folder, for callers that give the signer no environment (the
  // desktop application passes only PATH). Empty in product builds.
  std::string_view testHome;
};

extern const BuildSettings kBuildSettings;

}  // namespace vorlune::signer
