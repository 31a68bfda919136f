#pragma once
// JSON string literals, as every program writes them: the short escapes \b \t \n \f \r \" \\,
// \u00xx (lower case) for the other control bytes, and every other character as it is ('/', DEL,
// U+2028 and U+2029 included). Text that is not UTF-8 is refused by the strict writer; the lossy
// one always writes a literal, with such bytes replaced or copied as the caller chooses.
#include <string>
#include <string_view>

#include "common/json/sink.h"
#include "common/result.h"

namespace vorlune::json {

enum class LiteralError { sink_refused, not_utf8 };

// Writes `text` in quotes, or refuses it when it is not UTF-8 (the canonical writer). Runs of
// bytes that need no escape go to the sink in one piece, so a refusal may leave a partial literal.
Result<void, LiteralError> write_string_literal(std::string_view text, Sink& sink);

// What becomes of each byte that starts no UTF-8 character in a lossy literal.
enum class InvalidUtf8 {
  replace,  // U+FFFD (the restorer's reports)
  copy,     // the byte as it is (the keeper's lines)
};

// Only the sink can stop a lossy literal.
struct SinkRefused {
  bool operator==(const SinkRefused&) const = default;
};

// Writes `text` in quotes, each byte that starts no character replaced or copied as `invalid` says.
Result<void, SinkRefused> write_lossy_string_literal(std::string_view text, InvalidUtf8 invalid, Sink& sink);
std::string lossy_string_literal(std::string_view text, InvalidUtf8 invalid);

}  // namespace vorlune::json
