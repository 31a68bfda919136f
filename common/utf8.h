#pragma once
// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. Besides whole texts,
// the checks tell a character cut off by the end of the bytes, which a stream may still complete,
// from bytes that no continuation can make valid.
#include <cstddef>
#include <string_view>

namespace vorlune {

enum class Utf8Scan {
  complete,    // a whole character
  incomplete,  // the start of a character, cut off by the end of the bytes, that could still be completed
  invalid,     // bytes that no continuation makes a character
};

// What starts at text[at] (at < text.size()): `length` is the size of a complete character.
struct Utf8Character {
  Utf8Scan scan = Utf8Scan::invalid;
  std::size_t length = 0;
};
Utf8Character scan_utf8_character(std::string_view text, std::size_t at);

// Length of the well-formed character that starts at text[at] (1 to 4), or 0 when none does.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// The longest prefix of whole characters, and what follows it: `complete` when nothing does,
// `incomplete` when it is the start of one character that could still be completed, else `invalid`.
struct Utf8Prefix {
  std::size_t length = 0;
  Utf8Scan rest = Utf8Scan::complete;
};
Utf8Prefix utf8_complete_prefix(std::string_view text);

bool is_valid_utf8(std::string_view text);

}  // namespace vorlune
