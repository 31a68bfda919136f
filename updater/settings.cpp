/*
 * Derives runtime settings from the build settings. Trust anchors that fail to parse become an
 * empty set. The temporary folder comes from the test home variable when the build names one and
 * it holds an absolute path, else from the current user's folders when they can be found.
 */
#include <cstdlib>
#include <cstring>

#include "platform/folders/folders.h"
#include "updater/build_settings.h"

namespace vorlune::updater {

platform::TrustAnchors trustAnchors(const BuildSettings& settings) {
  return platform::TrustAnchors::parse(settings.trustAnchors).value_or(platform::TrustAnchors{});
}

std::optional<std::string> temporaryFolder(const BuildSettings& settings) {
  if (std::strlen(settings.testHomeVariable) > 0) {
    if (const char* home = std::getenv(settings.testHomeVariable); home && home[0] == '/') {
      return platform::UserFolders::forHome(home).temporary();
    }
  }
  const auto folders = platform::UserFolders::ofCurrentUser();
  if (!folders) return std::nullopt;
  return folders->temporary();
}

}  // namespace vorlune::updater
