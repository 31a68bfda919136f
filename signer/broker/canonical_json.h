#pragma once
// The broker's proof that a document is canonical JSON: parse it, write the parsed value back
// in canonical form, and accept the input only when the two are the same bytes.
#include <cstdint>
#include <exception>
#include <optional>
#include <span>

#include "common/json/json.h"

#include "signer/broker/zeroize.h"

namespace vorlune::signer {

using JSONValue = json::Json;

// The JSON reader refused the bytes (not JSON at all, invalid UTF-8, ...). It carries no text of
// its own: the command ends in the rejection line like every other failure.
class JSONReaderFailure : public std::exception {
 public:
  const char* what() const noexcept override { return "JSON reader refused the input"; }
};

// True when the value and everything inside it is null, text, boolean, a canonical unsigned
// integer, or an array or object of such values. The walk keeps its own stack, so nesting depth
// is bounded only by memory, never by the thread's stack.
bool validCanonicalJSONValue(const JSONValue& value);

// The value's canonical text and one closing line feed, or nothing when the value holds a kind
// that is not allowed or when the text would exceed maximumBytes. The limit is checked before
// every append, so no more than maximumBytes are ever built. Iterative like the check above.
std::optional<ZeroizingBytes> canonicalJSONBytes(const JSONValue& value, std::int64_t maximumBytes);

// The parsed value when `bytes` are exactly the canonical text of that value followed by one line
// feed and fit in maximumBytes; nothing when they parse but are not canonical (or are empty, too
// long or lack the line feed). Throws JSONReaderFailure when the reader refuses the bytes.
std::optional<JSONValue> canonicalJSONObject(std::span<const std::uint8_t> bytes, std::int64_t maximumBytes);

}  // namespace vorlune::signer
