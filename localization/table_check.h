#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace vorlune::localization {

// Checks a folder of language tables: one "<code>.lproj/Localizable.strings" for each of the 18
// languages, each well formed, with exactly the keys of the English table, no empty text, and in
// every text the same placeholders as the English one. Returns one line per problem.
std::vector<std::string> checkTables(const std::filesystem::path& folder);

}  // namespace vorlune::localization
