#pragma once
// The strict JSON reader: strict syntax, no key twice within one object, then the bounds of the
// rules below, checked on an explicit stack so that no input can deepen the thread's stack.
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/result.h"

namespace vorlune::json {

struct ReadRules {
  std::size_t max_depth = std::numeric_limits<std::size_t>::max();   // the root sits at depth 0
  std::size_t max_values = std::numeric_limits<std::size_t>::max();  // values and keys alike
  bool nul_allowed = false;                                          // NUL in keys and strings
};

enum class ReadError {
  not_json,
  duplicate_key,
  too_deep,
  too_many_values,
  nul_in_key,
  nul_in_string,
  non_finite_number,
};

struct ReadFailure {
  ReadError kind;
  std::string detail;  // not_json: the JSON library's own message; empty otherwise

  bool operator==(const ReadFailure&) const = default;
};

// Reads one JSON text of any root kind. A syntax error wins over a repeated key, and a repeated
// key over the bounds.
Result<Json, ReadFailure> read_strict(std::string_view bytes, const ReadRules& rules);

// The bounds alone, for a value built in memory: the number of values and keys in it, or the
// first failure in document order.
Result<std::size_t, ReadFailure> check_bounds(const Json& value, const ReadRules& rules);

}  // namespace vorlune::json
