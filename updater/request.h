#pragma once
// The command line: exactly eight option/value pairs, checked into an UpdateRequest, and the
// small scan for the language options that runs before anything else is checked.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "updater/update_error.h"

namespace vorlune::updater {

struct UpdateRequest {
  std::int32_t parentPid = 0;
  std::string diskImage;
  std::string target;
  std::string expectedVersion;
  std::string expectedBuild;
  std::string statusFile;
  std::string stateDirectory;
  std::string localizationBundle;
};

inline constexpr const char* kTargetName = "Vorlune AI.app";
inline constexpr const char* kLanguageBundleName = "VorluneUpdaterLocalization.bundle";

// `path` made absolute against `currentDirectory` and cleared of "." and ".." (links not resolved).
std::string standardizedPath(const std::string& path, const std::string& currentDirectory);

// `arguments` without the program path. Every failure is invalidArguments.
Result<UpdateRequest, UpdateError> parseArguments(const std::vector<std::string>& arguments,
                                                  const std::string& currentDirectory);

struct LanguageOptions {
  std::string stateDirectory;
  std::string localizationBundle;
};
// The values of the first "--state-directory" and "--localization-bundle", standardized; none when
// either is missing or is the last argument.
std::optional<LanguageOptions> languageOptions(const std::vector<std::string>& arguments,
                                               const std::string& currentDirectory);

}  // namespace vorlune::updater
