/*
 * Encodes bytes as URL-safe base64 without padding and decodes such text back, strictly. Encoding
 * turns each three bytes into four characters, then writes two or three characters for a tail of
 * one or two bytes. Decoding shifts six bits per character into an accumulator, emits each whole
 * byte as soon as eight bits are there, and refuses any character outside the alphabet and any set
 * bits left over at the end.
 */
#include "common/base64url.h"

namespace vorlune {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Room for the output length rounded up: 5 bytes give (20 + 2) / 3 = 7 characters, four for the
  // full group and three for the tail.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // A lone byte spreads its 8 bits over two characters, and two bytes spread theirs over three;
  // the low bits of the last character stay zero.
  if (rest == 1) {
    std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (rest == 2) {
    std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64url_decode_strict(std::string_view text) {
  // A length of 4k + 1 leaves one character of 6 bits, which can never make a whole byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value_of(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // "AB" gives 12 bits: one byte comes out and 4 bits remain, which hold 1 from 'B', so it is
  // refused; "AA" decodes to the single byte 0.
  if (acc != 0) return std::nullopt;  // non-canonical trailing bits
  return out;
}

}  // namespace vorlune
