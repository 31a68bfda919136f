#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlune {

// URL-safe alphabet, no padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Strict decode: URL-safe alphabet only, no padding, no white space, and the unused low bits
// of the last character must be zero so that every byte string has exactly one encoding.
std::optional<std::vector<std::uint8_t>> base64url_decode_strict(std::string_view text);

}  // namespace vorlune
