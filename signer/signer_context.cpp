/*
 * Builds the SignerContext: the trust anchors must parse and the team be valid; the home folder
 * comes from a fixed test home, else an absolute path in the named environment variable, else the
 * password database.
 */
#include "signer/signer_context.h"

#include <cstdlib>

#include "platform/folders/folders.h"

namespace vorlune::signer {

std::optional<SignerContext> contextFromBuildSettings(const BuildSettings& settings) {
  auto anchors = platform::TrustAnchors::parse(settings.trustAnchors);
  if (!anchors || !platform::isValidTeam(settings.teamIdentifier)) return std::nullopt;
  std::optional<std::string> home;
  if (!settings.testHome.empty()) {
    home = std::string(settings.testHome);
  } else if (!settings.testHomeVariable.empty()) {
    const char* value = std::getenv(std::string(settings.testHomeVariable).c_str());
    if (value != nullptr && value[0] == '/') home = value;
  } else {
    home = platform::homeFromPasswordDatabase();
  }
  // A missing home fails; trailing slashes are then trimmed but a lone "/" stays, so "/Users/a//"
  // becomes "/Users/a".
  if (!home) return std::nullopt;
  while (home->size() > 1 && home->back() == '/') home->pop_back();
  return SignerContext{std::move(*anchors), std::string(settings.teamIdentifier), std::move(*home)};
}

}  // namespace vorlune::signer
