/*
 * Writes a Json value as canonical text into a Sink, walking an explicit stack of open containers
 * instead of recursing. `begin` writes a scalar or opens a container and pushes its frame.
 * `write_canonical` then loops over the top frame, writing commas, keys and closing brackets, and
 * stops at the first error from the sink or from a writer, which may leave partial text in the
 * sink. `canonical_line` wraps this with a bounded StringSink and a closing line feed.
 */
#include "common/json/writer.h"

#include <cstdint>
#include <vector>

#include "common/json/string_literal.h"

namespace vorlune::json {

namespace {

// 2^53: under Numbers::counted, 9007199254740991 passes and 9007199254740992 is refused.
constexpr std::uint64_t kCountedLimit = std::uint64_t{1} << 53;

Result<void, WriteError> write_text(std::string_view text, Sink& sink) {
  const auto written = write_string_literal(text, sink);
  if (written) return {};
  // Maps the literal writer's two failures onto the writer's own error set.
  return written.error() == LiteralError::not_utf8 ? WriteError::not_utf8 : WriteError::sink_refused;
}

Result<void, WriteError> write_number(const Json& value, Sink& sink, Numbers numbers) {
  std::string text;
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (numbers == Numbers::counted && n >= kCountedLimit) return WriteError::number_refused;
    text = std::to_string(n);
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    // In counted mode a negative signed integer is refused before any cast, as well as any value
    // at or above the limit.
    if (numbers == Numbers::counted && (n < 0 || static_cast<std::uint64_t>(n) >= kCountedLimit)) {
      return WriteError::number_refused;
    }
    text = std::to_string(n);
  } else {
    // Counted mode refuses every floating-point number, even a whole one such as 2.0.
    if (numbers == Numbers::counted) return WriteError::number_refused;
    text = value.dump();  // the library's shortest round-trip form
  }
  if (!sink.append(text)) return WriteError::sink_refused;
  return {};
}

// One open array or object; objects walk their members in key order, which is the map's order.
struct Frame {
  const Json* container;
  Json::const_iterator next;
  // Keeps a comma from being written before the first member.
  bool first = true;
};

// Writes a scalar, or opens a container and pushes its frame.
Result<void, WriteError> begin(const Json& value, Sink& sink, Numbers numbers, std::vector<Frame>& stack) {
  switch (value.type()) {
    case Json::value_t::null:
      return sink.append("null") ? Result<void, WriteError>() : WriteError::sink_refused;
    case Json::value_t::boolean:
      return sink.append(value.get<bool>() ? "true" : "false") ? Result<void, WriteError>() : WriteError::sink_refused;
    case Json::value_t::string:
      return write_text(value.get_ref<const std::string&>(), sink);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return write_number(value, sink, numbers);
    case Json::value_t::array:
    case Json::value_t::object:
      if (!sink.append(value.is_array() ? "[" : "{")) return WriteError::sink_refused;
      stack.push_back(Frame{&value, value.cbegin()});
      return {};
    default:
      // The remaining kinds (binary and discarded values) have no JSON text.
      return WriteError::not_writable;
  }
}

}  // namespace

Result<void, WriteError> write_canonical(const Json& value, Sink& sink, Numbers numbers) {
  std::vector<Frame> stack;
  VORLUNE_TRY(begin(value, sink, numbers, stack));
  while (!stack.empty()) {
    Frame& top = stack.back();
    const bool is_object = top.container->is_object();
    // `is_object` is read before the pop, because popping makes `top` dangle and the closing
    // bracket still needs the container's kind.
    if (top.next == top.container->cend()) {
      stack.pop_back();
      if (!sink.append(is_object ? "}" : "]")) return WriteError::sink_refused;
      continue;
    }
    if (!top.first && !sink.append(",")) return WriteError::sink_refused;
    top.first = false;
    // The iterator moves on before `begin` can push a child frame, since the push may move the
    // frames and invalidate `top`.
    const auto member = top.next++;
    if (is_object) {
      VORLUNE_TRY(write_text(member.key(), sink));
      if (!sink.append(":")) return WriteError::sink_refused;
    }
    VORLUNE_TRY(begin(*member, sink, numbers, stack));  // may invalidate `top`
  }
  return {};
}

Result<std::string, WriteError> canonical_line(const Json& value, Numbers numbers, std::size_t max_bytes) {
  std::string text;
  StringSink sink(text, max_bytes);
  VORLUNE_TRY(write_canonical(value, sink, numbers));
  // The line feed counts against `max_bytes` too: a 10-byte text with `max_bytes` 10 fails with
  // sink_refused.
  if (!sink.append("\n")) return WriteError::sink_refused;
  return text;
}

}  // namespace vorlune::json
