#pragma once
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "localization/languages.h"
#include "localization/strings_table.h"

namespace vorlune::localization {

// A language bundle: a folder holding one "<code>.lproj" folder per language, each with the
// table "Localizable" (Localizable.strings). The application's resource folder is one; the
// updater's staged language bundle is another.
struct LanguageBundle {
  std::filesystem::path resources;
};

// The placeholder (braces included, "{{name}}") and the value put in its place.
using Replacements = std::vector<std::pair<std::string, std::string>>;

// Every occurrence of each placeholder replaced by its value; text inserted is not searched again.
std::string fillPlaceholders(std::string text, const Replacements& replacements);

// The texts of one chosen language folder. A folder without a readable, well-formed table has no
// texts, so every lookup gives the program's English text.
class Catalog {
 public:
  static Catalog load(const std::filesystem::path& folder);
  const std::filesystem::path& folder() const { return folder_; }
  std::string text(std::string_view key, std::string_view fallback, const Replacements& replacements = {}) const;

 private:
  std::filesystem::path folder_;
  StringsTable table_;
};

// The language's folder if the bundle has it, else en.lproj, else the bundle itself.
Catalog chooseCatalog(const LanguageBundle& bundle, Language language);

// The process's interface language. `configure` chooses once (saved choice in the state
// directory, else preferred languages, else en); until then texts come from the main bundle's
// own choice (preferred languages, else en). After configuration texts may be looked up from
// any thread.
class Localization {
 public:
  static Localization& process();

  void setMainBundle(const LanguageBundle& bundle, const std::vector<std::string>& preferred);
  // The first call chooses; later calls change nothing and return the language chosen first.
  Language configure(std::optional<Language> saved, const LanguageBundle& bundle,
                     const std::vector<std::string>& preferred);
  std::optional<Language> configured() const;
  std::string text(std::string_view key, std::string_view fallback, const Replacements& replacements = {}) const;

 private:
  struct Selection {
    Language language;
    Catalog catalog;
  };
  mutable std::mutex mutex_;
  // Selections are kept for the life of the object, so a pointer read once stays valid.
  std::vector<std::unique_ptr<Selection>> kept_;
  std::atomic<const Selection*> selected_ = nullptr;
  std::atomic<const Selection*> main_ = nullptr;
};

// Localization::process().text(...)
std::string text(std::string_view key, std::string_view fallback, const Replacements& replacements = {});

}  // namespace vorlune::localization
