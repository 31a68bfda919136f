/*
 * Checks every language's Localizable.strings against the English one and collects readable
 * problem lines. checkTables loads English first and stops if it is missing or malformed. Each
 * other language is loaded by loadTable and, when it parses, compared key by key with compare.
 */
#include "localization/table_check.h"

#include <fstream>
#include <iterator>
#include <optional>

#include "localization/languages.h"
#include "localization/strings_table.h"

namespace vorlune::localization {
namespace {

std::optional<StringsTable> loadTable(const std::filesystem::path& folder, Language language,
                                      std::vector<std::string>& problems) {
  const std::string name = std::string(code(language)) + ".lproj/Localizable.strings";
  std::ifstream in(folder / name, std::ios::binary);
  if (!in) {
    problems.push_back(name + ": missing");
    return std::nullopt;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  StringsParseError error;
  auto table = parseStrings(text, &error);
  if (!table) problems.push_back(name + ":" + std::to_string(error.line) + ": " + error.message);
  return table;
}

void compare(Language language, const StringsTable& english, const StringsTable& table,
             std::vector<std::string>& problems) {
  const std::string name(code(language));
  for (const auto& [key, text] : english) {
    auto found = table.find(key);
    if (found == table.end()) {
      problems.push_back(name + ": missing key \"" + key + "\"");
    } else if (found->second.empty()) {
      problems.push_back(name + ": empty text for \"" + key + "\"");
    } else if (placeholders(found->second) != placeholders(text)) {
      problems.push_back(name + ": placeholders of \"" + key + "\" differ from the English text");
    }
  }
  // The second pass finds keys that exist only in the translation.
  for (const auto& entry : table) {
    if (!english.contains(entry.first)) problems.push_back(name + ": key \"" + entry.first + "\" is not in English");
  }
}

}  // namespace

std::vector<std::string> checkTables(const std::filesystem::path& folder) {
  std::vector<std::string> problems;
  auto english = loadTable(folder, Language::en, problems);
  if (!english) return problems;
  for (Language language : kAllowed) {
    if (language == Language::en) continue;
    if (auto table = loadTable(folder, language, problems)) compare(language, *english, *table, problems);
  }
  return problems;
}

}  // namespace vorlune::localization
