/*
 * Builds one JSON line in out_. Pieces go through append, which refuses any piece that would pass
 * bound_ and then sets overflow_ for good, so finish yields nothing rather than a truncated line.
 * need_comma_ decides whether the next value needs a comma: opening a container or writing a key
 * clears it, and each value or closed container sets it. Values inside arrays and objects are
 * therefore separated without the caller writing commas.
 */
#include "keeper/json_line.h"

#include <unistd.h>

#include <cerrno>

#include "common/json/string_literal.h"
#include "platform/files/descriptor_io.h"

namespace vorlune::keeper {

void JsonLine::append(std::string_view piece) {
  if (overflow_) return;
  // out_ never grows past bound_, so the subtraction cannot wrap. For example, with a bound of
  // 16384 and 16380 bytes written, a 5-byte piece overflows and a 4-byte piece fits.
  if (piece.size() > bound_ - out_.size()) {
    overflow_ = true;
    return;
  }
  out_.append(piece);
}

void JsonLine::separate() {
  if (need_comma_) append(",");
  need_comma_ = true;
}

JsonLine& JsonLine::open_object() {
  separate();
  append("{");
  need_comma_ = false;
  return *this;
}

JsonLine& JsonLine::close_object() {
  append("}");
  need_comma_ = true;
  return *this;
}

JsonLine& JsonLine::open_array() {
  separate();
  append("[");
  need_comma_ = false;
  return *this;
}

JsonLine& JsonLine::close_array() {
  append("]");
  need_comma_ = true;
  return *this;
}

JsonLine& JsonLine::key(std::string_view name) {
  // The name goes through text, so it is quoted and escaped like any value and gets its own
  // leading comma when one is due.
  text(name);
  append(":");
  need_comma_ = false;
  return *this;
}

JsonLine& JsonLine::text(std::string_view value) {
  separate();
  append(json::lossy_string_literal(value, json::InvalidUtf8::copy));
  return *this;
}

JsonLine& JsonLine::number(std::uint64_t value) {
  separate();
  append(std::to_string(value));
  return *this;
}

JsonLine& JsonLine::signed_number(std::int64_t value) {
  separate();
  append(std::to_string(value));
  return *this;
}

JsonLine& JsonLine::boolean(bool value) {
  separate();
  append(value ? "true" : "false");
  return *this;
}

JsonLine& JsonLine::null() {
  separate();
  append("null");
  return *this;
}

JsonLine& JsonLine::optional_text(const std::optional<std::string>& value) { return value ? text(*value) : null(); }

std::optional<std::string> JsonLine::finish() {
  // The line feed counts against the bound, so a line that fits only without it is still dropped
  // whole.
  append("\n");
  if (overflow_) return std::nullopt;
  return std::move(out_);
}

bool write_line(int fd, std::string_view line) { return static_cast<bool>(platform::writeAll(fd, line)); }

}  // namespace vorlune::keeper
