#include "common/json/writer.h"

#include <cstdint>
#include <vector>

namespace vorlune::json {

namespace {

constexpr std::uint64_t kCountedLimit = std::uint64_t{1} << 53;

// Length of the well-formed UTF-8 sequence starting at text[i], or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return length;
}

std::string_view short_escape(unsigned char byte) {
  switch (byte) {
    case 0x08:
      return "\\b";
    case 0x09:
      return "\\t";
    case 0x0A:
      return "\\n";
    case 0x0C:
      return "\\f";
    case 0x0D:
      return "\\r";
    case 0x22:
      return "\\\"";
    case 0x5C:
      return "\\\\";
    default:
      return {};
  }
}

// Runs of bytes that need no escape go to the sink in one piece.
Result<void, WriteError> write_text(std::string_view text, Sink& sink) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (!sink.append("\"")) return WriteError::sink_refused;
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != 0x22 && byte != 0x5C) {
      const std::size_t length = utf8_sequence(text, i);
      if (length == 0) return WriteError::not_utf8;
      i += length;
      continue;
    }
    if (i > run && !sink.append(text.substr(run, i - run))) return WriteError::sink_refused;
    std::string_view escape = short_escape(byte);
    const char wide[6] = {'\\', 'u', '0', '0', kDigits[byte >> 4], kDigits[byte & 0x0F]};
    if (escape.empty()) escape = std::string_view(wide, sizeof wide);
    if (!sink.append(escape)) return WriteError::sink_refused;
    run = ++i;
  }
  if (i > run && !sink.append(text.substr(run, i - run))) return WriteError::sink_refused;
  if (!sink.append("\"")) return WriteError::sink_refused;
  return {};
}

Result<void, WriteError> write_number(const Json& value, Sink& sink, Numbers numbers) {
  std::string text;
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (numbers == Numbers::counted && n >= kCountedLimit) return WriteError::number_refused;
    text = std::to_string(n);
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (numbers == Numbers::counted && (n < 0 || static_cast<std::uint64_t>(n) >= kCountedLimit)) {
      return WriteError::number_refused;
    }
    text = std::to_string(n);
  } else {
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
      return WriteError::not_writable;
  }
}

}  // namespace

bool StringSink::append(std::string_view piece) {
  if (out_.size() > max_bytes_ || piece.size() > max_bytes_ - out_.size()) return false;
  out_.append(piece);
  return true;
}

Result<void, WriteError> write_canonical(const Json& value, Sink& sink, Numbers numbers) {
  std::vector<Frame> stack;
  VORLUNE_TRY(begin(value, sink, numbers, stack));
  while (!stack.empty()) {
    Frame& top = stack.back();
    const bool is_object = top.container->is_object();
    if (top.next == top.container->cend()) {
      stack.pop_back();
      if (!sink.append(is_object ? "}" : "]")) return WriteError::sink_refused;
      continue;
    }
    if (!top.first && !sink.append(",")) return WriteError::sink_refused;
    top.first = false;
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
  if (!sink.append("\n")) return WriteError::sink_refused;
  return text;
}

}  // namespace vorlune::json
