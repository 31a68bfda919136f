#include "worker/engine/utf8_stream.h"

#include <stdexcept>

namespace vorlune::inference {

namespace {

enum class Scan { kComplete, kIncomplete, kInvalid };

// Looks at the character starting at bytes[at]. For a complete one, `length` is its size.
// Each continuation byte is checked against the range that keeps the character valid
// (no overlong form, no surrogate, nothing above U+10FFFF), so an unfinished character is
// reported incomplete only when some continuation could still complete it.
Scan scan_character(std::string_view bytes, std::size_t at, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  unsigned char second_low = 0x80, second_high = 0xBF;
  if (lead < 0x80) {
    length = 1;
    return Scan::kComplete;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return Scan::kInvalid;  // a continuation byte, C0, C1 or F5..FF where a character starts
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= bytes.size()) return Scan::kIncomplete;
    const auto byte = static_cast<unsigned char>(bytes[at + i]);
    const unsigned char low = i == 1 ? second_low : 0x80;
    const unsigned char high = i == 1 ? second_high : 0xBF;
    if (byte < low || byte > high) return Scan::kInvalid;
  }
  return Scan::kComplete;
}

}  // namespace

std::string Utf8Stream::push(std::string_view piece) {
  pending_.append(piece);
  std::size_t at = 0;
  while (at < pending_.size()) {
    std::size_t length = 0;
    const Scan scan = scan_character(pending_, at, length);
    if (scan == Scan::kInvalid) throw std::runtime_error("model emitted invalid UTF-8");
    if (scan == Scan::kIncomplete) break;
    at += length;
  }
  std::string complete = pending_.substr(0, at);
  pending_.erase(0, at);
  return complete;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t length = 0;
    if (scan_character(bytes, at, length) != Scan::kComplete) return false;
    at += length;
  }
  return true;
}

}  // namespace vorlune::inference
