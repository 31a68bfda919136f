#pragma once
#include <string>
#include <vector>

namespace vorlune::updater {

// Chooses the message language from the state directory's saved choice (else the preferred
// languages, else English) and the staged language bundle named on the command line. Never fails:
// with the options missing, misnamed or the bundle unreadable, texts stay English.
void configureLocalizationFromArguments(const std::vector<std::string>& arguments, const std::string& currentDirectory);

}  // namespace vorlune::updater
