/*
 * Maps between interface languages and their codes, turns system and page language tags into one
 * of those languages, and reads the user's preferred tags from the environment. normalize runs a
 * tag through trim and foldTag, handles the Chinese and Norwegian forms itself, and otherwise
 * passes it through firstPart to fromCode. preferredLanguages builds its tags through localeToTag,
 * and chooseLanguage combines a saved choice with those tags. code() indexes the code table by the
 * enum's value, so kCodes must list the codes in the order of Language.
 */
#include "localization/languages.h"

#include <cstdlib>
#include <initializer_list>

namespace vorlune::localization {
namespace {

// code() indexes this by the enum's value, so entry i must be the code of the i-th Language;
// fromCode compares against these exact spellings, case included.
constexpr std::array<std::string_view, 18> kCodes = {"en", "es", "de", "fr", "it", "pt", "nl", "nb",      "sv",
                                                     "da", "fi", "cs", "tr", "ru", "ja", "ko", "zh-Hans", "zh-Hant"};

// White space and line breaks as Unicode counts them, in UTF-8.
constexpr std::array<std::string_view, 25> kSpaces = {" ",
                                                      "\t",
                                                      "\n",
                                                      "\v",
                                                      "\f",
                                                      "\r",
                                                      "\xC2\x85",
                                                      "\xC2\xA0",
                                                      "\xE1\x9A\x80",
                                                      "\xE2\x80\x80",
                                                      "\xE2\x80\x81",
                                                      "\xE2\x80\x82",
                                                      "\xE2\x80\x83",
                                                      "\xE2\x80\x84",
                                                      "\xE2\x80\x85",
                                                      "\xE2\x80\x86",
                                                      "\xE2\x80\x87",
                                                      "\xE2\x80\x88",
                                                      "\xE2\x80\x89",
                                                      "\xE2\x80\x8A",
                                                      "\xE2\x80\xA8",
                                                      "\xE2\x80\xA9",
                                                      "\xE2\x80\xAF",
                                                      "\xE2\x81\x9F",
                                                      "\xE3\x80\x80"};

std::string_view trim(std::string_view text) {
  // Passes repeat until one removes nothing, because each pass tests kSpaces in a fixed order: in
  // "\t x" the space is tested before the tab is removed, so only the second pass strips it. Input
  // made only of spaces stops once it is empty.
  for (bool changed = true; changed && !text.empty();) {
    changed = false;
    for (std::string_view space : kSpaces) {
      if (text.starts_with(space)) text.remove_prefix(space.size()), changed = true;
      if (text.ends_with(space)) text.remove_suffix(space.size()), changed = true;
    }
  }
  return text;
}

// "_" to "-" and lower case. Only ASCII letters (and the Kelvin sign, which lower-cases to "k")
// can end up in an interface code, so other characters stay as they are.
std::string foldTag(std::string_view tag) {
  std::string folded;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    char c = tag[i];
    // On a match, i += 2 together with the loop's ++i moves past all three bytes, so one 'k'
    // replaces the whole sequence.
    if (tag.substr(i).starts_with("\xE2\x84\xAA")) {
      folded += 'k';
      i += 2;
    } else if (c == '_') {
      folded += '-';
    } else {
      folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return folded;
}

std::string_view firstPart(std::string_view tag) {
  // Leading hyphens are skipped before the tag is cut at the next hyphen: "--fr-ca" gives "fr",
  // and a tag made only of hyphens gives an empty view.
  std::size_t start = tag.find_first_not_of('-');
  if (start == std::string_view::npos) return {};
  tag.remove_prefix(start);
  return tag.substr(0, tag.find('-'));
}

std::string_view localeToTag(std::string_view locale) {
  // Codeset and modifier are cut first, so "C.UTF-8" is still seen as C and yields no tag;
  // "de_DE@euro" gives "de_DE".
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale == "C" || locale == "POSIX") return {};
  return locale;
}

// "^zh-(REGION)(-|$)" for one of the regions, matched directly (std::regex trips the compiler's
// uninitialized-use warning in the sanitizer build).
bool isChineseRegion(std::string_view tag, std::initializer_list<std::string_view> regions) {
  if (!tag.starts_with("zh-")) return false;
  tag.remove_prefix(3);
  for (std::string_view region : regions) {
    // The region must be followed by the end of the tag or a hyphen, so "zh-tw" and "zh-tw-x"
    // match "tw" but "zh-twx" does not.
    if (tag.starts_with(region) && (tag.size() == region.size() || tag[region.size()] == '-')) return true;
  }
  return false;
}

}  // namespace

std::string_view code(Language language) { return kCodes[static_cast<std::size_t>(language)]; }

std::optional<Language> fromCode(std::string_view text) {
  // Linear search over the 18 codes; the text must match case and spelling exactly, so "zh-hans"
  // gives none.
  for (Language language : kAllowed) {
    if (code(language) == text) return language;
  }
  return std::nullopt;
}

std::optional<Language> normalize(std::optional<std::string_view> tag) {
  if (!tag) return std::nullopt;
  std::string_view trimmed = trim(*tag);
  if (trimmed.empty()) return std::nullopt;
  const std::string folded = foldTag(trimmed);
  // Chinese is tested before the general split, since firstPart would cut "zh-tw" to "zh", which
  // fromCode does not know. Example: " zh_HK " trims to "zh_HK", folds to "zh-hk" and matches
  // region hk.
  if (folded == "zh-hant" || isChineseRegion(folded, {"tw", "hk", "mo"})) return Language::zhHant;
  if (folded == "zh" || folded == "zh-hans" || isChineseRegion(folded, {"cn", "sg"})) return Language::zhHans;
  // Both no and nb, alone or followed by a subtag, map to nb: "no_NO" folds to "no-no".
  if (folded == "no" || folded == "nb" || folded.starts_with("no-") || folded.starts_with("nb-")) return Language::nb;
  // General case: " en_US " becomes "en-us", and its first part "en" is looked up. Because folding
  // lower-cases, only single-part codes can match here.
  std::string_view part = firstPart(folded);
  if (part.empty()) return std::nullopt;
  return fromCode(part);
}

std::vector<std::string> preferredLanguages(const EnvironmentLookup& lookup) {
  std::vector<std::string> tags;
  auto add = [&tags](std::string_view locale) {
    std::string_view tag = localeToTag(locale);
    if (!tag.empty()) tags.emplace_back(tag);
  };
  if (auto list = lookup("LANGUAGE")) {
    std::string_view rest = *list;
    // Entries are split at colons; an empty entry such as the middle of "fr::de" yields an empty
    // tag, which add drops.
    while (!rest.empty()) {
      std::size_t colon = rest.find(':');
      add(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  // Only the first variable with a non-empty value is used, even when it names no language:
  // LC_ALL=C stops the search and adds nothing. With LANGUAGE="fr:de" and only LANG="en_US.UTF-8",
  // the result is fr, de, en_US.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = lookup(name);
    if (value && !value->empty()) {
      add(*value);
      break;
    }
  }
  return tags;
}

std::vector<std::string> preferredLanguages() {
  return preferredLanguages([](const char* name) -> std::optional<std::string> {
    // An unset variable gives none; one set to an empty string gives an empty value, which the
    // caller treats as unset.
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

Language chooseLanguage(std::optional<Language> saved, const std::vector<std::string>& preferred) {
  // A saved choice wins even over the preferences; tags that do not normalize are skipped in
  // order.
  if (saved) return *saved;
  for (const std::string& tag : preferred) {
    if (auto language = normalize(tag)) return *language;
  }
  return kDefaultLanguage;
}

}  // namespace vorlune::localization
