/*
 * Loads the text table of one language folder, picks which folder of a bundle to use, and holds
 * the process-wide selection that text lookups read. Catalog::load reads and parses
 * Localizable.strings, and chooseCatalog decides which folder it loads. Localization builds
 * Selections from both and publishes them through atomic pointers while kept_ owns them, so
 * lookups need no lock. setMainBundle gives an early choice, and configure a final one that later
 * lookups prefer.
 */
#include "localization/localization.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace vorlune::localization {
namespace {

// Tables larger than 1 MiB (1048576 bytes) are refused without being read.
constexpr std::uintmax_t kMaxTableBytes = 1 << 20;

bool isFolder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

std::optional<std::string> readTable(const std::filesystem::path& file) {
  std::error_code error;
  // With an error code, file_size reports failure as the largest uintmax_t value, which exceeds
  // the limit, so a size that cannot be read is refused as well.
  if (!std::filesystem::is_regular_file(file, error) || std::filesystem::file_size(file, error) > kMaxTableBytes) {
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reading to the end sets eof, which counts as success; any other stream failure refuses the
  // file.
  if (!in.good() && !in.eof()) return std::nullopt;
  return text;
}

}  // namespace

std::string fillPlaceholders(std::string text, const Replacements& replacements) {
  for (const auto& [placeholder, value] : replacements) {
    // An empty placeholder is skipped, since find would match it at every position.
    if (placeholder.empty()) continue;
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

Catalog Catalog::load(const std::filesystem::path& folder) {
  Catalog catalog;
  catalog.folder_ = folder;
  if (auto text = readTable(folder / "Localizable.strings")) {
    // A missing, oversized or malformed table leaves the table empty, while folder_ is still set.
    if (auto table = parseStrings(*text)) catalog.table_ = std::move(*table);
  }
  return catalog;
}

std::string Catalog::text(std::string_view key, std::string_view fallback, const Replacements& replacements) const {
  auto found = table_.find(key);
  return fillPlaceholders(std::string(found == table_.end() ? fallback : std::string_view(found->second)),
                          replacements);
}

Catalog chooseCatalog(const LanguageBundle& bundle, Language language) {
  for (Language candidate : {language, Language::en}) {
    std::filesystem::path folder = bundle.resources / (std::string(code(candidate)) + ".lproj");
    if (isFolder(folder)) return Catalog::load(folder);
  }
  return Catalog::load(bundle.resources);
}

Localization& Localization::process() {
  static Localization localization;
  return localization;
}

void Localization::setMainBundle(const LanguageBundle& bundle, const std::vector<std::string>& preferred) {
  Language language = chooseLanguage(std::nullopt, preferred);
  // The catalog is loaded before the lock is taken, so file reading does not hold other threads.
  auto selection = std::make_unique<Selection>(Selection{language, chooseCatalog(bundle, language)});
  std::lock_guard lock(mutex_);
  // Each call adds a new Selection; earlier ones stay in kept_, so a pointer that text() has
  // already read stays valid.
  main_ = selection.get();
  kept_.push_back(std::move(selection));
}

Language Localization::configure(std::optional<Language> saved, const LanguageBundle& bundle,
                                 const std::vector<std::string>& preferred) {
  std::lock_guard lock(mutex_);
  // The check and the choice both happen under the lock, so when two threads configure at once
  // only one chooses, and both get its language.
  if (const Selection* selected = selected_.load()) return selected->language;
  Language language = chooseLanguage(saved, preferred);
  kept_.push_back(std::make_unique<Selection>(Selection{language, chooseCatalog(bundle, language)}));
  selected_ = kept_.back().get();
  return language;
}

std::optional<Language> Localization::configured() const {
  const Selection* selected = selected_.load();
  if (selected == nullptr) return std::nullopt;
  return selected->language;
}

std::string Localization::text(std::string_view key, std::string_view fallback,
                               const Replacements& replacements) const {
  // Lock-free read: the configured selection first, then the main bundle's, and with neither, the
  // fallback text with placeholders still filled.
  const Selection* selection = selected_.load();
  if (selection == nullptr) selection = main_.load();
  if (selection == nullptr) return fillPlaceholders(std::string(fallback), replacements);
  return selection->catalog.text(key, fallback, replacements);
}

std::string text(std::string_view key, std::string_view fallback, const Replacements& replacements) {
  return Localization::process().text(key, fallback, replacements);
}

}  // namespace vorlune::localization
