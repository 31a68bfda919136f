/*
 * Stores the chosen interface language as a one-member JSON file in the state directory.
 * appLocaleText builds the text and writeAppLocale replaces the file with it. readAppLocale opens,
 * checks and reads the file, then parseAppLocale turns its bytes into a language.
 */
#include "formats/app_locale/app_locale.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "common/json/reader.h"

namespace vorlune::formats {
namespace {

// Far beyond any honest file; a larger one is not read into memory.
constexpr std::size_t kMaxFileBytes = 64 * 1024;
// Limits the reader to 64 nesting levels and 4096 values, far more than the one-member document
// needs.
constexpr json::ReadRules kReadRules{.max_depth = 64, .max_values = 4096, .nul_allowed = false};

}  // namespace

std::string appLocaleText(localization::Language language) {
  return std::string("{\"locale\":\"") + std::string(localization::code(language)) + "\"}";
}

std::optional<localization::Language> parseAppLocale(std::string_view bytes) {
  auto document = json::read_strict(bytes, kReadRules);
  if (!document || !document->is_object()) return std::nullopt;
  const auto locale = document->find("locale");
  if (locale == document->end() || !locale->is_string()) return std::nullopt;
  // The tag goes through normalize, so a string that names no interface language still yields
  // none.
  return localization::normalize(locale->get_ref<const std::string&>());
}

std::optional<localization::Language> readAppLocale(const platform::Directory& stateDirectory) {
  // Non-blocking, so that a FIFO planted under the name cannot stall the reader.
  auto file = stateDirectory.openFile(std::string(kAppLocaleFile), O_RDONLY | O_NONBLOCK);
  if (!file) return std::nullopt;
  struct stat status {};
  // Anything but a regular file, such as a directory or a FIFO, counts as no saved language.
  if (::fstat(file->get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  auto bytes = platform::readToEnd(file->get(), kMaxFileBytes);
  // If readToEnd gives no bytes within kMaxFileBytes, the language counts as not saved.
  if (!bytes) return std::nullopt;
  return parseAppLocale(*bytes);
}

platform::SystemStatus writeAppLocale(const platform::Directory& stateDirectory, localization::Language language) {
  return stateDirectory.replaceFile(std::string(kAppLocaleFile), appLocaleText(language), 0600);
}

}  // namespace vorlune::formats
