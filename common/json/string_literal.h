#pragma once
// JSON string literals, as every program writes them: the short escapes \b \t \n \f \r \" \\,
// \u00xx (lower case) for the other control bytes, and every other character as it is ('/', DEL,
// U+2028 and U+2029 included). Bytes that are not UTF-8 are the caller's choice.
#include <optional>
#include <string>
#include <string_view>

#include "common/json/sink.h"
#include "common/result.h"

namespace vorlune::json {

enum class InvalidUtf8 {
  refuse,   // the text is not written (the canonical writer)
  replace,  // each byte that starts no character becomes U+FFFD (the restorer's reports)
  copy,     // the bytes go out as they are (the keeper's lines)
};

enum class LiteralError { sink_refused, not_utf8 };

// Writes `text` in quotes; runs of bytes that need no escape go to the sink in one piece.
Result<void, LiteralError> write_string_literal(std::string_view text, InvalidUtf8 invalid, Sink& sink);

// The literal as a string: nothing only for a text that is not UTF-8 under InvalidUtf8::refuse.
std::optional<std::string> string_literal(std::string_view text, InvalidUtf8 invalid);

}  // namespace vorlune::json
