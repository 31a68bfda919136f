// VorluneLocal: the Vorlune AI desktop application. Start-up reads top-down; the steps after the
// interface language (single instance, supervised programs, window) join here as they are built.
#include <cstdio>

#include "localization/languages.h"
#include "localization/localization.h"
#include "platform/bundle/bundle.h"

namespace {

using vorlune::localization::LanguageBundle;
using vorlune::localization::Localization;

// Texts shown before the language is configured come from the bundle's own choice.
LanguageBundle mainLanguageBundle(const vorlune::platform::Bundle& bundle) {
  return {bundle.resourceDirectory().value_or(bundle.path())};
}

}  // namespace

int main() {
  auto bundle = vorlune::platform::Bundle::main();
  if (!bundle) {
    std::fprintf(stderr, "VorluneLocal must run from its application bundle\n");
    return 1;
  }
  const auto preferred = vorlune::localization::preferredLanguages();
  Localization::process().setMainBundle(mainLanguageBundle(*bundle), preferred);
  // The saved choice in the state directory comes first once the state directory is prepared here.
  Localization::process().configure(std::nullopt, mainLanguageBundle(*bundle), preferred);
  return 0;
}
