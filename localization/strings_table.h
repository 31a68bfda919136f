#pragma once
#include <cstddef>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>

namespace vorlune::localization {

// One "Localizable" table: the texts of one language by key, read from a Localizable.strings
// file in UTF-8:   /* comment */  "key" = "value";   // comment
// Strings take the escapes \" \\ \n \t \r and \UXXXX (a code point in four hexadecimal digits).
using StringsTable = std::map<std::string, std::string, std::less<>>;

struct StringsParseError {
  std::size_t line = 0;
  std::string message;
};

// A table with a syntax error, invalid UTF-8 or a key given twice is refused as a whole.
std::optional<StringsTable> parseStrings(std::string_view text, StringsParseError* error = nullptr);

// The placeholders ("{{name}}", "{{statusCode_0}}") a text contains, in order of appearance.
std::multiset<std::string> placeholders(std::string_view text);

}  // namespace vorlune::localization
