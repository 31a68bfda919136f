#pragma once
// The interface languages shared by the desktop application and the updater. This folder sits
// beside the programs rather than in either of them because both must apply exactly the same
// rules (codes, normalization, choice of language folder, text lookup), and no program folder
// may include another's.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlune::localization {

enum class Language { en, es, de, fr, it, pt, nl, nb, sv, da, fi, cs, tr, ru, ja, ko, zhHans, zhHant };

// The 18 interface codes in their fixed order; en is the default.
inline constexpr std::array<Language, 18> kAllowed = {
    Language::en, Language::es, Language::de, Language::fr, Language::it,     Language::pt,
    Language::nl, Language::nb, Language::sv, Language::da, Language::fi,     Language::cs,
    Language::tr, Language::ru, Language::ja, Language::ko, Language::zhHans, Language::zhHant};
inline constexpr Language kDefaultLanguage = Language::en;

// The code as written on the wire, in files and in language folder names ("zh-Hant").
std::string_view code(Language language);
// Exactly one of the 18 codes as written above, nothing else.
std::optional<Language> fromCode(std::string_view text);

// A language tag as the system or the page gives it ("en_US", " fr-CA ", "zh-TW") to an
// interface language, or none.
std::optional<Language> normalize(std::optional<std::string_view> tag);

// The user's preferred languages, most preferred first, as language tags: the entries of
// LANGUAGE (colon-separated), then the locale in effect for messages (LC_ALL, else LC_MESSAGES,
// else LANG). POSIX locale names lose their codeset and modifier ("zh_TW.UTF-8@x" -> "zh_TW");
// "C" and "POSIX" name no language.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
std::vector<std::string> preferredLanguages(const EnvironmentLookup& lookup);
std::vector<std::string> preferredLanguages();  // from the process environment

// The saved language if any, else the first preferred tag that normalizes, else en.
Language chooseLanguage(std::optional<Language> saved, const std::vector<std::string>& preferred);

}  // namespace vorlune::localization
