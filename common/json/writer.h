#pragma once
// The canonical JSON writer: members in the byte order of their keys, no white space, UTF-8
// written as is, the short escapes \b \t \n \f \r \" \\ and \u00xx (lower case) for the other
// control bytes. It writes into a sink the caller supplies, so that a secret document can go
// straight into a buffer that wipes itself, and walks an explicit stack, so nesting costs heap,
// never the thread's stack.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/result.h"

namespace vorlune::json {

class Sink {
 public:
  virtual ~Sink() = default;
  // False refuses the piece (the sink is full); the writer then stops.
  virtual bool append(std::string_view piece) = 0;
};

// Appends to a string while the whole stays within `max_bytes`.
class StringSink final : public Sink {
 public:
  StringSink(std::string& out, std::size_t max_bytes) : out_(out), max_bytes_(max_bytes) {}
  bool append(std::string_view piece) override;

 private:
  std::string& out_;
  std::size_t max_bytes_;
};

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
