#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "worker/ipc/protocol_error.h"

namespace vorlune::inference::ipc {

using Json = vorlune::json::Json;

inline constexpr std::size_t kMaxJsonDepth = 16;
inline constexpr std::size_t kMaxJsonValues = 16384;
inline constexpr std::size_t kMaxControlBytes = 1048576;

// Reads one JSON text: strict syntax, no duplicate keys within one object, then the
// bounds below. Any root value is returned; callers that need an object test for it.
Json parse_strict_json(std::string_view bytes);

// Depth, value count, NUL in keys and strings, finite numbers. Returns the number of
// values (and keys) in the subtree rooted at `value`, which sits at `depth`.
std::size_t validate_value(const Json& value, std::size_t depth);
void validate_bounded_json(const Json& value);

// The canonical text of an object, ending in one line feed. A string that is not valid
// UTF-8 makes the JSON library throw its own error (not a ProtocolError).
std::string canonical_control_json(const Json& value);

// Accepts `bytes` only when they are within `max_bytes` and are exactly the canonical text
// of what they parse to. Returns the value, or nothing when the bytes are too long or not
// canonical; raises ProtocolError when they are not strict JSON at all.
std::optional<Json> parse_canonical(std::string_view bytes, std::size_t max_bytes);

}  // namespace vorlune::inference::ipc
