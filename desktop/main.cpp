// VorluneLocal: the Vorlune AI desktop application. Start-up reads top-down; the steps after the
// interface language (single instance, supervised programs, window) join here as they are built.
#include <cstdio>
#include <cstring>

#include "desktop/interface_language.h"
#include "desktop/state.h"
#include "localization/languages.h"
#include "localization/localization.h"
#include "platform/bundle/bundle.h"
#include "platform/folders/folders.h"
#include "platform/process/standard_descriptors.h"

namespace {

using vorlune::localization::LanguageBundle;
using vorlune::localization::Localization;

// Texts shown before the language is configured come from the bundle's own choice.
LanguageBundle mainLanguageBundle(const vorlune::platform::Bundle& bundle) {
  return {bundle.resourceDirectory().value_or(bundle.path())};
}

// Until the start-up alert exists, a failure that ends start-up is one line on standard error.
int startupFailed(const std::string& description) {
  std::fprintf(stderr, "Vorlune AI could not start: %s\n", description.c_str());
  return 1;
}

}  // namespace

int main() {
  vorlune::platform::ensure_standard_descriptors(1);
  auto bundle = vorlune::platform::Bundle::main();
  if (!bundle) {
    std::fprintf(stderr, "VorluneLocal must run from its application bundle\n");
    return 1;
  }
  const auto preferred = vorlune::localization::preferredLanguages();
  Localization::process().setMainBundle(mainLanguageBundle(*bundle), preferred);

  auto folders = vorlune::platform::UserFolders::ofCurrentUser();
  if (!folders) return startupFailed("the home folder is unknown");
  auto state = vorlune::desktop::stateDirectory(*folders);
  if (!state) return startupFailed(state.error().operation + ": " + std::strerror(state.error().code));
  vorlune::desktop::configureInterfaceLanguage(*state, mainLanguageBundle(*bundle), preferred);
  return 0;
}
