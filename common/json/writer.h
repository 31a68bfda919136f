#pragma once
// The canonical JSON writer: members in the byte order of their keys, no white space, strings as
// common/json/string_literal.h writes them with text that is not UTF-8 refused. It writes into a
// sink the caller supplies, so that a secret document can go straight into a buffer that wipes
// itself, and walks an explicit stack, so nesting costs heap, never the thread's stack.
#include <cstddef>
#include <string>

#include "common/json/json.h"
#include "common/json/sink.h"
#include "common/result.h"

namespace vorlune::json {

enum class Numbers {
  finite,   // any integer; floating point in the JSON library's shortest form
  counted,  // only integers 0 .. 2^53 - 1
};

enum class WriteError {
  sink_refused,
  number_refused,
  not_utf8,
  not_writable,  // binary or discarded values
};

// Writes `value` (any root kind) without a closing line feed.
Result<void, WriteError> write_canonical(const Json& value, Sink& sink, Numbers numbers);

// The canonical text of `value` followed by one line feed, within `max_bytes`.
Result<std::string, WriteError> canonical_line(const Json& value, Numbers numbers, std::size_t max_bytes);

}  // namespace vorlune::json
