/*
 * Reads, chooses and saves the interface language through the app-locale file in the state
 * directory. Only configureInterfaceLanguage changes the process's localization; the other two
 * functions leave it untouched.
 */
#include "desktop/interface_language.h"

#include "formats/app_locale/app_locale.h"

namespace vorlune::desktop {

localization::Language currentInterfaceLanguage(const platform::Directory& stateDirectory,
                                                const std::vector<std::string>& preferred) {
  return localization::chooseLanguage(formats::readAppLocale(stateDirectory), preferred);
}

localization::Language configureInterfaceLanguage(const platform::Directory& stateDirectory,
                                                  const localization::LanguageBundle& bundle,
                                                  const std::vector<std::string>& preferred) {
  return localization::Localization::process().configure(formats::readAppLocale(stateDirectory), bundle, preferred);
}

Result<localization::Language, SaveFailure> saveInterfaceLanguage(std::string_view code,
                                                                  const platform::Directory& stateDirectory) {
  // The code is checked before anything is written, so an unknown code leaves the saved file as it
  // was.
  const auto language = localization::fromCode(code);
  if (!language) return SaveFailure{SaveError::invalidLocale, {}};
  // A failed write carries the platform error out in the SaveFailure.
  if (auto written = formats::writeAppLocale(stateDirectory, *language); !written) {
    return SaveFailure{SaveError::system, std::move(written).error()};
  }
  return *language;
}

}  // namespace vorlune::desktop
