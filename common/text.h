#pragma once
// Text forms every program checks or writes: lower-case hexadecimal, SHA-256 digest text, the
// lower-case UUID forms, unpadded base64url and padded standard base64.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlune {

// ---- hexadecimal

bool is_lower_hex_digit(char c);
// Lower-case hexadecimal, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
// True when `text` is exactly `length` characters from 0-9 and a-f (upper case refused).
bool is_lower_hex(std::string_view text, std::size_t length);
// A SHA-256 digest as text: 64 lower-case hexadecimal characters.
bool is_digest_text(std::string_view text);
// Decodes lower-case hexadecimal; nullopt on odd length or any other character.
std::optional<std::vector<std::uint8_t>> from_lower_hex(std::string_view text);

// ---- other checks

// True when `bytes` holds a NUL anywhere.
bool contains_nul(std::string_view bytes);

// ---- ASCII case (locale-independent: bytes outside A-Z are left as they are)

std::string ascii_lower(std::string_view text);
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// ---- UUID

// 36 characters: '-' at 8, 13, 18 and 23, lower-case hexadecimal elsewhere; no version rule.
bool is_lower_uuid(std::string_view text);
// The same shape with hexadecimal letters of either case.
bool is_uuid(std::string_view text);
// The same, with version digit 1-5 and variant digit 8, 9, a or b.
bool is_versioned_lower_uuid(std::string_view text);

// ---- base64url (URL-safe alphabet, no padding)

bool is_base64url_char(char c);
// The character's value 0..63, or -1 outside the alphabet.
int base64url_value(char c);
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Strict decode: URL-safe alphabet only, no padding, no white space, and the unused low bits
// of the last character must be zero so that every byte string has exactly one encoding.
std::optional<std::vector<std::uint8_t>> base64url_decode_strict(std::string_view text);

// ---- standard base64 (RFC 4648 alphabet with '+' and '/', padded with '=')

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict decode: the standard alphabet, the padding that makes a multiple of four characters and
// nothing else (no white space, no line breaks), unused low bits zero.
std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

}  // namespace vorlune
