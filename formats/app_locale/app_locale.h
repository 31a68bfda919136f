#pragma once
// Owner: the desktop application (VorluneLocal), which writes it when the page saves a language and
// reads it at start. Reader: the updater (VorluneUpdater), which shows its lines in the same language.
//
// "app-locale.v1.json" in the state directory: the interface language the user chose.
//
// Written as exactly {"locale":"<code>"} (no white space, no line feed), replaced in one step so
// that a reader in another process sees the old choice or the new one. Read leniently: any JSON
// object whose "locale" is a string, other keys ignored, the string normalized as a language tag.
#include <optional>
#include <string>
#include <string_view>

#include "localization/languages.h"
#include "platform/files/directory.h"

namespace vorlune::formats {

inline constexpr std::string_view kAppLocaleFile = "app-locale.v1.json";

// The document's exact bytes.
std::string appLocaleText(localization::Language language);
// The saved language in `bytes`, or none (not JSON, not an object, no string "locale", a tag that
// names no interface language).
std::optional<localization::Language> parseAppLocale(std::string_view bytes);

// The saved language in the state directory; any problem reading the file counts as none.
std::optional<localization::Language> readAppLocale(const platform::Directory& stateDirectory);
// Replaces the file whole with mode 0600; on failure the file is as it was and no temporary file stays.
platform::SystemStatus writeAppLocale(const platform::Directory& stateDirectory, localization::Language language);

}  // namespace vorlune::formats
