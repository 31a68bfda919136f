/*
 * Checks the shape of JSON members: whether an object has exactly a given set of keys, and whether
 * a value is an integer that is not negative.
 */
#include "common/json/fields.h"

namespace vorlune::json {

bool has_exact_keys(const Json& value, std::span<const std::string_view> names) {
  // Equal size plus every listed name being present means there are no extra keys.
  if (!value.is_object() || value.size() != names.size()) return false;
  for (std::string_view name : names) {
    if (!value.contains(name)) return false;
  }
  return true;
}

bool has_exact_keys(const Json& value, std::initializer_list<std::string_view> names) {
  return has_exact_keys(value, std::span<const std::string_view>(names.begin(), names.size()));
}

std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Integers that were read as signed land here; only those at or above zero pass.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace vorlune::json
