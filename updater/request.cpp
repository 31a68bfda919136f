/*
 * Turns the raw command line into a checked UpdateRequest. readPairs demands exactly the eight
 * options, parsePid and two patterns check the numbers, and every path is standardized against the
 * current directory. Each placed path's folder and name are then compared as strings with the
 * updates folder under the state directory. languageOptions is a looser scan: it looks for only
 * two options and does not check where they point.
 */
#include "updater/request.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <limits>
#include <map>
#include <regex>

#include "common/text.h"

namespace vorlune::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 8> kOptions = {
    "--parent-pid", "--dmg",    "--target",          "--version",
    "--build",      "--status", "--state-directory", "--localization-bundle"};

const UpdateError kInvalid = updateError(UpdateErrorKind::invalidArguments);

// An optional sign, then decimal digits only, within the 32-bit range.
std::optional<std::int32_t> parsePid(const std::string& text) {
  std::size_t at = 0;
  bool negative = false;
  // A leading sign is consumed, and "-" marks the value negative; a lone sign or empty text fails
  // on the next line.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; at < text.size(); ++at) {
    if (!std::isdigit(static_cast<unsigned char>(text[at]))) return std::nullopt;
    value = value * 10 + (text[at] - '0');
    // The limit is one above INT32_MAX so that "-2147483648" can still be read; the value never
    // exceeds that limit before a multiply by 10, so the 64-bit sum cannot overflow.
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  value = negative ? -value : value;
  // Only positive values can exceed INT32_MAX here: "2147483648" passes the loop as 2^31 and is
  // refused now, while "-2147483648" becomes INT32_MIN.
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::string folderOf(const std::string& path) { return fs::path(path).parent_path().string(); }
std::string nameOf(const std::string& path) { return fs::path(path).filename().string(); }

// The eight pairs by option; a repeated option keeps its later value.
std::optional<std::map<std::string, std::string>> readPairs(const std::vector<std::string>& arguments) {
  // Sixteen arguments make eight option/value pairs; values are taken from odd positions, so a
  // value may itself look like an option.
  if (arguments.size() != 16) return std::nullopt;
  std::map<std::string, std::string> values;
  for (std::size_t i = 0; i < arguments.size(); i += 2) values[arguments[i]] = arguments[i + 1];
  // With eight keys possible, a repeated option leaves at most seven distinct ones and fails here,
  // and an unknown option fails the membership loop.
  if (values.size() != kOptions.size()) return std::nullopt;
  for (const char* option : kOptions) {
    if (!values.count(option)) return std::nullopt;
  }
  return values;
}

}  // namespace

std::string standardizedPath(const std::string& path, const std::string& currentDirectory) {
  const fs::path absolute = fs::path(path).is_absolute() ? fs::path(path) : fs::path(currentDirectory) / path;
  // lexically_normal removes "." and ".." without touching the disk, and the loop drops trailing
  // slashes but keeps a lone "/"; e.g. "/a/b/../c/" becomes "/a/c".
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

Result<UpdateRequest, UpdateError> parseArguments(const std::vector<std::string>& arguments,
                                                  const std::string& currentDirectory) {
  const auto values = readPairs(arguments);
  if (!values) return kInvalid;
  const auto pid = parsePid(values->at("--parent-pid"));
  // Values below 2 are refused, including every negative id.
  if (!pid || *pid < 2) return kInvalid;
  // The version must be three dot-separated decimal numbers, e.g. 1.4.0; the build must be a
  // positive decimal with no leading zero, so 120 passes but 0120 and 0 fail.
  static const std::regex kVersion("^[0-9]+\\.[0-9]+\\.[0-9]+$");
  static const std::regex kBuild("^[1-9][0-9]*$");
  UpdateRequest request;
  request.parentPid = *pid;
  request.expectedVersion = values->at("--version");
  request.expectedBuild = values->at("--build");
  if (!std::regex_match(request.expectedVersion, kVersion) || !std::regex_match(request.expectedBuild, kBuild)) {
    return kInvalid;
  }
  auto standardize = [&](const char* option) { return standardizedPath(values->at(option), currentDirectory); };
  request.diskImage = standardize("--dmg");
  request.target = standardize("--target");
  request.statusFile = standardize("--status");
  request.stateDirectory = standardize("--state-directory");
  request.localizationBundle = standardize("--localization-bundle");
  // The updates folder is standardized the same way so that the string comparisons below see one
  // form; e.g. state directory /x/state gives /x/state/updates.
  const std::string updates = standardizedPath(request.stateDirectory + "/updates", currentDirectory);
  // The image must end in .dmg in any letter case and sit directly in the updates folder, as must
  // the status file under its fixed name and the language bundle; for the target only the name is
  // fixed, not its folder.
  const bool placed = ascii_lower(fs::path(request.diskImage).extension().string()) == ".dmg" &&
                      folderOf(request.diskImage) == updates && nameOf(request.target) == kTargetName &&
                      nameOf(request.statusFile) == "update-status.json" && folderOf(request.statusFile) == updates &&
                      nameOf(request.localizationBundle) == kLanguageBundleName &&
                      folderOf(request.localizationBundle) == updates;
  if (!placed) return kInvalid;
  return request;
}

std::optional<LanguageOptions> languageOptions(const std::vector<std::string>& arguments,
                                               const std::string& currentDirectory) {
  auto valueOf = [&](const char* option) -> std::optional<std::string> {
    const auto it = std::find(arguments.begin(), arguments.end(), option);
    // An option that is the last argument has no value and counts as missing; only the first
    // occurrence of each option is used.
    if (it == arguments.end() || it + 1 == arguments.end()) return std::nullopt;
    return standardizedPath(*(it + 1), currentDirectory);
  };
  const auto state = valueOf("--state-directory");
  const auto bundle = valueOf("--localization-bundle");
  if (!state || !bundle) return std::nullopt;
  return LanguageOptions{*state, *bundle};
}

}  // namespace vorlune::updater
