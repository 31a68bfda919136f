#pragma once
// The interface language of the application: chosen once at start from the saved choice in the
// state directory, else the preferred languages, else English; saved by the page's language change
// (which takes effect at the next start).
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "localization/languages.h"
#include "localization/localization.h"
#include "platform/files/directory.h"

namespace vorlune::desktop {

// The language the process would choose now.
localization::Language currentInterfaceLanguage(const platform::Directory& stateDirectory,
                                                const std::vector<std::string>& preferred);

// Chooses the process's language and its folder in `bundle` (once per process).
localization::Language configureInterfaceLanguage(const platform::Directory& stateDirectory,
                                                  const localization::LanguageBundle& bundle,
                                                  const std::vector<std::string>& preferred);

enum class SaveError { invalidLocale, system };
struct SaveFailure {
  SaveError kind;
  SystemError system;  // what failed when kind is system
};

// Saves `code`, which must be one of the 18 codes exactly as written ("zh-Hant", not "zh-hant" or
// "en-US"); anything else writes nothing and fails with invalidLocale.
Result<localization::Language, SaveFailure> saveInterfaceLanguage(std::string_view code,
                                                                  const platform::Directory& stateDirectory);

}  // namespace vorlune::desktop
