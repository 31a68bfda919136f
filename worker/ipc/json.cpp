/*
 * Applies the control-payload bounds (depth 16, 16384 values, no NUL, finite numbers) on top of
 * the shared JSON reader and writer. parse_strict_json checks text as it reads it, validate_value
 * checks a value that is already built, and canonical_control_json validates before it writes
 * canonical text. parse_canonical chains parsing and writing so that only bytes identical to their
 * own canonical form are accepted. refuse maps each library failure kind to a ProtocolError with a
 * fixed message.
 */
#include "worker/ipc/json.h"

#include <limits>

#include "common/json/reader.h"
#include "common/json/writer.h"

namespace vorlune::inference::ipc {

namespace {

constexpr json::ReadRules kControlRules{kMaxJsonDepth, kMaxJsonValues, /*nul_allowed=*/false};

// Each listed failure kind gets its own fixed message; a kind value outside these cases reaches
// the generic message at the end.
[[noreturn]] void refuse(const json::ReadFailure& failure) {
  switch (failure.kind) {
    case json::ReadError::not_json:
      throw ProtocolError("control payload is not valid JSON: " + failure.detail);
    case json::ReadError::duplicate_key:
      throw ProtocolError("control JSON contains a duplicate object key");
    case json::ReadError::too_deep:
      throw ProtocolError("control JSON exceeds maximum nesting depth");
    case json::ReadError::too_many_values:
      throw ProtocolError("control JSON contains too many values");
    case json::ReadError::nul_in_key:
      throw ProtocolError("control JSON key contains NUL");
    case json::ReadError::nul_in_string:
      throw ProtocolError("control JSON contains NUL");
    case json::ReadError::non_finite_number:
      throw ProtocolError("control JSON contains a non-finite number");
  }
  throw ProtocolError("control payload is not valid JSON");
}

}  // namespace

Json parse_strict_json(std::string_view bytes) {
  auto value = json::read_strict(bytes, kControlRules);
  if (!value) refuse(value.error());
  return std::move(value).value();
}

std::size_t validate_value(const Json& value, std::size_t depth) {
  json::ReadRules rules = kControlRules;
  // The depth budget left for the subtree: a value at depth 3 may nest 13 more levels; past 16 the
  // budget is 0 and the next line refuses anyway.
  rules.max_depth = depth > kMaxJsonDepth ? 0 : kMaxJsonDepth - depth;
  if (depth > kMaxJsonDepth) refuse(json::ReadFailure{json::ReadError::too_deep, {}});
  const auto count = json::check_bounds(value, rules);
  if (!count) refuse(count.error());
  return count.value();
}

void validate_bounded_json(const Json& value) { validate_value(value, 0); }

std::string canonical_control_json(const Json& value) {
  validate_bounded_json(value);
  if (!value.is_object()) throw ProtocolError("control payload must be an object");
  // The whole text is written before its length is judged, so that text which is not UTF-8
  // fails the same way however long it is.
  auto text = json::canonical_line(value, json::Numbers::finite, std::numeric_limits<std::size_t>::max());
  if (!text) {
    // Only text that is not UTF-8 gets here: the JSON library raises its own error for it.
    (void)value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
    throw ProtocolError("control payload cannot be written");
  }
  if (text->size() > kMaxControlBytes) throw ProtocolError("control payload exceeds maximum length");
  return std::move(text).value();
}

std::optional<Json> parse_canonical(std::string_view bytes, std::size_t max_bytes) {
  if (bytes.size() > max_bytes) return std::nullopt;
  // A ProtocolError for text that is not strict JSON is not caught here; it propagates to the
  // caller.
  Json value = parse_strict_json(bytes);
  if (!value.is_object()) return std::nullopt;
  std::string canonical;
  try {
    canonical = canonical_control_json(value);
  } catch (const ProtocolError&) {
    return std::nullopt;
  }
  // A byte-for-byte comparison: any difference from the canonical text, for example a missing
  // final line feed, returns nothing.
  if (canonical != bytes) return std::nullopt;
  return value;
}

}  // namespace vorlune::inference::ipc
