/*
 * Sets up the process-wide localization before the command line is otherwise checked. It reads
 * only the two language options, opens the bundle when its name is the expected one, and takes the
 * saved choice from the state directory when that folder opens. It then hands these, with the
 * system's preferred languages, to the shared localization. Each early return leaves the
 * localization as it was.
 */
#include "updater/language.h"

#include "formats/app_locale/app_locale.h"
#include "localization/localization.h"
#include "platform/bundle/bundle.h"
#include "platform/files/directory.h"
#include "updater/request.h"

namespace vorlune::updater {

void configureLocalizationFromArguments(const std::vector<std::string>& arguments,
                                        const std::string& currentDirectory) {
  const auto options = languageOptions(arguments, currentDirectory);
  if (!options || std::filesystem::path(options->localizationBundle).filename() != kLanguageBundleName) return;
  const auto bundle = platform::Bundle::open(options->localizationBundle);
  if (!bundle) return;
  std::optional<localization::Language> saved;
  if (auto state = platform::Directory::open(options->stateDirectory)) saved = formats::readAppLocale(*state);
  // Texts come from the bundle's resource directory when it has one, else from the bundle's own
  // folder.
  const localization::LanguageBundle languages{bundle->resourceDirectory().value_or(bundle->path())};
  localization::Localization::process().configure(saved, languages, localization::preferredLanguages());
}

}  // namespace vorlune::updater
