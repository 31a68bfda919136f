#include "common/utf8.h"

namespace vorlune {

namespace {

// The lead bytes of characters of two to four bytes and the range each allows its second byte;
// further bytes are 0x80..0xBF. Lead bytes not listed (continuation bytes, C0, C1, F5..FF) start
// nothing.
struct LeadRule {
  unsigned char first;
  unsigned char last;
  std::size_t length;
  unsigned char second_low;
  unsigned char second_high;
};

constexpr LeadRule kLeadRules[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF},  // no overlong forms
    {0xE1, 0xEC, 3, 0x80, 0xBF}, {0xED, 0xED, 3, 0x80, 0x9F},  // no surrogates
    {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},  // no overlong forms
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},  // nothing above U+10FFFF
};

const LeadRule* lead_rule(unsigned char lead) {
  for (const LeadRule& rule : kLeadRules) {
    if (lead >= rule.first && lead <= rule.last) return &rule;
  }
  return nullptr;
}

}  // namespace

// Each byte is checked in order against its range, so a character cut off by the end is called
// incomplete only when every byte present could belong to it.
Utf8Character scan_utf8_character(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {Utf8Scan::complete, 1};
  const LeadRule* rule = lead_rule(lead);
  if (rule == nullptr) return {};
  for (std::size_t k = 1; k < rule->length; ++k) {
    if (at + k >= text.size()) return {Utf8Scan::incomplete, 0};
    const auto byte = static_cast<unsigned char>(text[at + k]);
    const unsigned char low = k == 1 ? rule->second_low : 0x80;
    const unsigned char high = k == 1 ? rule->second_high : 0xBF;
    if (byte < low || byte > high) return {};
  }
  return {Utf8Scan::complete, rule->length};
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  const Utf8Character character = scan_utf8_character(text, at);
  return character.scan == Utf8Scan::complete ? character.length : 0;
}

Utf8Prefix utf8_complete_prefix(std::string_view text) {
  Utf8Prefix prefix;
  while (prefix.length < text.size()) {
    if (static_cast<unsigned char>(text[prefix.length]) < 0x80) {  // ASCII, by far the most common
      ++prefix.length;
      continue;
    }
    const Utf8Character character = scan_utf8_character(text, prefix.length);
    if (character.scan != Utf8Scan::complete) {
      prefix.rest = character.scan;
      break;
    }
    prefix.length += character.length;
  }
  return prefix;
}

bool is_valid_utf8(std::string_view text) { return utf8_complete_prefix(text).length == text.size(); }

}  // namespace vorlune
