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

// Length of the longest prefix of whole characters; `rest` says what follows it.
std::size_t complete_prefix(std::string_view bytes, Scan& rest) {
  std::size_t at = 0;
  rest = Scan::kComplete;
  while (at < bytes.size()) {
    std::size_t length = 0;
    rest = scan_character(bytes, at, length);
    if (rest != Scan::kComplete) break;
    at += length;
  }
  return at;
}

}  // namespace

std::string Utf8Stream::push(std::string_view piece) {
  pending_.append(piece);
  Scan rest = Scan::kComplete;
  const std::size_t complete = complete_prefix(pending_, rest);
  if (complete == pending_.size()) {
    std::string delta;
    delta.swap(pending_);
    return delta;
  }
  if (pending_.size() <= kMaxHeldBytes) return {};
  if (rest == Scan::kInvalid) throw std::runtime_error("model emitted invalid UTF-8");
  std::string delta = pending_.substr(0, complete);
  pending_.erase(0, complete);
  return delta;
}

bool Utf8Stream::pending_can_complete() const {
  Scan rest = Scan::kComplete;
  complete_prefix(pending_, rest);
  return rest != Scan::kInvalid;
}

std::string Utf8Stream::release_complete_part() {
  Scan rest = Scan::kComplete;
  std::string delta = pending_.substr(0, complete_prefix(pending_, rest));
  pending_.clear();
  return delta;
}

bool is_valid_utf8(std::string_view bytes) {
  Scan rest = Scan::kComplete;
  return complete_prefix(bytes, rest) == bytes.size();
}

}  // namespace vorlune::inference
