/*
 * Converts bytes to and from lower-case hexadecimal, unpadded base64url and padded standard
 * base64, and checks digest and UUID text shapes. Decoders return nullopt rather than partial
 * output on any bad character or length. Standard base64 reuses the base64url routines by swapping
 * the two characters that differ and adding or removing padding.
 */
#include "common/text.h"

#include <cctype>

#include <algorithm>

namespace vorlune {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64UrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns 0..15 for 0-9 and a-f, and -1 for anything else, upper-case A-F included.
int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

bool contains_nul(std::string_view bytes) { return bytes.find('\0') != std::string_view::npos; }

namespace {
char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

// Sizes are compared first, so std::equal never reads past the end of b.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower_char(x) == ascii_lower_char(y); });
}

bool is_lower_hex_digit(char c) { return lower_hex_value(c) >= 0; }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high nibble gives the first digit and the low nibble the second, so 0xA7 becomes "a7".
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), is_lower_hex_digit);
}

bool is_digest_text(std::string_view text) { return is_lower_hex(text, 64); }

std::optional<std::vector<std::uint8_t>> from_lower_hex(std::string_view text) {
  // An odd length cannot make whole bytes. The empty string decodes to an empty vector.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = lower_hex_value(text[2 * i]);
    int lo = lower_hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

namespace {

template <typename IsDigit>
bool has_uuid_shape(std::string_view text, IsDigit is_digit) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Offsets 8, 13, 18 and 23 split the 36 characters into groups of 8, 4, 4, 4 and 12.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_digit(text[i])) return false;
  }
  return true;
}

}  // namespace

bool is_lower_uuid(std::string_view text) { return has_uuid_shape(text, is_lower_hex_digit); }

bool is_uuid(std::string_view text) {
  return has_uuid_shape(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool is_versioned_lower_uuid(std::string_view text) {
  // Index 14 is the first digit of the third group and index 19 the first digit of the fourth.
  return is_lower_uuid(text) && text[14] >= '1' && text[14] <= '5' &&
         std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

bool is_base64url_char(char c) { return base64url_value(c) >= 0; }

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Four characters per three bytes, rounded up: 2 bytes reserve (8 + 2) / 3 = 3.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += kBase64UrlAlphabet[v >> 18 & 63];
    out += kBase64UrlAlphabet[v >> 12 & 63];
    out += kBase64UrlAlphabet[v >> 6 & 63];
    out += kBase64UrlAlphabet[v & 63];
  }
  // One leftover byte yields two characters and two yield three. For {0x41}, v is 0x410000 and
  // both 6-bit groups are 16, giving "QQ".
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = bytes[i] << 16;
    out += kBase64UrlAlphabet[v >> 18 & 63];
    out += kBase64UrlAlphabet[v >> 12 & 63];
  } else if (rest == 2) {
    std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
    out += kBase64UrlAlphabet[v >> 18 & 63];
    out += kBase64UrlAlphabet[v >> 12 & 63];
    out += kBase64UrlAlphabet[v >> 6 & 63];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64url_decode_strict(std::string_view text) {
  // A length of 4n+1 leaves a last character of only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Once 8 bits are gathered, the top byte is emitted and masked off, leaving 0, 2 or 4 bits
      // pending.
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // "QQ" decodes to {0x41}, while "QR" leaves acc = 1 and is rejected.
  if (acc != 0) return std::nullopt;  // non-canonical trailing bits
  return out;
}

// Standard base64 is base64url with two other characters and padding to a multiple of four.
std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out = base64url_encode(bytes);
  for (char& c : out) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // Adds (4 - size % 4) % 4 equals signs: one byte gives two characters and two pads, three bytes
  // give none.
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=' are stripped. A third, or one elsewhere, stays in and fails the alphabet
  // check.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string unpadded(text.substr(0, text.size() - padding));
  for (char& c : unpadded) {
    // The URL-safe characters are refused before '+' and '/' are mapped onto them, so only the
    // standard alphabet passes.
    if (c == '-' || c == '_') return std::nullopt;
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return base64url_decode_strict(unpadded);
}

}  // namespace vorlune
