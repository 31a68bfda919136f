#pragma once
// The pretty JSON form of the program's reports: one member per line, two spaces per level.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vorlune::restorer {

using JsonScalarOrList = std::variant<std::string, std::uint64_t, double, bool, std::vector<std::string>>;
using JsonMembers = std::vector<std::pair<std::string, JsonScalarOrList>>;

// An object whose members come out in the order given.
std::string pretty_json_object(const JsonMembers& members);

// A JSON string literal; bytes that are not UTF-8 become U+FFFD.
std::string json_string_literal(const std::string& text);

// The shortest decimal form that reads back to the same double ("0.25", "3.0", "1e-7").
std::string json_double(double value);

}  // namespace vorlune::restorer
